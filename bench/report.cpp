/*
 * Collects benchmark figures and renders them with the client's ratios. Rows keep optional values
 * in column order, with direct first and the client second, and the ratio code relies on those two
 * positions. cells() builds one grid of strings, heading included, and text() and markdown() only
 * differ in how they lay it out. A missing value or a zero divisor gives no ratio, which is shown
 * as a dash.
 */
#include "report.h"

#include <algorithm>
#include <cstdio>

namespace bench {

namespace {

constexpr size_t kDirect = 0, kClient = 1;  // fixed column positions

}  // namespace

// The prefix test also rules out kStatic and other columns whose names start with kestrune-client,
// so builds of the client never compete for best reference.
bool IsReference(const std::string& column) {
  return column != "direct" && column != kFloor && column.rfind("kestrune-client", 0) != 0;
}

std::string Fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

Table::Table(std::vector<std::string> columns) : columns_(std::move(columns)) {}

void Table::add(std::string metric, bool higherIsBetter,
                std::vector<std::optional<double>> values) {
  // Short rows are padded with empty values and extra ones dropped, so ratio() can index a row by
  // column position.
  values.resize(columns_.size());
  rows_.push_back({std::move(metric), higherIsBetter, std::move(values)});
}

std::optional<double> Table::ratio(const Row& r, bool toBest) const {
  if (!r.values[kClient]) return std::nullopt;
  std::optional<double> base;
  if (!toBest) {
    base = r.values[kDirect];
  } else {
    for (size_t i = kClient + 1; i < r.values.size(); ++i) {
      if (!r.values[i] || !IsReference(columns_[i])) continue;
      // Best follows the row's direction. With lower better, references 4 and 5 and a client at 6,
      // the base is 4 and the ratio 1.50.
      if (!base || (r.higher ? *r.values[i] > *base : *r.values[i] < *base)) base = r.values[i];
    }
  }
  if (!base || *base == 0) return std::nullopt;
  return *r.values[kClient] / *base;
}

std::optional<double> Table::ratioToBest(const std::string& metric) const {
  for (const auto& r : rows_) {
    if (r.metric == metric) return ratio(r, true);
  }
  return std::nullopt;
}

std::optional<double> Table::ratioTo(const std::string& metric, const std::string& column) const {
  const auto client = value(metric, columns_[kClient]);
  const auto other = value(metric, column);
  if (!client || !other || *other == 0) return std::nullopt;
  return *client / *other;
}

std::optional<double> Table::value(const std::string& metric, const std::string& column) const {
  // An unknown name gives the index one past the last column, which the size test below turns into
  // no value.
  auto col = std::find(columns_.begin(), columns_.end(), column) - columns_.begin();
  for (const auto& r : rows_) {
    if (r.metric == metric && size_t(col) < r.values.size()) return r.values[size_t(col)];
  }
  return std::nullopt;
}

std::vector<std::vector<std::string>> Table::cells() const {
  std::vector<std::vector<std::string>> out;
  std::vector<std::string> head{"figure"};
  head.insert(head.end(), columns_.begin(), columns_.end());
  head.push_back("client/direct");
  head.push_back("client/best ref");
  out.push_back(head);
  auto show = [](const std::optional<double>& v, int d) { return v ? Fixed(*v, d) : "-"; };
  for (const auto& r : rows_) {
    std::vector<std::string> line{r.metric};
    for (const auto& v : r.values) line.push_back(show(v, 2));
    line.push_back(show(ratio(r, false), 2));
    line.push_back(show(ratio(r, true), 2));
    out.push_back(line);
  }
  return out;
}

std::string Table::text() const {
  const auto c = cells();
  std::vector<size_t> width(c[0].size(), 0);
  for (const auto& line : c) {
    for (size_t i = 0; i < line.size(); ++i) width[i] = std::max(width[i], line[i].size());
  }
  std::string out;
  for (const auto& line : c) {
    for (size_t i = 0; i < line.size(); ++i) {
      // Pads to the widest cell plus two spaces, so neighbouring columns never touch.
      out += line[i] + std::string(width[i] - line[i].size() + 2, ' ');
    }
    out += "\n";
  }
  return out;
}

std::string Table::markdown() const {
  const auto c = cells();
  std::string out;
  for (size_t n = 0; n < c.size(); ++n) {
    out += "|";
    for (const auto& cell : c[n]) out += " " + cell + " |";
    out += "\n";
    if (n == 0) {
      out += "|";
      // Only the first column, the figure's name, keeps the default alignment; the numbers are
      // right-aligned.
      for (size_t i = 0; i < c[0].size(); ++i) out += i == 0 ? "---|" : "---:|";
      out += "\n";
    }
  }
  return out;
}

}  // namespace bench
