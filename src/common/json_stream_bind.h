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
// The rules are JsonBinder's (exact key first, otherwise without regard to
// letter case, null keeps the default, wrong types refused with the same
// texts, integers plain int64), and so is the order in which errors are
// reported: by field in table order, whatever the order of the keys.

// What the value under a key is bound to.
struct BindTarget {
  enum class Kind { Text, Int, Bool, TextList, RecordList };
  Kind kind;
  std::string_view key;  // the table's key, named in type errors
  void* member;          // std::string, int64_t, bool or std::vector<...>
  Error* err;            // where the value's first error goes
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
  // The object has ended: the first error of the fields in table order.
  virtual Error finish() = 0;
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

  // Starts a new top-level value bound through `root`.
  void start(std::unique_ptr<ObjectSink> root);
  // The binding error of the value just parsed, if any.
  Error result() const { return top_; }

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
    BindTarget list{};                  // list: the field it fills
  };

  // Settles where a value of kind `k` that starts now goes: the field target
  // that takes it, or nullptr when it is skipped, refused, or opens a frame.
  BindTarget* arrive(Kind k);
  BindTarget* skip(Kind k);
  void appendString(sv s);

  std::unique_ptr<ObjectSink> root_;
  std::vector<Frame> stack_;
  int skipDepth_ = 0;  // depth inside a skipped array or object
  bool inString_ = false;
  BindTarget* text_ = nullptr;  // where the parts of the current string go
  BindTarget element_{};        // a string element of a text list
  std::string key_;
  bool keyTooLong_ = false;
  Error top_;
};

// The text of a value of the wrong type at the top level or in a record list.
Error NotAnObjectText(std::string_view kind, std::string_view what);

}  // namespace kestrune
