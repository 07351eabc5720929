#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "json/json_writer.h"

namespace kestrune {

// When a field is left out of the JSON that is written.
enum class Omit {
  Never,
  Empty,  // when it holds its zero value: empty text or list, 0, false
};

// One member of a record and its JSON key: a record lists its fields once, in
// key order, in a table that both the writer and the binder (json_sink.h)
// walk. Members are text, int64_t, bool, lists of text, or lists of records
// that have their own ToJson and JsonSink; a record that is only read may
// also have optional text or int64_t members, which a value engages.
template <class T, class M>
struct Field {
  constexpr Field(std::string_view k, M T::*m, Omit o = Omit::Never) : key(k), member(m), omit(o) {}

  std::string_view key;
  M T::*member;
  Omit omit;
};

// A list of records that remembers whether the JSON held null in its place:
// it is written back as null while the flag is set and the list is empty.
template <class T, class R>
struct NullableList {
  constexpr NullableList(std::string_view k, std::vector<R> T::*m, bool T::*flag)
      : key(k), member(m), wasNull(flag) {}

  std::string_view key;
  std::vector<R> T::*member;
  bool T::*wasNull;
};

namespace json_fields {

inline bool isEmpty(const std::string& v) {
  return v.empty();
}
inline bool isEmpty(int64_t v) {
  return v == 0;
}
inline bool isEmpty(bool v) {
  return !v;
}
template <class E>
bool isEmpty(const std::vector<E>& v) {
  return v.empty();
}
template <class E>
bool isEmpty(const std::optional<E>& v) {
  return !v;
}

inline void writeValue(JsonWriter& w, const std::string& v) {
  w.string(v);
}
inline void writeValue(JsonWriter& w, int64_t v) {
  w.integer(v);
}
inline void writeValue(JsonWriter& w, bool v) {
  w.boolean(v);
}
template <class E>
void writeValue(JsonWriter& w, const std::vector<E>& list) {
  w.beginArray();
  for (const auto& item : list) {
    if constexpr (std::is_same_v<E, std::string>) {
      w.string(item);
    } else {
      ToJson(w, item);
    }
  }
  w.endArray();
}

template <class E>
void writeValue(JsonWriter& w, const std::optional<E>& v) {
  if (!v) return w.null();
  ToJson(w, *v);
}

template <class T, class M>
void writeField(JsonWriter& w, const T& rec, const Field<T, M>& f) {
  const M& v = rec.*f.member;
  if (f.omit == Omit::Empty && isEmpty(v)) return;
  w.key(f.key);
  writeValue(w, v);
}

template <class T, class R>
void writeField(JsonWriter& w, const T& rec, const NullableList<T, R>& f) {
  w.key(f.key);
  if (rec.*f.wasNull && (rec.*f.member).empty()) return w.null();
  writeValue(w, rec.*f.member);
}

}  // namespace json_fields

// Writes rec as one JSON object, its fields in table order.
template <class T, class... F>
void WriteFields(JsonWriter& w, const T& rec, const std::tuple<F...>& table) {
  w.beginObject();
  std::apply([&](const auto&... f) { (json_fields::writeField(w, rec, f), ...); }, table);
  w.endObject();
}

// The JSON keys of a table, in order.
template <class... F>
std::vector<std::string_view> FieldKeys(const std::tuple<F...>& table) {
  return std::apply([](const auto&... f) { return std::vector<std::string_view>{f.key...}; },
                    table);
}

}  // namespace kestrune
