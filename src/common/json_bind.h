#pragma once

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace kestrune {

// Reads JSON objects into records by the rules shared by the file, the wire
// and the console: a key matches its field exactly or, failing that, without
// regard to letter case; unknown keys are ignored; null leaves the field as
// it is (a list becomes empty); a value of the wrong type is an error.
// Integers must be plain and fit int64. The first error is kept; later calls
// then do nothing.
class JsonBinder {
 public:
  explicit JsonBinder(const boost::json::object& obj) : obj_(obj) {}

  // The value under `key`, or nullptr when it is absent.
  const boost::json::value* find(std::string_view key) const;

  void text(std::string_view key, std::string& out);
  void integer(std::string_view key, int64_t& out);
  void boolean(std::string_view key, bool& out);
  void textList(std::string_view key, std::vector<std::string>& out);
  // Binds an array of objects with `bindOne(value, record) -> Error`; a null
  // element gives an empty record. Sets `wasNull` when the array itself is null.
  template <class T, class F>
  void recordList(std::string_view key, std::vector<T>& out, F bindOne, bool* wasNull = nullptr);

  const Error& error() const { return err_; }
  void fail(std::string msg) {
    if (!err_) err_ = std::move(msg);
  }

 private:
  // Returns the non-null value under key, or nullptr. For arrays, reports null.
  const boost::json::value* present(std::string_view key, bool* isNull = nullptr) const;
  const boost::json::value* arrayElements(std::string_view key, bool* wasNull);
  size_t arraySize(const boost::json::value& v) const;
  const boost::json::value& arrayAt(const boost::json::value& v, size_t i) const;
  bool isNull(const boost::json::value& v) const;

  const boost::json::object& obj_;
  Error err_;
};

// Parses text holding exactly one JSON value (white space around it allowed).
Error ParseJson(std::string_view text, boost::json::value& out);
// Parses the first JSON value of text and ignores what follows it.
Error ParseFirstJson(std::string_view text, boost::json::value& out);
// Whether two keys are equal without regard to ASCII letter case.
bool EqualFold(std::string_view a, std::string_view b);
// The JSON type name used in type errors ("string", "number", ...).
const char* JsonKindName(const boost::json::value& v);
// Binds a top-level value: an object through `bind`, null as nothing, any
// other value as a type error naming `what`.
template <class F>
Error BindTopLevel(const boost::json::value& v, std::string_view what, F bind);
Error NotAnObject(const boost::json::value& v, std::string_view what);
bool IsObject(const boost::json::value& v, const boost::json::object*& obj);

template <class T, class F>
void JsonBinder::recordList(std::string_view key, std::vector<T>& out, F bindOne, bool* wasNull) {
  const boost::json::value* arr = arrayElements(key, wasNull);
  if (err_) return;
  if (arr == nullptr) {
    if (wasNull && *wasNull) out.clear();
    return;
  }
  std::vector<T> result(arraySize(*arr));
  for (size_t i = 0; i < result.size(); ++i) {
    const boost::json::value& el = arrayAt(*arr, i);
    if (isNull(el)) continue;
    if (Error e = bindOne(el, result[i])) {
      fail(*e);
      return;
    }
  }
  out = std::move(result);
}

template <class F>
Error BindTopLevel(const boost::json::value& v, std::string_view what, F bind) {
  const boost::json::object* obj = nullptr;
  if (!IsObject(v, obj)) return NotAnObject(v, what);
  if (obj == nullptr) return std::nullopt;  // null: nothing to bind
  JsonBinder b(*obj);
  bind(b);
  return b.error();
}

}  // namespace kestrune
