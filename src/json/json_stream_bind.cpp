/*
 * Turns parser events into writes on records, with one stack frame per open object or list. A key
 * asks the innermost record's sink for a target; the value that follows goes through arrive, which
 * returns the target to write to, opens a frame or skips. Skipped arrays and objects are only
 * counted by depth until they close. The handlers return true even for a refused value, so parsing
 * goes on; refusals move up as objects end, from a list element to the list's field and from the
 * root to top_.
 */
#include "json/json_stream_bind.h"

#include <algorithm>
#include <new>

#include "common/strfmt.h"

namespace kestrune {
namespace {

// No key of a record is longer; longer keys match nothing and are not kept,
// unless unknown keys are reported (the whole text is at hand then anyway).
constexpr size_t kLongestKey = 32;

// A text longer than this is given all the room it may still need at once.
// Below it, growing by doubling copies little; above it the one copy costs
// at most this much, and the room stays virtual until bytes arrive in it.
constexpr size_t kLargeText = 1 << 20;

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

void setRefusal(const BindTarget& t, JsonRefusal r) {
  if (!*t.err) *t.err = std::move(r);
}

// An optional member is engaged here, when a value of the right kind is about to be written, so a
// null or a refused value never engages it.
template <class M>
M& valueOf(const BindTarget& t) {
  return *static_cast<M*>(t.engage ? t.engage(t.member) : t.member);
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

// A parse that failed leaves frames open and a key or string half gathered, so these are cleared
// before the next value. The limit from expectAtMost stays.
void StreamBinder::start(std::unique_ptr<ObjectSink> root, std::vector<JsonUnknownKey>* unknown) {
  root_ = std::move(root);
  unknownOut_ = unknown;
  stack_.clear();
  skipDepth_ = 0;
  inString_ = false;
  text_ = nullptr;
  key_.clear();
  keyTooLong_ = false;
  top_.reset();
}

Error StreamBinder::result() const {
  if (top_) return top_->text;
  return std::nullopt;
}

std::string StreamBinder::fieldName(size_t frames) const {
  std::string out;
  for (size_t i = 0; i < frames; ++i) {
    const Frame& f = stack_[i];
    if (!f.sink) {
      out += '[';
      // arrive counts an element before handling it, so with 3 begun the current index is 2.
      out += std::to_string(f.items - 1);
      out += ']';
      continue;
    }
    if (!out.empty()) out += '.';
    // pending is set here: a frame above this one opens only under a claimed key, and noteUnknown
    // leaves out the innermost frame, whose key has none.
    out += f.pending->key;
  }
  return out;
}

std::vector<JsonStep> StreamBinder::path() const {
  std::vector<JsonStep> out;
  for (const Frame& f : stack_) {
    out.push_back(f.sink ? JsonStep{f.key, 0} : JsonStep{"", f.items - 1});
  }
  return out;
}

void StreamBinder::refuse(const BindTarget& t, std::string_view kind, std::string_view type) {
  setRefusal(t, {Format("json: cannot unmarshal %s into field %s of type %s", kind,
                        fieldName(stack_.size()), type),
                 path()});
}

BindTarget* StreamBinder::skip(Kind k) {
  if (k == Kind::Array || k == Kind::Object) ++skipDepth_;
  return nullptr;
}

BindTarget* StreamBinder::arrive(Kind k) {
  // Indexed by Kind, so the order must match that enum.
  static constexpr const char* kNames[] = {"null", "bool", "number", "string", "array", "object"};
  const char* name = kNames[static_cast<int>(k)];
  if (skipDepth_ > 0) return skip(k);
  if (stack_.empty()) {
    if (k == Kind::Object) {
      stack_.push_back(Frame{std::move(root_)});
      return nullptr;
    }
    if (k != Kind::Null) {
      top_ = JsonRefusal{
          Format("json: cannot unmarshal %s into a value of type %s", name, root_->what()), {}};
    }
    // A refused array still goes through skip, which counts its depth so that its end event pops
    // no frame.
    return skip(k);
  }
  Frame& f = stack_.back();
  if (f.sink) {
    if (!f.pending) return skip(k);
    BindTarget& t = *f.pending;
    if (k == Kind::Null) {
      // Nothing is written: the member keeps what the sink left there when the key was claimed.
      if (t.wasNull) *t.wasNull = true;
      return nullptr;
    }
    using TK = BindTarget::Kind;
    bool list = t.kind == TK::TextList || t.kind == TK::RecordList;
    if (k == Kind::Array && list) {
      // f and t point into stack_, which push_back may move, so neither may be used after it.
      stack_.push_back(Frame{.list = t});
      return nullptr;
    }
    if ((k == Kind::String && t.kind == TK::Text) || (k == Kind::Number && t.kind == TK::Int) ||
        (k == Kind::Bool && t.kind == TK::Bool)) {
      return &t;
    }
    refuse(t, name, typeName(t.kind));
    return skip(k);
  }
  // Counted before any return, so that null elements keep later indexes right too.
  ++f.items;
  const BindTarget& t = f.list;
  // After the first refusal the rest of the list is skipped; elements stored before it stay.
  if (*t.err) return skip(k);
  if (t.kind == BindTarget::Kind::TextList) {
    auto& items = *static_cast<std::vector<std::string>*>(t.member);
    if (k == Kind::Null || k == Kind::String) {
      // A null becomes an empty text: ["a", null] gives two elements.
      items.emplace_back();
      if (k == Kind::String) text_ = &items.back();
      return nullptr;
    }
    refuse(t, name, "string");
    return skip(k);
  }
  // The element is added whatever the kind, so a null leaves a record with nothing bound. The
  // sink's reference into the vector holds because the next element is appended only after this
  // one has ended.
  std::unique_ptr<ObjectSink> el = t.append();
  if (k == Kind::Object) {
    stack_.push_back(Frame{std::move(el)});
    return nullptr;
  }
  if (k != Kind::Null) refuse(t, name, el->what());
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
  // Taken before pop_back, which destroys the sink that holds the refusals.
  std::optional<JsonRefusal> r = stack_.back().sink->finish();
  stack_.pop_back();
  if (stack_.empty()) {
    top_ = std::move(r);
  } else if (r) {
    // The frame below an object is always a list, since records open only at the top or as list
    // elements.
    setRefusal(stack_.back().list, std::move(*r));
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
  // A key may come in pieces: 20 bytes and then 15 pass the limit of 32 together, and the whole
  // key is dropped.
  if (!unknownOut_ && key_.size() + s.size() > kLongestKey) {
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
    // Cleared first, so that the value of an overlong or unmatched key finds no target and is
    // skipped.
    f.pending.reset();
    f.key.swap(key_);
    if (!keyTooLong_) f.pending = f.sink->field(f.key);
    if (!f.pending && unknownOut_) noteUnknown(f);
  }
  key_.clear();
  keyTooLong_ = false;
  return true;
}

void StreamBinder::noteUnknown(Frame& f) {
  std::vector<std::string_view> known = f.sink->keys();
  auto matches = [&](std::string_view k) { return EqualFold(k, f.key); };
  // field also gives nothing for a spelling that a better match overrides; such a key is known and
  // not reported.
  if (std::any_of(known.begin(), known.end(), matches)) return;
  if (std::find(f.unknown.begin(), f.unknown.end(), f.key) != f.unknown.end()) return;
  f.unknown.push_back(f.key);
  std::string place = fieldName(stack_.size() - 1);
  if (!place.empty()) place += '.';
  // Lists count towards the depth: a key x in tunnels[0] has an object, a list and an object on
  // the stack, so its place is tunnels[0].x and its depth 3.
  unknownOut_->push_back({place + f.key, f.key, stack_.size(), std::move(known)});
}

void StreamBinder::appendString(sv s) {
  if (!inString_) {
    inString_ = true;
    // A field's text replaces what its member held; arrive points text_ at
    // a new text-list element itself.
    text_ = nullptr;
    if (BindTarget* t = arrive(Kind::String)) {
      text_ = &valueOf<std::string>(*t);
      text_->clear();
    }
  }
  if (!text_) return;
  size_t need = text_->size() + s.size();
  if (room_ > 0 && need > kLargeText && need > text_->capacity()) {
    // Where the address space has no room for the whole reservation (a
    // 32-bit box), the text grows as it comes instead.
    try {
      // room_ is not counted down as text arrives, so this can exceed what is left; the max makes
      // this piece fit where the limit was set too low.
      text_->reserve(text_->size() + std::max(room_, s.size()));
    } catch (const std::bad_alloc&) {
    }
  }
  text_->append(s.data(), s.size());
}

bool StreamBinder::on_string_part(sv s, std::size_t, ec&) {
  appendString(s);
  return true;
}

bool StreamBinder::on_string(sv s, std::size_t, ec&) {
  // An empty string brings only this event, and the call with no bytes is what claims the target
  // and clears it.
  appendString(s);
  inString_ = false;
  text_ = nullptr;
  return true;
}

bool StreamBinder::on_int64(int64_t v, sv, ec&) {
  if (BindTarget* t = arrive(Kind::Number)) valueOf<int64_t>(*t) = v;
  return true;
}

// Integers above the int64 range arrive here, such as 9223372036854775808. arrive runs first, so a
// number under a text field gets the ordinary type refusal instead.
bool StreamBinder::on_uint64(uint64_t, sv, ec&) {
  if (BindTarget* t = arrive(Kind::Number)) {
    refuse(*t, "number", "int64 (not a plain integer within range)");
  }
  return true;
}

// Any number written with a fraction or exponent is refused, even a whole one such as 1.0 or 1e3.
bool StreamBinder::on_double(double, sv, ec& e) {
  return on_uint64(0, {}, e);
}

bool StreamBinder::on_bool(bool v, ec&) {
  if (BindTarget* t = arrive(Kind::Bool)) valueOf<bool>(*t) = v;
  return true;
}

bool StreamBinder::on_null(ec&) {
  arrive(Kind::Null);
  return true;
}

}  // namespace kestrune
