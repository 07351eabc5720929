/*
 * Turns the parser's events straight into writes on record members, keeping a stack with one frame
 * for each open object or list being bound. start() resets the state, keys select the current
 * object's pending target, and arrive() decides whether the next value is stored, opens a frame or
 * is skipped. Skipped containers are tracked by depth alone. A binding error does not stop the
 * parse; the outcome ends up in top_.
 */
#include "common/json_stream_bind.h"

#include "common/strfmt.h"

namespace kestrune {
namespace {

// No key of a record is longer; longer keys match nothing and are not kept.
constexpr size_t kLongestKey = 32;

const char* typeName(BindTarget::Kind k) {
  switch (k) {
    case BindTarget::Kind::Text:
      return "string";
    case BindTarget::Kind::Int:
      return "int64";
    case BindTarget::Kind::Bool:
      return "bool";
    case BindTarget::Kind::TextList:
    case BindTarget::Kind::RecordList:
      return "array";
  }
  return "value";
}

void setError(const BindTarget& t, std::string text) {
  if (!*t.err) *t.err = std::move(text);
}

}  // namespace

Error NotAnObjectText(std::string_view kind, std::string_view what) {
  return Format("json: cannot unmarshal %s into a value of type %s", kind, what);
}

void StreamBinder::start(std::unique_ptr<ObjectSink> root) {
  root_ = std::move(root);
  stack_.clear();
  skipDepth_ = 0;
  inString_ = false;
  text_ = nullptr;
  key_.clear();
  keyTooLong_ = false;
  top_.reset();
}

BindTarget* StreamBinder::skip(Kind k) {
  // Only containers add depth, because a skipped scalar has no end event to take it off again.
  if (k == Kind::Array || k == Kind::Object) ++skipDepth_;
  return nullptr;
}

BindTarget* StreamBinder::arrive(Kind k) {
  // Indexed by Kind, so the order must match the enum.
  static constexpr const char* kNames[] = {"null", "bool", "number", "string", "array", "object"};
  const char* name = kNames[static_cast<int>(k)];
  if (skipDepth_ > 0) return skip(k);
  if (stack_.empty()) {
    if (k == Kind::Object) {
      stack_.push_back(Frame{std::move(root_), std::nullopt, {}});
      return nullptr;
    }
    if (k != Kind::Null) top_ = NotAnObjectText(name, root_->what());
    return skip(k);
  }
  Frame& f = stack_.back();
  if (f.sink) {
    if (!f.pending || k == Kind::Null) return skip(k);
    BindTarget& t = *f.pending;
    using TK = BindTarget::Kind;
    bool list = t.kind == TK::TextList || t.kind == TK::RecordList;
    if (k == Kind::Array && list) {
      // The target is copied into the new frame before push_back, which may move the frames and
      // leave f and t dangling.
      stack_.push_back(Frame{nullptr, std::nullopt, t});
      return nullptr;
    }
    if ((k == Kind::String && t.kind == TK::Text) || (k == Kind::Number && t.kind == TK::Int) ||
        (k == Kind::Bool && t.kind == TK::Bool)) {
      return &t;
    }
    setError(t, Format("json: cannot unmarshal %s into field %s of type %s", name, t.key,
                       typeName(t.kind)));
    return skip(k);
  }
  BindTarget& t = f.list;
  if (*t.err) return skip(k);
  if (t.kind == BindTarget::Kind::TextList) {
    auto& items = *static_cast<std::vector<std::string>*>(t.member);
    if (k == Kind::Null || k == Kind::String) {
      items.emplace_back();
      // Rebuilt for each element, since growing the vector may move the strings an older pointer
      // referred to.
      element_ = BindTarget{BindTarget::Kind::Text, t.key, &items.back(), t.err, {}};
      return k == Kind::String ? &element_ : nullptr;
    }
    setError(t, Format("json: cannot unmarshal %s into an element of field %s of type string", name,
                       t.key));
    return skip(k);
  }
  // Appending comes before the type check, so a null element still adds a record, one that no key
  // fills.
  std::unique_ptr<ObjectSink> el = t.append();
  if (k == Kind::Object) {
    stack_.push_back(Frame{std::move(el), std::nullopt, {}});
    return nullptr;
  }
  if (k != Kind::Null) setError(t, *NotAnObjectText(name, el->what()));
  return skip(k);
}

bool StreamBinder::on_object_begin(ec&) {
  arrive(Kind::Object);
  return true;
}

bool StreamBinder::on_object_end(std::size_t, ec&) {
  if (skipDepth_ > 0) {
    --skipDepth_;
    return true;
  }
  // finish() runs while the frame still owns the sink. A frame left on top afterwards must be a
  // list, as arrive() opens nested objects only as list elements.
  Error e = stack_.back().sink->finish();
  stack_.pop_back();
  if (stack_.empty()) {
    top_ = std::move(e);
  } else if (e) {
    setError(stack_.back().list, std::move(*e));
  }
  return true;
}

bool StreamBinder::on_array_begin(ec&) {
  arrive(Kind::Array);
  return true;
}

bool StreamBinder::on_array_end(std::size_t, ec&) {
  if (skipDepth_ > 0) {
    --skipDepth_;
  } else {
    stack_.pop_back();
  }
  return true;
}

bool StreamBinder::on_key_part(sv s, std::size_t, ec&) {
  if (skipDepth_ > 0 || keyTooLong_) return true;
  // Parts add up: 20 bytes kept plus 13 more make 33, over 32, so the key is dropped; exactly 32
  // still fits.
  if (key_.size() + s.size() > kLongestKey) {
    keyTooLong_ = true;
    key_.clear();
  } else {
    key_.append(s.data(), s.size());
  }
  return true;
}

bool StreamBinder::on_key(sv s, std::size_t n, ec& e) {
  on_key_part(s, n, e);
  if (skipDepth_ == 0) {
    Frame& f = stack_.back();
    // Clears the previous key's target, so a key that is too long cannot inherit it.
    f.pending.reset();
    if (!keyTooLong_) f.pending = f.sink->field(key_);
  }
  key_.clear();
  keyTooLong_ = false;
  return true;
}

void StreamBinder::appendString(sv s) {
  // Only the first part calls arrive(), so a string split over several events counts as one value.
  if (!inString_) {
    inString_ = true;
    text_ = arrive(Kind::String);
  }
  if (text_) static_cast<std::string*>(text_->member)->append(s.data(), s.size());
}

bool StreamBinder::on_string_part(sv s, std::size_t, ec&) {
  appendString(s);
  return true;
}

bool StreamBinder::on_string(sv s, std::size_t, ec&) {
  appendString(s);
  inString_ = false;
  text_ = nullptr;
  return true;
}

bool StreamBinder::on_int64(int64_t v, sv, ec&) {
  if (BindTarget* t = arrive(Kind::Number)) *static_cast<int64_t*>(t->member) = v;
  return true;
}

// The parser reports integers here only above the int64 maximum, such as 9223372036854775808, and
// on_double joins in for 1.5 or 1e3. A matching target gets an error and its member is not
// written.
bool StreamBinder::on_uint64(uint64_t, sv, ec&) {
  if (BindTarget* t = arrive(Kind::Number)) {
    setError(*t, Format("json: cannot unmarshal number into field %s of type int64 (not a plain "
                        "integer within range)",
                        t->key));
  }
  return true;
}

bool StreamBinder::on_double(double, sv, ec& e) {
  return on_uint64(0, {}, e);
}

bool StreamBinder::on_bool(bool v, ec&) {
  if (BindTarget* t = arrive(Kind::Bool)) *static_cast<bool*>(t->member) = v;
  return true;
}

bool StreamBinder::on_null(ec&) {
  arrive(Kind::Null);
  return true;
}

}  // namespace kestrune
