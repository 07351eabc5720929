#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "proto/message.h"

namespace kestrune {

// Splits the control stream into messages, whatever its segmentation: bytes
// read from the connection go into space()/commit(), and next() yields one
// decoded message after another. Values may span reads and several values
// may arrive in one read; white space between them is skipped. One buffer
// of 8192 bytes serves the whole connection.
class ControlReader {
 public:
  static constexpr size_t kBufferSize = 8192;

  ControlReader();
  ~ControlReader();
  ControlReader(const ControlReader&) = delete;
  ControlReader& operator=(const ControlReader&) = delete;

  enum class Result { NeedMore, Ok, Fail };

  // Decodes the next message from the buffered bytes into a fresh `out`.
  // NeedMore: read more bytes (into space(), then commit()). Fail: `err`
  // holds the reason; the stream is unusable from then on.
  Result next(Message& out, std::string& err);
  // Where the next socket read goes; empty while undecoded bytes remain.
  std::span<char> space();
  void commit(size_t n);
  // The stream has ended: the error text for a read that needed more bytes.
  std::string endOfStream() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrune
