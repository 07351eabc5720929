#pragma once

#include <optional>
#include <string>
#include <vector>

namespace bench {

// A comparison table: one row per figure, one column per way through
// (direct, the client, optionally an earlier build of the client, the
// reference relays), plus the client's ratios to direct and to the best
// reference relay.
class Table {
 public:
  explicit Table(std::vector<std::string> columns);
  void add(std::string metric, bool higherIsBetter, std::vector<std::optional<double>> values);
  std::string text() const;
  std::string markdown() const;
  // The client's value over the best reference relay's, for the row.
  std::optional<double> ratioToBest(const std::string& metric) const;
  // The client's value over the named column's.
  std::optional<double> ratioTo(const std::string& metric, const std::string& column) const;
  std::optional<double> value(const std::string& metric, const std::string& column) const;

 private:
  struct Row {
    std::string metric;
    bool higher;
    std::vector<std::optional<double>> values;
  };
  std::optional<double> ratio(const Row& r, bool toBest) const;
  std::vector<std::vector<std::string>> cells() const;

  std::vector<std::string> columns_;
  std::vector<Row> rows_;
};

std::string Fixed(double v, int decimals);
// A reference relay's column (not direct, not a build of the client).
// The column of kestrune-bench-floor, the least client of the protocol: a
// yardstick, not a reference.
inline constexpr const char* kFloor = "protocol floor";
// The column of the client linked fully static.
inline constexpr const char* kStatic = "kestrune-client static";
bool IsReference(const std::string& column);

}  // namespace bench
