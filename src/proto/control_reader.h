#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "common/result.h"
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

  // Decodes the next message from the buffered bytes into a fresh `out`:
  // true when one was decoded, false when more bytes must be read first
  // (into space(), then commit()). After a failure the stream is unusable.
  Result<bool> next(Message& out);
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
