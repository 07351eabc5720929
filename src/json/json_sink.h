#pragma once

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "json/json_fields.h"
#include "json/json_stream_bind.h"

namespace kestrune {

namespace json_sink {

// Which of the keys seen so far for one field is bound. An exact key beats
// any other spelling and a repeated exact key replaces the earlier value.
// Among other spellings the last one wins, where a repeated spelling keeps
// the place where it first stood (as a parsed document keeps it).
struct FieldState {
  int rank = 0;  // 0: no key yet, 1: another spelling, 2: the exact key
  std::vector<std::string> spellings;
  std::optional<JsonRefusal> err;

  bool take(std::string_view key, bool exact) {
    if (exact) {
      rank = 2;
    } else if (rank == 2) {
      return false;
    } else if (rank == 0 || spellings.back() != key) {
      if (std::find(spellings.begin(), spellings.end(), key) != spellings.end()) return false;
      spellings.emplace_back(key);
      rank = 1;
    }
    err.reset();
    return true;
  }
};

template <class M>
inline constexpr bool IsList = false;
template <class E>
inline constexpr bool IsList<std::vector<E>> = true;

constexpr BindTarget::Kind kindOf(const std::string*) {
  return BindTarget::Kind::Text;
}
constexpr BindTarget::Kind kindOf(const int64_t*) {
  return BindTarget::Kind::Int;
}
constexpr BindTarget::Kind kindOf(const bool*) {
  return BindTarget::Kind::Bool;
}

template <class M>
BindTarget target(M& m) {
  return {.kind = kindOf(&m), .member = &m};
}
inline BindTarget target(std::vector<std::string>& m) {
  return {.kind = BindTarget::Kind::TextList, .member = &m};
}
template <class M>
BindTarget target(std::optional<M>& m) {
  return {.kind = kindOf(static_cast<M*>(nullptr)), .member = &m, .engage = [](void* p) -> void* {
            return &static_cast<std::optional<M>*>(p)->emplace();
          }};
}
template <class R>
BindTarget target(std::vector<R>& m) {
  return {.kind = BindTarget::Kind::RecordList,
          .member = &m,
          .append = [&m]() -> std::unique_ptr<ObjectSink> { return JsonSink(m.emplace_back()); }};
}

// What a field keeps of the value it held before binding: the value itself
// for one value, nothing for a list (a list starts empty).
template <class F>
struct Saved {
  using type = std::monostate;
};
template <class T, class M>
struct Saved<Field<T, M>> {
  using type = std::conditional_t<IsList<M>, std::monostate, std::optional<M>>;
};

}  // namespace json_sink

// Binds one JSON object onto rec through its field table while it is parsed.
template <class T, class... F>
class RecordSink final : public ObjectSink {
 public:
  RecordSink(T& rec, const std::tuple<F...>& table, std::string_view what)
      : rec_(rec), table_(table), what_(what) {}

  std::optional<BindTarget> field(std::string_view key) override {
    std::optional<BindTarget> out;
    claimAll(key, out, std::index_sequence_for<F...>{});
    return out;
  }

  std::vector<std::string_view> keys() const override { return FieldKeys(table_); }

  std::optional<JsonRefusal> finish() override {
    for (auto& s : states_) {
      if (s.err) return std::move(s.err);
    }
    return std::nullopt;
  }

  std::string_view what() const override { return what_; }

 private:
  template <size_t... I>
  void claimAll(std::string_view key, std::optional<BindTarget>& out, std::index_sequence<I...>) {
    (claim<I>(std::get<I>(table_), key, out), ...);
  }

  bool take(size_t i, std::string_view fieldKey, std::string_view key) {
    bool exact = key == fieldKey;
    if (!exact && !EqualFold(key, fieldKey)) return false;
    return states_[i].take(key, exact);
  }

  template <size_t I, class M>
  void claim(const Field<T, M>& f, std::string_view key, std::optional<BindTarget>& out) {
    if (!take(I, f.key, key)) return;
    M& m = rec_.*f.member;
    if constexpr (json_sink::IsList<M>) {
      m.clear();
    } else {
      // A value bound under an earlier spelling gives way to the value the
      // field held before binding, which a null keeps.
      auto& saved = std::get<I>(saved_);
      if (saved) {
        m = *saved;
      } else {
        saved = m;
      }
    }
    out = json_sink::target(m);
    out->key = f.key;
    out->err = &states_[I].err;
  }

  template <size_t I, class R>
  void claim(const NullableList<T, R>& f, std::string_view key, std::optional<BindTarget>& out) {
    if (!take(I, f.key, key)) return;
    (rec_.*f.member).clear();
    rec_.*f.wasNull = false;
    out = json_sink::target(rec_.*f.member);
    out->key = f.key;
    out->err = &states_[I].err;
    out->wasNull = &(rec_.*f.wasNull);
  }

  T& rec_;
  const std::tuple<F...>& table_;
  std::string_view what_;
  std::array<json_sink::FieldState, sizeof...(F)> states_;
  std::tuple<typename json_sink::Saved<F>::type...> saved_;
};

template <class T, class... F>
std::unique_ptr<ObjectSink> MakeRecordSink(T& rec, const std::tuple<F...>& table,
                                           std::string_view what) {
  return std::make_unique<RecordSink<T, F...>>(rec, table, what);
}

}  // namespace kestrune
