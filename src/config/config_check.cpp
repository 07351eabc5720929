#include "config/config_check.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "common/strfmt.h"

namespace kestrune {
namespace {

// Letter case and word separators do not tell keys apart for a reader:
// local_addr, Local-Addr and localAddr all read as localaddr.
std::string folded(std::string_view key) {
  std::string out;
  for (char c : key) {
    if (c == '_' || c == '-' || c == ' ') continue;
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  }
  return out;
}

size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

// Line and column (counted in characters, both from 1) of a byte offset.
std::pair<int, int> placeOf(std::string_view text, size_t offset) {
  int line = 1, col = 1;
  for (size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line, col = 1;
    } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      ++col;
    }
  }
  return {line, col};
}

std::string placeText(std::string_view text, size_t offset) {
  auto [line, col] = placeOf(text, offset);
  return Format("第 %d 行第 %d 列：", line, col);
}

// Walks text that is known to be valid JSON.
class Scanner {
 public:
  explicit Scanner(std::string_view t) : t_(t) {}

  std::optional<size_t> find(const std::vector<JsonStep>& path, size_t depth = 0) {
    blanks();
    if (depth == path.size()) return i_;
    const JsonStep& step = path[depth];
    if (at('{') && !step.key.empty()) {
      ++i_;
      while (blanks(), at('"')) {
        std::string_view key = rawString();
        blanks(), ++i_;  // the colon
        if (key == step.key) return find(path, depth + 1);
        skipValue();
        if (blanks(), at(',')) ++i_;
      }
    } else if (at('[') && step.key.empty()) {
      ++i_;
      for (size_t n = 0; blanks(), !at(']') && i_ < t_.size(); ++n) {
        if (n == step.index) return find(path, depth + 1);
        skipValue();
        if (blanks(), at(',')) ++i_;
      }
    }
    return std::nullopt;
  }

 private:
  bool at(char c) const { return i_ < t_.size() && t_[i_] == c; }
  void blanks() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\r' || t_[i_] == '\n'))
      ++i_;
  }
  // A string's text between its quotes, escapes left as written.
  std::string_view rawString() {
    size_t start = ++i_;
    while (i_ < t_.size() && t_[i_] != '"') i_ += t_[i_] == '\\' ? 2 : 1;
    return t_.substr(start, (i_++) - start);
  }
  void skipValue() {
    blanks();
    if (at('"')) {
      rawString();
    } else if (at('{') || at('[')) {
      // Brackets inside strings are passed over with the strings.
      int depth = 0;
      do {
        if (at('"')) {
          rawString();
          continue;
        }
        if (at('{') || at('[')) ++depth;
        if (at('}') || at(']')) --depth;
        ++i_;
      } while (depth > 0 && i_ < t_.size());
    } else {
      while (i_ < t_.size() &&
             std::string_view(",]} \t\r\n").find(t_[i_]) == std::string_view::npos)
        ++i_;
    }
  }

  std::string_view t_;
  size_t i_ = 0;
};

}  // namespace

std::string DecodeFailureText(std::string_view text, const JsonFailure& f) {
  std::optional<size_t> at = f.offset ? f.offset : Scanner(text).find(f.path);
  return (at ? placeText(text, *at) : "") + f.message;
}

std::string NearestKey(std::string_view key, const std::vector<std::string_view>& known) {
  constexpr size_t kContained = 3;
  std::string k = folded(key);
  std::string best;
  size_t bestDist = SIZE_MAX;
  for (std::string_view cand : known) {
    std::string c = folded(cand);
    size_t d = editDistance(k, c);
    // A near spelling, or one name cut short or run on from the other.
    // Names cut short match several keys ("server"); the first of them in
    // the record's order, the main one, is meant rather than the shortest.
    bool contained = std::min(k.size(), c.size()) >= 4 &&
                     (c.find(k) != std::string::npos || k.find(c) != std::string::npos);
    if (d > 2 && contained) d = kContained;
    if ((d <= 2 || contained) && d < bestDist) best = std::string(cand), bestDist = d;
  }
  return best;
}

std::vector<std::string> UnknownKeyWarnings(std::vector<JsonUnknownKey> unknown) {
  std::stable_partition(unknown.begin(), unknown.end(),
                        [](const JsonUnknownKey& k) { return k.depth == 1; });
  std::vector<std::string> out;
  for (const auto& k : unknown) {
    std::string near = NearestKey(k.key, k.known);
    out.push_back(near.empty() ? Format("配置文件中的未知字段 %s", k.place)
                               : Format("配置文件中的未知字段 %s（是否想写 %s？）", k.place, near));
  }
  return out;
}

}  // namespace kestrune
