#include "net/proxy_url.h"

#include <gtest/gtest.h>

#include "client/proxy_setting.h"

namespace kestrune {
namespace {

using Kind = ProxyURL::Kind;

TEST(ProxyURL, Accepted) {
  struct Case {
    const char* text;
    Kind kind;
    bool auth;
    const char* user;
    const char* password;
    const char* host;
    uint16_t port;
    const char* address;
  } cases[] = {
      {"http://127.0.0.1:3128", Kind::HTTP, false, "", "", "127.0.0.1", 3128, "127.0.0.1:3128"},
      {"  HTTP://proxy.corp:8080/ ", Kind::HTTP, false, "", "", "proxy.corp", 8080,
       "proxy.corp:8080"},
      {"socks5://u:p@[::1]:1080", Kind::SOCKS5, true, "u", "p", "::1", 1080, "[::1]:1080"},
      {"socks5h://gw_1.lan:1", Kind::SOCKS5, false, "", "", "gw_1.lan", 1, "gw_1.lan:1"},
      // Percent escapes are decoded; a password keeps "@", "/", ":" and "?" as typed.
      {"http://al%40ice:p%25w@h:65535", Kind::HTTP, true, "al@ice", "p%w", "h", 65535, "h:65535"},
      {"http://u:a@b/c:d?e@h:1", Kind::HTTP, true, "u", "a@b/c:d?e", "h", 1, "h:1"},
      {"http://u@h:1", Kind::HTTP, true, "u", "", "h", 1, "h:1"},
      {"http://u:@h:01", Kind::HTTP, true, "u", "", "h", 1, "h:1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParseProxyURL(c.text);
    ASSERT_TRUE(r && *r) << (r ? "direct" : r.error());
    const ProxyURL& p = **r;
    EXPECT_EQ(p.kind, c.kind);
    EXPECT_EQ(p.auth, c.auth);
    EXPECT_EQ(p.user, c.user);
    EXPECT_EQ(p.password, c.password);
    EXPECT_EQ(p.host, c.host);
    EXPECT_EQ(p.port, c.port);
    EXPECT_EQ(p.Address(), c.address);
  }
  for (const char* direct : {"", "   ", "\t"}) {
    auto r = ParseProxyURL(direct);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r) << "\"" << direct << "\"";
  }
}

TEST(ProxyURL, RefusedWithTheReasonAndNeverTheText) {
  struct Case {
    const char* text;
    const char* reason;
  } cases[] = {
      {"127.0.0.1:3128", "要以 http:// 或 socks5:// 开头，例如 socks5://127.0.0.1:1080"},
      {"https://h:443", "只支持 http:// 和 socks5:// 两种代理"},
      {"socks4://h:1080", "只支持 http:// 和 socks5:// 两种代理"},
      {"http://h", "缺少端口，应为 主机:端口，例如 127.0.0.1:3128"},
      {"http://[::1]", "缺少端口，应为 主机:端口，例如 127.0.0.1:3128"},
      {"http://::1:80", "主机和端口的写法不对，IPv6 地址要写在方括号里，例如 [::1]:1080"},
      {"http://:3128", "缺少主机名"},
      {"http://[nothost]:1", "方括号里要写 IPv6 地址"},
      {"http://h*st:1", "主机名只能包含字母、数字、- _ ."},
      {"http://h:0", "端口要填 1-65535"},
      {"http://h:65536", "端口要填 1-65535"},
      {"http://h:http", "端口要填 1-65535"},
      {"http://h:1/path", "只写到端口为止，不能带路径或参数"},
      {"http://h:1?x=1", "只写到端口为止，不能带路径或参数"},
      {"http://u:secret pw@h:1", "不能含空格或控制字符（密码里的空格要写成 %20）"},
      {"http://:secret@h:1", "用户名不能为空（不用认证时连同 @ 一起去掉）"},
      {"http://u:secret%zz@h:1", "用户名或密码里的 % 编码不正确（% 本身要写成 %25）"},
      {"http://u:secret%2@h:1", "用户名或密码里的 % 编码不正确（% 本身要写成 %25）"},
  };
  for (const auto& c : cases) {
    auto r = ParseProxyURL(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), std::string("代理地址格式不正确：") + c.reason) << c.text;
    EXPECT_EQ(r.error().find("secret"), std::string::npos);
  }
  // RFC 1929 carries each in one length byte; HTTP has no such limit.
  const std::string longName(256, 'a');
  auto socks = ParseProxyURL("socks5://" + longName + ":p@h:1");
  ASSERT_FALSE(socks);
  EXPECT_EQ(socks.error(), "代理地址格式不正确：SOCKS5 代理的用户名和密码都不能超过 255 字节");
  EXPECT_TRUE(ParseProxyURL("http://" + longName + ":p@h:1"));
}

TEST(ProxyURL, PasswordMasked) {
  struct Case {
    const char* text;
    const char* shown;
    bool masked;  // the text itself is written with a masked password
  } cases[] = {
      {"", "", false},
      {" http://h:1 ", "http://h:1", false},
      {"http://u:pw@h:1", "http://u:***@h:1", false},
      {"socks5://u:p@ss/w:rd@[::1]:1080", "socks5://u:***@[::1]:1080", false},
      {"http://u@h:1", "http://u@h:1", false},
      {"http://u:@h:1", "http://u:@h:1", false},
      {"http://u:***@h:1", "http://u:***@h:1", true},
      // Also when the text is not a proxy address: whatever a file holds can
      // be shown.
      {"u:pw@h:1", "u:***@h:1", false},
      {"http://u:pw@h", "http://u:***@h", false},
      {"http://u:pw secret@h:1/x", "http://u:***@h:1/x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MaskProxyURL(c.text), c.shown) << c.text;
    EXPECT_EQ(HasMaskedPassword(c.text), c.masked) << c.text;
  }
}

TEST(ProxySetting, FromTheConsole) {
  const char* stored = "socks5://u:pw@h:1080";
  struct Case {
    const char* stored;
    const char* posted;
    const char* kept;     // the value to store, when taken
    const char* refusal;  // otherwise
  } cases[] = {
      // The masked form sent back keeps the stored password.
      {stored, "socks5://u:***@h:1080", stored, nullptr},
      {stored, " socks5://u:***@h:1080 ", stored, nullptr},
      {stored, "socks5://u:new@h:1080", "socks5://u:new@h:1080", nullptr},
      {stored, "http://h:3128", "http://h:3128", nullptr},
      {stored, "  ", "", nullptr},
      {"", "", "", nullptr},
      {"", "http://h:3128 ", "http://h:3128", nullptr},
      // A hand-edited value that does not parse is kept when sent back masked.
      {"http://u:pw@h", "http://u:***@h", "http://u:pw@h", nullptr},
      // The mask beside a changed address or user would become the password.
      {stored, "socks5://u:***@other:1080", nullptr,
       "代理密码显示为 ***，改了代理地址或用户名时请重新填写密码"},
      {stored, "socks5://v:***@h:1080", nullptr,
       "代理密码显示为 ***，改了代理地址或用户名时请重新填写密码"},
      {"", "http://u:***@h:1", nullptr, "代理密码显示为 ***，改了代理地址或用户名时请重新填写密码"},
      {stored, "socks5://h", nullptr,
       "代理地址格式不正确：缺少端口，应为 主机:端口，例如 127.0.0.1:3128"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.stored) + " <- " + c.posted);
    Result<std::string> r = ProxySettingFrom(c.stored, c.posted);
    if (c.kept) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, c.kept);
    } else {
      ASSERT_FALSE(r) << *r;
      EXPECT_EQ(r.error(), c.refusal);
    }
  }
}

}  // namespace
}  // namespace kestrune
