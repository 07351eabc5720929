/*
 * Checks the parts of the console that need no running server: numbers, queries and paths taken
 * from a URL, content types, the host and cross-site rules, and the lookup of static pages. Most
 * tests walk a table of inputs and expected results. The guard tests build a request in memory and
 * put it both to the single rule and to BrowserGuard::check(), whose result holds a value when the
 * request is refused.
 */
#include <gtest/gtest.h>

#include <limits>

#include "console/guard.h"
#include "console/handlers.h"
#include "console/reply.h"
#include "console/url.h"

namespace kestrune::console {
namespace {

// Text that is not wholly a number reads as 0, so "12abc" gives 0 and not 12. A number out of
// range is clamped to the nearer limit instead: 9223372036854775808, one above the maximum, gives
// the maximum.
TEST(ConsoleUrl, AfterValues) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const std::vector<std::pair<std::string, int64_t>> cases = {
      {"", 0},
      {"abc", 0},
      {"12abc", 0},
      {"-", 0},
      {"+", 0},
      {" 5", 0},
      {"1.5", 0},
      {"-1", -1},
      {"+42", 42},
      {"0042", 42},
      {"9223372036854775807", kMax},
      {"9223372036854775808", kMax},
      {"99999999999999999999999", kMax},
      {"-9223372036854775808", kMin},
      {"-9223372036854775809", kMin},
      {"-99999999999999999999999", kMin},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parseInt64Clamped(text), want) << text;
}

// The first pair whose decoded key matches wins, and keys are case-sensitive. A pair with a broken
// escape is passed over, so "name=%zz&name=ok" gives "ok", while "name=%4" alone gives no value.
// That differs from an empty value, which "name" and "name=" both give.
TEST(ConsoleUrl, QueryValues) {
  struct Case {
    std::string query, key;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"", "name", std::nullopt},
      {"name", "name", ""},
      {"name=", "name", ""},
      {"a=1&name=x%20y+z&name=second", "name", "x y z"},
      {"name=%E4%B8%AD", "name", "中"},
      {"name=%zz&name=ok", "name", "ok"},
      {"name=%4", "name", std::nullopt},
      {"na%6De=v", "name", "v"},
      {"Name=v", "name", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(queryValue(c.query, c.key), c.want) << c.query;
}

// The result starts with a slash, and ".." at the root stays there: "/../../etc/passwd" becomes
// "/etc/passwd", not a path above the root.
TEST(ConsoleUrl, CleanPath) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/", "/"},
      {"", "/"},
      {"//a///b/", "/a/b"},
      {"/a/./b/../c", "/a/c"},
      {"/../../etc/passwd", "/etc/passwd"},
      {"/a/b/../../..", "/"},
      {"/.", "/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanPath(in), want) << in;
}

// Only the last dot of the last path element counts, in either case: "app.min.js" is a script, but
// "dir.html/file" has no extension.
TEST(ConsoleReply, ContentTypes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"index.html", "text/html; charset=utf-8"},
      {"A.HTML", "text/html; charset=utf-8"},
      {"s.css", "text/css; charset=utf-8"},
      {"app.min.js", "application/javascript; charset=utf-8"},
      {"i.svg", "image/svg+xml"},
      {"x.png", "application/octet-stream"},
      {"noext", "application/octet-stream"},
      {"dir.html/file", "application/octet-stream"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(ctypeOf(name), want) << name;
}

Request request(std::vector<std::pair<std::string, std::string>> headers,
                http::verb verb = http::verb::post) {
  Request req(verb, "/", 11);
  // set() replaces a field of the same name, so a header listed twice would keep only its last
  // value.
  for (const auto& [k, v] : headers) req.set(k, v);
  return req;
}

// IP literals pass whatever the address, as do localhost, names below it, and the machine's name
// with or without ".local". The whole name has to fit: "127.0.0.1.nip.io" only begins like an
// address and is refused.
TEST(ConsoleGuard, HostNames) {
  BrowserGuard g{"0.0.0.0", "MyBox"};
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},
      {"127.0.0.1:7600", true},
      {"192.168.1.20", true},
      {"[::1]:7600", true},
      {"[fe80::1]", true},
      {"localhost:7600", true},
      {"LOCALHOST", true},
      {"localhost.", true},
      {"app.localhost:1", true},
      {"0.0.0.0:7600", true},
      {"mybox:7600", true},
      {"MyBox.local", true},
      {"evil.example:7600", false},
      {"localhost.evil.example", false},
      {"mybox.evil.example", false},
      {"127.0.0.1.nip.io", false},
      {"[not-an-ip]:7600", false},
  };
  for (const auto& [host, want] : cases) {
    EXPECT_EQ(g.hostAllowed(host), want) << host;
    Request req = request({{"Host", host}}, http::verb::get);
    EXPECT_EQ(g.check(req, false).has_value(), !want) << host;
  }
  BrowserGuard named{"console.lan", ""};
  EXPECT_TRUE(named.hostAllowed("Console.LAN:7600"));
  // With an empty machine name, appending ".local" to it would give exactly this host, which must
  // still be refused.
  EXPECT_FALSE(named.hostAllowed(".local"));
}

