// The control-stream decoder on arbitrary bytes cut at arbitrary places.
// The first byte seeds the cuts; the rest is the stream. Whatever the cuts,
// the messages must be the same and the stream must end alike; one holding
// exactly one JSON value (and a line feed) must bind as that value does when
// decoded as a whole text; and every message read must read back unchanged
// from what sending it writes.
#include <cstring>
#include <random>

#include "json/json_bind.h"
#include "proto/control_reader.h"

using namespace kestrune;

namespace {

struct Outcome {
  std::vector<std::string> messages;  // each as it would be sent again
  std::string end;                    // the failure, or "EOF"
};

Outcome readAll(std::string_view stream, uint8_t seed) {
  std::minstd_rand cuts(seed);
  ControlReader r;
  Outcome out;
  size_t done = 0;
  for (;;) {
    Message m;
    Result<bool> got = r.next(m);
    if (!got) {
      out.end = got.error();
      return out;
    }
    if (*got) {
      out.messages.push_back(EncodeLine(m));
      continue;
    }
    if (done == stream.size()) {
      out.end = r.endOfStream();
      return out;
    }
    std::span<char> space = r.space();
    size_t want = seed == 0 ? space.size() : 1 + cuts() % 97;
    size_t n = std::min({space.size(), want, stream.size() - done});
    std::memcpy(space.data(), stream.data() + done, n);
    r.commit(n);
    done += n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  Outcome whole = readAll(stream, 0), cut = readAll(stream, data[0]);
  // Both must fail alike; the text may differ, as Boost.JSON names a bad
  // \u escape by where the input was cut ("illegal leading surrogate" or
  // "illegal trailing surrogate" for the same bytes).
  if (whole.messages != cut.messages) __builtin_trap();
  if (whole.end != cut.end && (whole.end == "EOF" || cut.end == "EOF")) __builtin_trap();

  for (const std::string& line : cut.messages) {
    Message again;
    if (DecodeJson(line, again) || EncodeLine(again) != line) __builtin_trap();
  }

  // A number at the very end of a stream may go on in the next read, so the
  // one-value comparison ends the value with a line feed.
  Message m;
  std::optional<JsonFailure> f = DecodeJsonText(stream, JsonSink(m), JsonText::Whole);
  if (f && f->offset) return 0;  // not one JSON value
  whole = readAll(std::string(stream) + "\n", 0);
  if (f) {
    if (!whole.messages.empty() || whole.end != f->message) __builtin_trap();
  } else if (whole.messages.size() != 1 || whole.messages[0] != EncodeLine(m) ||
             whole.end != "EOF") {
    __builtin_trap();
  }
  return 0;
}
