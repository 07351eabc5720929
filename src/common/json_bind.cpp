/*
 * Binds parsed JSON values to typed fields and wraps the two ways of parsing text. Each typed
 * reader goes through present, which finds the key and filters out absent and null values, then
 * checks the kind and either stores the value or records a failure. Once an error is held, present
 * returns nothing, so a caller can bind all its fields in a row and look at error() once at the
 * end.
 */
#include "common/json_bind.h"

#include <boost/json/parser.hpp>
#include <boost/json/stream_parser.hpp>
#include <boost/json/value.hpp>

#include "common/strfmt.h"

namespace kestrune {
namespace {

boost::json::parse_options parseOptions() {
  boost::json::parse_options opt;
  // Deeper nesting is a parse error in both parse functions below.
  opt.max_depth = 64;
  return opt;
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    // Only ASCII letters fold; bytes of multi-byte characters must match exactly.
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

const char* JsonKindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return "number";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      return "object";
  }
  return "value";
}

const boost::json::value* JsonBinder::find(std::string_view key) const {
  if (auto it = obj_.find(key); it != obj_.end()) return &it->value();
  const boost::json::value* found = nullptr;
  for (const auto& kv : obj_) {
    // No break here, so the last spelling wins: for key "name", {"NAME":1,"Name":2} finds 2.
    if (EqualFold(kv.key(), key)) found = &kv.value();
  }
  return found;
}

const boost::json::value* JsonBinder::present(std::string_view key, bool* null) const {
  // Leaves *null unwritten after an earlier error, so callers set it to false beforehand.
  if (err_) return nullptr;
  const boost::json::value* v = find(key);
  if (null) *null = v && v->is_null();
  if (v == nullptr || v->is_null()) return nullptr;
  return v;
}

void JsonBinder::text(std::string_view key, std::string& out) {
  const boost::json::value* v = present(key);
  if (!v) return;
  if (!v->is_string()) {
    return fail(
        Format("json: cannot unmarshal %s into field %s of type string", JsonKindName(*v), key));
  }
  const auto& s = v->get_string();
  out.assign(s.data(), s.size());
}

void JsonBinder::integer(std::string_view key, int64_t& out) {
  const boost::json::value* v = present(key);
  if (!v) return;
  // The parser holds a whole number as int64 when it fits and as uint64 when it is larger; a
  // fraction or exponent makes it a double. So 5 is stored, while 5.0, 5e0 and 9223372036854775808
  // are refused.
  if (v->is_int64()) {
    out = v->get_int64();
  } else if (v->is_uint64() || v->is_double()) {
    fail(
        Format("json: cannot unmarshal number into field %s of type int64 (not a plain integer "
               "within range)",
               key));
  } else {
    fail(Format("json: cannot unmarshal %s into field %s of type int64", JsonKindName(*v), key));
  }
}

void JsonBinder::boolean(std::string_view key, bool& out) {
  const boost::json::value* v = present(key);
  if (!v) return;
  if (!v->is_bool()) {
    return fail(
        Format("json: cannot unmarshal %s into field %s of type bool", JsonKindName(*v), key));
  }
  out = v->get_bool();
}

const boost::json::value* JsonBinder::arrayElements(std::string_view key, bool* wasNull) {
  bool null = false;
  const boost::json::value* v = present(key, &null);
  if (wasNull) *wasNull = null;
  if (!v) return nullptr;
  if (!v->is_array()) {
    fail(Format("json: cannot unmarshal %s into field %s of type array", JsonKindName(*v), key));
    return nullptr;
  }
  return v;
}

// This and the two accessors below let the recordList template in the header work with boost::json
// types that are only forward-declared there. The size and element calls expect a value that
// arrayElements has found to be an array.
size_t JsonBinder::arraySize(const boost::json::value& v) const {
  return v.get_array().size();
}

const boost::json::value& JsonBinder::arrayAt(const boost::json::value& v, size_t i) const {
  return v.get_array()[i];
}

bool JsonBinder::isNull(const boost::json::value& v) const {
  return v.is_null();
}

void JsonBinder::textList(std::string_view key, std::vector<std::string>& out) {
  bool null = false;
  const boost::json::value* arr = arrayElements(key, &null);
  // A null arr can mean an error, an absent key or a JSON null. Errors are ruled out first; then
  // only a JSON null empties the list, and an absent key leaves it alone.
  if (err_) return;
  if (!arr) {
    if (null) out.clear();
    return;
  }
  // Gathered aside, so a bad element leaves the caller's list as it was.
  std::vector<std::string> result;
  for (const auto& el : arr->get_array()) {
    if (el.is_null()) {
      // A null element still takes its place as an empty string, keeping later positions
      // unchanged.
      result.emplace_back();
    } else if (el.is_string()) {
      result.emplace_back(el.get_string().data(), el.get_string().size());
    } else {
      return fail(Format("json: cannot unmarshal %s into an element of field %s of type string",
                         JsonKindName(el), key));
    }
  }
  out = std::move(result);
}

Error ParseJson(std::string_view text, boost::json::value& out) {
  boost::system::error_code ec;
  out = boost::json::parse(text, ec, {}, parseOptions());
  if (ec) return ec.message();
  return std::nullopt;
}

Error ParseFirstJson(std::string_view text, boost::json::value& out) {
  boost::json::stream_parser p({}, parseOptions());
  boost::system::error_code ec;
  // write_some stops after the first complete value, where write would report the text behind it
  // as an error.
  p.write_some(text.data(), text.size(), ec);
  // A bare number such as 12 at the end of the text is complete only once finish says that no more
  // digits follow; finish also turns truncated input into an error.
  if (!ec && !p.done()) p.finish(ec);
  if (ec) return ec.message();
  out = p.release();
  return std::nullopt;
}

bool IsObject(const boost::json::value& v, const boost::json::object*& obj) {
  obj = v.if_object();
  // True with a null obj means a JSON null, which BindTopLevel accepts as nothing to bind.
  return obj != nullptr || v.is_null();
}

Error NotAnObject(const boost::json::value& v, std::string_view what) {
  return Format("json: cannot unmarshal %s into a value of type %s", JsonKindName(v), what);
}

}  // namespace kestrune
