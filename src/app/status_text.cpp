/*
 * Turns the status JSON into terminal text: a few lines on the connection, then a table of
 * tunnels. A missing key reads as an empty string, zero or false, so an incomplete answer still
 * prints. Control characters are made visible before widths are measured, because the escaped form
 * is what takes up columns. Column widths need every row, so the table is built first and printed
 * in a later pass.
 */
#include "app/status_text.h"

#include <algorithm>
#include <boost/json/value.hpp>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <vector>

#include "common/strfmt.h"
#include "common/text.h"

namespace kestrune {

namespace json = boost::json;

namespace {

// Integers come back in decimal; null, booleans, fractions, arrays and objects give the same empty
// string as a missing key.
std::string textOf(const json::object& o, const char* key) {
  const json::value* v = o.if_contains(key);
  if (!v) return "";
  if (v->is_string()) return std::string(v->get_string());
  if (v->is_int64()) return std::to_string(v->get_int64());
  if (v->is_uint64()) return std::to_string(v->get_uint64());
  return "";
}

// Boost.JSON holds an integer as int64 or uint64, so both kinds are checked. A double or a numeric
// string counts as 0.
int64_t numberOf(const json::object& o, const char* key) {
  const json::value* v = o.if_contains(key);
  if (v && v->is_int64()) return v->get_int64();
  if (v && v->is_uint64()) return int64_t(v->get_uint64());
  return 0;
}

bool flagOf(const json::object& o, const char* key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_bool() && v->get_bool();
}

// Decodes one UTF-8 sequence at s[i]; its code point, and i moved past it.
// The answer is JSON, so the text is valid UTF-8.
uint32_t next(const std::string& s, size_t& i) {
  const auto b = static_cast<unsigned char>(s[i++]);
  if (b < 0x80) return b;
  const int more = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : 1;
  // The lead byte holds 5, 4 or 3 payload bits when 1, 2 or 3 bytes follow. E4 B8 AD gives 4, then
  // 0x138, then 0x4E2D.
  uint32_t cp = b & (0x3F >> more);
  for (int k = 0; k < more && i < s.size(); ++k) {
    cp = (cp << 6) | (static_cast<unsigned char>(s[i++]) & 0x3F);
  }
  return cp;
}

// Columns a text takes on a terminal: two for East Asian wide characters.
size_t width(const std::string& s) {
  size_t w = 0;
  for (size_t i = 0; i < s.size();) {
    const uint32_t cp = next(s, i);
    const bool wide = (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF) ||
                      (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) ||
                      (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFF60) ||
                      (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x20000 && cp <= 0x3FFFD);
    w += wide ? 2 : 1;
  }
  return w;
}

// Bytes as the page shows them: "512 B", "1.50 KB", ...
std::string bytesText(int64_t n) {
  if (n < 1024) return Format("%d B", n);
  static const char* const kUnits[] = {"KB", "MB", "GB", "TB", "PB"};
  double v = double(n) / 1024;
  size_t u = 0;
  // Stops at PB even if 1024 or more is left. 1536 bytes print as 1.50 KB, 1048576 as 1.00 MB.
  while (v >= 1024 && u + 1 < std::size(kUnits)) {
    v /= 1024;
    ++u;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f %s", v, kUnits[u]);
  return buf;
}

// The order decides: a tunnel from the server shows neither registration nor failure, and a
// registered one hides any regErr it still carries.
std::string rowState(const json::object& t) {
  if (textOf(t, "source") == "server") return "服务端下发";
  if (flagOf(t, "registered")) return "已注册";
  if (!textOf(t, "regErr").empty()) return "失败：" + textOf(t, "regErr");
  return "待注册";
}

// Changes ASCII letters only, whatever the locale, so multi-byte UTF-8 characters pass through
// intact.
std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) {
    return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : char(c);
  });
  return s;
}

}  // namespace

std::string StatusText(const json::object& s) {
  const bool online = textOf(s, "state") == "online";
  std::string out;
  out += "状态：" + std::string(online ? "在线" : "离线");
  if (const std::string msg = textOf(s, "stateMsg"); !msg.empty())
    out += "（" + VisibleControls(msg) + "）";
  out += "\n";
  out += "本机名称：" + VisibleControls(textOf(s, "clientName")) + "\n";
  out +=
      Format("服务端：%s（控制端口 %d，数据端口 %d）\n", VisibleControls(textOf(s, "serverAddr")),
             numberOf(s, "controlPort"), numberOf(s, "dataPort"));
  const int64_t sessions = numberOf(s, "sessions");
  // The first session is no reconnect: 3 sessions show 2, and 0 stays 0.
  out += Format("重连次数：%d\n", sessions > 0 ? sessions - 1 : 0);
  if (const std::string up = textOf(s, "uptime"); !up.empty())
    out += "已运行：" + VisibleControls(up) + "\n";

  std::vector<std::vector<std::string>> rows = {
      {"名称", "类型", "内网目标", "公网入口", "状态", "连接", "流量 ↑/↓"}};
  if (const json::value* list = s.if_contains("tunnels"); list && list->is_array()) {
    for (const json::value& v : list->get_array()) {
      if (!v.is_object()) continue;
      const json::object& t = v.get_object();
      std::string entry = textOf(t, "publicAddr");
      if (entry.empty()) entry = "等待服务端分配";
      rows.push_back(
          {VisibleControls(textOf(t, "name")), VisibleControls(upper(textOf(t, "type"))),
           VisibleControls(textOf(t, "localAddr")), VisibleControls(entry),
           VisibleControls(rowState(t)),
           Format("%d / %d", numberOf(t, "activeConns"), numberOf(t, "totalConns")),
           bytesText(numberOf(t, "inBytes")) + " / " + bytesText(numberOf(t, "outBytes"))});
    }
  }
  out += "\n";
  // Only the header row exists when the list is missing, is no array or holds no objects.
  if (rows.size() == 1) return out + "（没有隧道）\n";
  std::vector<size_t> widths(rows[0].size(), 0);
  for (const auto& r : rows) {
    for (size_t c = 0; c < r.size(); ++c) widths[c] = std::max(widths[c], width(r[c]));
  }
  for (const auto& r : rows) {
    std::string line;
    for (size_t c = 0; c < r.size(); ++c) {
      line += r[c];
      // Pads by terminal columns, not bytes, plus a gap of two: in a column 4 wide, "web" gets 3
      // spaces. The last cell needs no padding.
      if (c + 1 < r.size()) line += std::string(widths[c] - width(r[c]) + 2, ' ');
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace kestrune
