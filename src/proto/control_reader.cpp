#include "proto/control_reader.h"

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>

#include "common/strfmt.h"
#include "json/json_stream_bind.h"

namespace kestrune {

struct ControlReader::Impl {
  Impl() : parser(options()) {}
  static boost::json::parse_options options() {
    boost::json::parse_options opt;
    opt.max_depth = kMaxDepth;
    return opt;
  }
  // Binds while parsing: a message costs about what its known fields hold,
  // whatever it carries under other keys, and no step waits for the whole
  // value before it starts binding.
  boost::json::basic_parser<StreamBinder> parser;
  Message pending;  // the message being decoded, handed out once complete
  char buf[kBufferSize];
  size_t begin = 0, end = 0;
  size_t valueBytes = 0;  // bytes of the current value fed so far
  bool started = false;   // the parser holds part of a value
};

ControlReader::ControlReader() : impl_(std::make_unique<Impl>()) {}
ControlReader::~ControlReader() = default;

Result<bool> ControlReader::next(Message& out) {
  Impl& s = *impl_;
  while (s.begin < s.end) {
    if (!s.started) {
      char c = s.buf[s.begin];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        ++s.begin;
        continue;
      }
      s.pending = Message{};
      s.parser.handler().start(JsonSink(s.pending));
      s.valueBytes = 0;
      s.started = true;
    }
    // Never feed more than the bound allows, so an oversized value fails
    // after at most one message's worth of bytes.
    size_t n = std::min(s.end - s.begin, kMaxMessage + 1 - s.valueBytes);
    s.parser.handler().expectAtMost(kMaxMessage + 1 - s.valueBytes);
    boost::system::error_code ec;
    size_t used = s.parser.write_some(true, s.buf + s.begin, n, ec);
    s.begin += used;
    s.valueBytes += used;
    if (ec) return Failure{ec.message()};
    if (s.valueBytes > kMaxMessage) {
      return Failure{Format("message larger than %d bytes", int64_t(kMaxMessage))};
    }
    if (!s.parser.done()) continue;
    s.parser.reset();
    s.started = false;
    if (Error e = s.parser.handler().result()) return Failure{std::move(*e)};
    out = std::move(s.pending);
    return true;
  }
  s.begin = s.end = 0;
  return false;
}

std::span<char> ControlReader::space() {
  Impl& s = *impl_;
  if (s.begin < s.end) return {};
  s.begin = s.end = 0;
  return {s.buf, kBufferSize};
}

void ControlReader::commit(size_t n) {
  impl_->end += n;
}

std::string ControlReader::endOfStream() const {
  return impl_->started ? "unexpected EOF" : "EOF";
}

}  // namespace kestrune
