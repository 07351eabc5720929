#pragma once

#include <algorithm>
#include <array>
#include <memory>
#include <tuple>

#include "common/json_fields.h"
#include "common/json_stream_bind.h"

namespace kestrune {

namespace json_sink {

// Which of the keys seen so far for one field is bound. An exact key beats
// any other spelling and a repeated exact key replaces the earlier value.
// Among other spellings the last one wins, where a repeated spelling keeps
// the place where it first stood (as a parsed document keeps it).
struct FieldState {
  int rank = 0;  // 0: no key yet, 1: another spelling, 2: the exact key
  std::vector<std::string> spellings;
  Error err;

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

inline BindTarget target(std::string& m) {
  return {BindTarget::Kind::Text, {}, &m, nullptr, {}};
}
inline BindTarget target(int64_t& m) {
  return {BindTarget::Kind::Int, {}, &m, nullptr, {}};
}
inline BindTarget target(bool& m) {
  return {BindTarget::Kind::Bool, {}, &m, nullptr, {}};
}
inline BindTarget target(std::vector<std::string>& m) {
  return {BindTarget::Kind::TextList, {}, &m, nullptr, {}};
}
template <class R>
BindTarget target(std::vector<R>& m) {
  return {BindTarget::Kind::RecordList, {}, &m, nullptr, [&m]() -> std::unique_ptr<ObjectSink> {
            return JsonSink(m.emplace_back());
          }};
}

}  // namespace json_sink

// Binds one JSON object onto rec through its field table while it is parsed.
template <class T, class... F>
class RecordSink final : public ObjectSink {
 public:
  RecordSink(T& rec, const std::tuple<F...>& table, std::string_view what)
      : rec_(rec), table_(table), what_(what) {}

  std::optional<BindTarget> field(std::string_view key) override {
    std::optional<BindTarget> out;
    size_t i = 0;
    std::apply([&](const auto&... f) { (claim(i++, f, key, out), ...); }, table_);
    return out;
  }

  Error finish() override {
    for (const auto& s : states_) {
      if (s.err) return s.err;
    }
    return std::nullopt;
  }

  std::string_view what() const override { return what_; }

 private:
  template <class M>
  void claim(size_t i, const Field<T, M>& f, std::string_view key, std::optional<BindTarget>& out) {
    bool exact = key == f.key;
    if (!exact && !EqualFold(key, f.key)) return;
    if (!states_[i].take(key, exact)) return;
    rec_.*f.member = M{};  // the value it replaces was never the bound one
    out = json_sink::target(rec_.*f.member);
    out->key = f.key;
    out->err = &states_[i].err;
  }

  T& rec_;
  const std::tuple<F...>& table_;
  std::string_view what_;
  std::array<json_sink::FieldState, sizeof...(F)> states_;
};

template <class T, class... F>
std::unique_ptr<ObjectSink> MakeRecordSink(T& rec, const std::tuple<F...>& table,
                                           std::string_view what) {
  return std::make_unique<RecordSink<T, F...>>(rec, table, what);
}

}  // namespace kestrune