// Without Origin or Sec-Fetch-Site a request passes. An Origin has to match Host including the
// port, ignoring case, so port 7601 against 7600 is refused, and so is the literal "null".
TEST(ConsoleGuard, CrossSiteRequests) {
  const std::vector<std::pair<std::vector<std::pair<std::string, std::string>>, bool>> cases = {
      {{{"Host", "127.0.0.1:7600"}}, false},
      {{{"Host", "127.0.0.1:7600"}, {"Sec-Fetch-Site", "same-origin"}}, false},
      {{{"Host", "127.0.0.1:7600"}, {"Sec-Fetch-Site", "none"}}, false},
      {{{"Host", "127.0.0.1:7600"}, {"Sec-Fetch-Site", "cross-site"}}, true},
      {{{"Host", "127.0.0.1:7600"}, {"Sec-Fetch-Site", "same-site"}}, true},
      {{{"Host", "127.0.0.1:7600"}, {"Origin", "http://127.0.0.1:7600"}}, false},
      {{{"Host", "localhost:7600"}, {"Origin", "http://LOCALHOST:7600"}}, false},
      {{{"Host", "127.0.0.1:7600"}, {"Origin", "http://127.0.0.1:7601"}}, true},
      {{{"Host", "127.0.0.1:7600"}, {"Origin", "http://evil.example"}}, true},
      {{{"Host", "127.0.0.1:7600"}, {"Origin", "null"}}, true},
  };
  // Every Host in the table is one this guard accepts, so a refusal by check() below can only come
  // from the cross-site rule.
  BrowserGuard g{"127.0.0.1", "box"};
  for (const auto& [headers, refused] : cases) {
    Request req = request(headers);
    EXPECT_EQ(crossSite(req), refused) << headers.back().second;
    EXPECT_EQ(g.check(req, true).has_value(), refused);
    EXPECT_FALSE(g.check(req, false).has_value());  // reading routes are not affected
  }
}

TEST(ConsoleStatic, MissingPageIsPlain404) {
  Request req(http::verb::get, "/", 11);
  Response res = hStatic(req, "/anything", {});
  EXPECT_EQ(res.result(), http::status::not_found);
  EXPECT_EQ(res.body(), "404 page not found\n");
  std::map<std::string_view, std::string_view> files = {{"web/index.html", "page"},
                                                        {"web/a.css", "css"}};
  // The path is cleaned before the lookup: "/x/../a.css" becomes "/a.css" and finds the key
  // "web/a.css". The request's own target is "/", so the page is chosen by the second argument.
  res = hStatic(req, "/x/../a.css", files);
  EXPECT_EQ(res.body(), "css");
  EXPECT_EQ(res[http::field::content_type], "text/css; charset=utf-8");
  EXPECT_EQ(res[http::field::cache_control], "no-cache");
}

}  // namespace
}  // namespace kestrune::console
