#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune {

// Writes JSON exactly the way the file, the wire and the console expect it:
// keys in the order they are given, <, > and & escaped as \u003c \u003e
// \u0026, U+2028/U+2029 escaped, other characters (Chinese) as they are.
// Compact by default; with indent, two spaces per level, a space after each
// colon and empty containers as [] or {} on one line.
class JsonWriter {
 public:
  explicit JsonWriter(bool indent = false) : indent_(indent) {}

  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  void key(std::string_view k);
  void string(std::string_view s);
  void integer(int64_t v);
  void boolean(bool v);
  void null();

  // Shorthands for one member.
  void field(std::string_view k, std::string_view v) { key(k), string(v); }
  void field(std::string_view k, const char* v) { key(k), string(v); }
  void field(std::string_view k, int64_t v) { key(k), integer(v); }
  void field(std::string_view k, int v) { key(k), integer(v); }
  void field(std::string_view k, bool v) { key(k), boolean(v); }
  void field(std::string_view k, const std::vector<std::string>& v);

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void beforeValue();
  void newline();

  bool indent_;
  bool afterKey_ = false;
  std::string out_;
  std::vector<int> counts_;  // members written so far, per open container
};

// Appends s as a quoted JSON string with the escaping rules above; invalid
// UTF-8 bytes become \ufffd.
void AppendJsonString(std::string& out, std::string_view s);

}  // namespace kestrune
