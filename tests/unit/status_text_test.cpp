/*
 * Feeds parsed JSON status objects to StatusText and checks the console text line by line. The
 * expected shape is a head, a blank line, a column header and one row per tunnel, or a closing
 * note when there are none. Some objects leave keys out, so defaults for absent values are
 * exercised too. Alignment is measured in terminal columns, since bytes and columns differ for
 * Chinese text.
 */
#include "app/status_text.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace kestrune {
namespace {

// Empty lines inside the text are kept, but a final newline adds no extra entry, so the line
// counts below hold with or without one.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The head in the console's words, and a table whose columns line up on a
// terminal however wide the characters of a row are, with every control
// character of a name, target or message escaped.
TEST(StatusText, HeadAndAlignedTableWithControlCharactersEscaped) {
  const auto status = boost::json::parse(R"({
    "state": "online", "stateMsg": "已连接到服务端", "clientName": "box",
    "serverAddr": "example.net", "controlPort": 7000, "dataPort": 7001, "sessions": 3,
    "uptime": "2小时", "tunnels": [
      {"name": "web\u001b[31m", "type": "tcp", "localAddr": "127.0.0.1:80\n", "source": "client",
       "registered": true, "publicAddr": "example.net:6000", "activeConns": 1, "totalConns": 5,
       "inBytes": 512, "outBytes": 1536},
      {"name": "网页", "type": "udp", "localAddr": "10.0.0.2:53", "source": "server",
       "publicAddr": "", "activeConns": 0, "totalConns": 0, "inBytes": 0, "outBytes": 3221225472},
      {"name": "x\u0085", "type": "http", "localAddr": "h:1", "source": "client",
       "registered": false, "regErr": "域名已被占用", "publicAddr": "http://x.example"}
    ]})")
                          .as_object();
  const std::string text = StatusText(status);
  // Neither raw control character may reach the terminal; the escaped forms are checked row by row
  // below.
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  EXPECT_EQ(text.find("\u0085"), std::string::npos) << text;
  const auto lines = Lines(text);
  // Five head lines, one blank, one column header and three rows.
  ASSERT_EQ(lines.size(), 10u) << text;
  EXPECT_EQ(lines[0], "状态：在线（已连接到服务端）");
  EXPECT_EQ(lines[1], "本机名称：box");
  EXPECT_EQ(lines[2], "服务端：example.net（控制端口 7000，数据端口 7001）");
  // The first session is not a reconnect, so 3 sessions give 2.
  EXPECT_EQ(lines[3], "重连次数：2");
  EXPECT_EQ(lines[4], "已运行：2小时");
  EXPECT_EQ(lines[5], "");
  EXPECT_EQ(lines[6].rfind("名称", 0), 0u);
  // The escaped name is the widest cell in its column, so exactly the two-space gap separates it
  // from the type, which is printed in capitals.
  EXPECT_EQ(lines[7].rfind("web\\x1b[31m  TCP", 0), 0u) << lines[7];
  EXPECT_NE(lines[7].find("127.0.0.1:80\\n"), std::string::npos) << lines[7];
  EXPECT_NE(lines[7].find("已注册"), std::string::npos);
  EXPECT_NE(lines[7].find("1 / 5"), std::string::npos);
  // Units step by 1024: 1536 / 1024 is 1.50 KB, and 3221225472 in the next row is 3 × 1024³, or
  // 3.00 GB.
  EXPECT_NE(lines[7].find("512 B / 1.50 KB"), std::string::npos);
  // This row has an empty publicAddr and no "registered" key at all.
  EXPECT_NE(lines[8].find("等待服务端分配"), std::string::npos);
  EXPECT_NE(lines[8].find("服务端下发"), std::string::npos);
  EXPECT_NE(lines[8].find("0 B / 3.00 GB"), std::string::npos);
  EXPECT_EQ(lines[9].rfind("x\\u0085", 0), 0u) << lines[9];
  EXPECT_NE(lines[9].find("失败：域名已被占用"), std::string::npos);
  // "网页" takes four columns, as "web\x1b[31m" takes eleven: the type
  // column starts at the same place on every row.
  const auto at = [](const std::string& l, const std::string& what) {
    size_t cols = 0;
    for (size_t i = 0; i < l.find(what); ++i) {
      const auto b = static_cast<unsigned char>(l[i]);
      // UTF-8 continuation bytes add no width. A lead byte from 0xE0 up starts a character of
      // three or more bytes, counted as two columns, so the six bytes of "网页" make four.
      if ((b & 0xC0) == 0x80) continue;
      cols += b >= 0xE0 ? 2 : 1;
    }
    return cols;
  };
  EXPECT_EQ(at(lines[7], "TCP"), at(lines[8], "UDP"));
  EXPECT_EQ(at(lines[7], "TCP"), at(lines[9], "HTTP"));
  EXPECT_EQ(at(lines[6], "类型"), at(lines[7], "TCP"));
}

TEST(StatusText, OfflineWithoutTunnels) {
  const auto status = boost::json::parse(
                          R"({"state": "offline", "stateMsg": "已断开，3s 后重连", "sessions": 0,
                              "tunnels": []})")
                          .as_object();
  const auto lines = Lines(StatusText(status));
  // Only the first and last lines are fixed here; what the head prints between them is left open.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "状态：离线（已断开，3s 后重连）");
  EXPECT_EQ(lines.back(), "（没有隧道）");
}

}  // namespace
}  // namespace kestrune
