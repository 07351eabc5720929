#include "proto/control_reader.h"

#include <boost/json/stream_parser.hpp>
#include <boost/json/value.hpp>

namespace kestrune {

struct ControlReader::Impl {
  Impl() : parser({}, options()) {}
  static boost::json::parse_options options() {
    boost::json::parse_options opt;
    opt.max_depth = 64;
    return opt;
  }
  boost::json::stream_parser parser;
  char buf[kBufferSize];
  size_t begin = 0, end = 0;
  bool started = false;  // the parser holds part of a value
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
    }
    boost::system::error_code ec;
    size_t used = s.parser.write_some(s.buf + s.begin, s.end - s.begin, ec);
    s.begin += used;
    if (ec) return Failure{ec.message()};
    s.started = true;
    if (!s.parser.done()) continue;
    boost::json::value v = s.parser.release();
    s.parser.reset();
    s.started = false;
    out = Message{};
    if (Error e = FromJson(v, out)) return Failure{std::move(*e)};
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
