#pragma once

#include <boost/json/basic_parser.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace kestrune {

// Binding JSON onto records while it is parsed, without building a document:
// values under keys that match no field are skipped without being stored.
// A key matches its field exactly or, failing that, without regard to
// letter case; an exact key wins over any other spelling. Null leaves a
// field as it was before binding (a list becomes empty). A value of the
// wrong type is refused, and so is a number that is not a plain integer
// within int64. Refusals are reported by field in table order, whatever
// the order of the keys.

// One step of the way to a value: a key of an object as written in the
// document, or (empty key) an element of an array.
struct JsonStep {
  std::string key;
  size_t index = 0;
};

// A value the binder refused: what it says of it, and where the value lies.
struct JsonRefusal {
  std::string text;
  std::vector<JsonStep> path;
};

// A key that no field of its record takes, whatever its letter case.
struct JsonUnknownKey {
  std::string place;  // the key after the way to its record: "tunnels[0].local_addr"
  std::string key;    // as written
  size_t depth = 0;   // 1 for a key of the top-level object
  std::vector<std::string_view> known;  // the keys of the record it stands in
};

// Whether two keys are equal without regard to ASCII letter case.
bool EqualFold(std::string_view a, std::string_view b);

// What the value under a key is bound to.
struct BindTarget {
  enum class Kind { Text, Int, Bool, TextList, RecordList };
  Kind kind;
  std::string_view key;             // the table's key, named in refusals
  void* member;                     // std::string, int64_t, bool or std::vector<...>
  std::optional<JsonRefusal>* err;  // where the value's first refusal goes
  // An optional member: engages it and returns its value, where the value
  // that arrives goes. Absent for a plain member.
  void* (*engage)(void* member) = nullptr;
  bool* wasNull = nullptr;  // set when the value is null
  // RecordList: appends an element and returns the binder for it.
  std::function<std::unique_ptr<class ObjectSink>()> append;
};

// Binds the keys of one JSON object onto one record.
class ObjectSink {
 public:
  virtual ~ObjectSink() = default;
  // The target for the value under `key`; nothing when the value is to be
  // skipped (an unknown key, or one that a better match overrides).
  virtual std::optional<BindTarget> field(std::string_view key) = 0;
  // The keys of the record's fields.
  virtual std::vector<std::string_view> keys() const = 0;
  // The object has ended: the first refusal of the fields in table order.
  virtual std::optional<JsonRefusal> finish() = 0;
  // The record's type name, for "cannot unmarshal ... into a value of type".
  virtual std::string_view what() const = 0;
};

// Receives the events of a boost::json::basic_parser and binds one top-level
// value (an object, or null for nothing) onto the record behind `root`.
class StreamBinder {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  // Starts a new top-level value bound through `root`. With `unknown`, the
  // keys that no field takes are added to it, each once per object.
  void start(std::unique_ptr<ObjectSink> root, std::vector<JsonUnknownKey>* unknown = nullptr);
  // The input holds at most `bytes` more of the current value: a text that
  // turns out large is given that much room once, instead of growing by
  // doubling, where each step copies all of it into memory that must first
  // be faulted in, all within one read. 0 (the default) when not known.
  void expectAtMost(size_t bytes) { room_ = bytes; }
  // The refusal of the value just parsed, if any.
  const std::optional<JsonRefusal>& refusal() const { return top_; }
  Error result() const;

  using ec = boost::system::error_code;
  using sv = boost::json::string_view;
  bool on_document_begin(ec&) { return true; }
  bool on_document_end(ec&) { return true; }
  bool on_object_begin(ec&);
  bool on_object_end(std::size_t, ec&);
  bool on_array_begin(ec&);
  bool on_array_end(std::size_t, ec&);
  bool on_key_part(sv s, std::size_t, ec&);
  bool on_key(sv s, std::size_t, ec&);
  bool on_string_part(sv s, std::size_t, ec&);
  bool on_string(sv s, std::size_t, ec&);
  bool on_number_part(sv, ec&) { return true; }
  bool on_int64(int64_t v, sv, ec&);
  bool on_uint64(uint64_t, sv, ec&);
  bool on_double(double, sv, ec&);
  bool on_bool(bool v, ec&);
  bool on_null(ec&);
  bool on_comment_part(sv, ec&) { return true; }
  bool on_comment(sv, ec&) { return true; }

 private:
  enum class Kind { Null, Bool, Number, String, Array, Object };
  struct Frame {
    std::unique_ptr<ObjectSink> sink;   // an object's binder; empty for a list
    std::optional<BindTarget> pending;  // object: the current key's target
    std::string key;                    // object: the current key as written
    std::vector<std::string> unknown;   // object: the unknown keys reported
    BindTarget list{};                  // list: the field it fills
    size_t items = 0;                   // list: the elements begun so far
  };

  // Settles where a value of kind `k` that starts now goes: the field target
  // that takes it, or nullptr when it is skipped, refused, or opens a frame.
  BindTarget* arrive(Kind k);
  BindTarget* skip(Kind k);
  void refuse(const BindTarget& t, std::string_view kind, std::string_view type);
  void appendString(sv s);
  void noteUnknown(Frame& f);
  // The way through the first `frames` frames, by the records' own keys:
  // "tunnels[2].remotePort".
  std::string fieldName(size_t frames) const;
  std::vector<JsonStep> path() const;

  std::unique_ptr<ObjectSink> root_;
  std::vector<JsonUnknownKey>* unknownOut_ = nullptr;
  std::vector<Frame> stack_;
  int skipDepth_ = 0;  // depth inside a skipped array or object
  bool inString_ = false;
  std::string* text_ = nullptr;  // where the parts of the current string go
  std::string key_;
  bool keyTooLong_ = false;
  size_t room_ = 0;
  std::optional<JsonRefusal> top_;
};

}  // namespace kestrune
