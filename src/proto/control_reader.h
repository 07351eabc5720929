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
// of 8192 bytes serves the whole connection. Messages are bound while they
// are parsed: values under unknown keys are skipped, never stored.
class ControlReader {
 public:
  static constexpr size_t kBufferSize = 8192;
  // One message may hold at most this many bytes and nest this deep; a
  // larger or deeper one fails the stream like any other bad input.
  static constexpr size_t kMaxMessage = 16 << 20;
  static constexpr int kMaxDepth = 64;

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
