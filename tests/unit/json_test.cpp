/*
 * Checks JSON in both directions: escaping and writing with AppendJsonString and JsonWriter, then
 * decoding into two local records, Rec with default values and Update with optional members. Each
 * record has a constexpr field table and a JsonSink overload that passes the table to
 * MakeRecordSink. DecodeJson fills the record and returns an Error that is empty on success, while
 * DecodeJsonText takes the sink itself and tells where a failure lies.
 */
#include <gtest/gtest.h>

#include "json/json_bind.h"
#include "json/json_sink.h"
#include "json/json_writer.h"

namespace kestrune {
namespace {

std::string jsonQuoted(std::string_view s) {
  std::string out;
  AppendJsonString(out, s);
  return out;
}

TEST(JsonString, Escaping) {
  struct Case {
    // The input is a std::string, not a char pointer, so the case with a zero byte can give its
    // length, 4, and is not cut at that byte.
    std::string in, want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"<b>&</b>", R"("\u003cb\u003e\u0026\u003c/b\u003e")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"内网穿透", "\"内网穿透\""},
      {"😀", "\"😀\""},
      // Invalid UTF-8: a lone continuation byte, a cut-off sequence, an
      // overlong form and an encoded surrogate each turn into U+FFFD.
      {"a\x80z", R"("a\ufffdz")"},
      {"\xe5\x86", R"("\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonQuoted(c.in), c.want) << c.in;
}

// A record written with every kind of value, nested, in the given form.
std::string sample(bool indent) {
  JsonWriter w(indent);
  w.beginObject();
  // The keys are not in alphabetical order, so a writer that sorted them would fail both forms
  // below.
  w.field("z", "last-key-first");
  w.field("n", int64_t{-42});
  w.field("b", false);
  w.key("none");
  w.null();
  w.field("list", std::vector<std::string>{"x", "y"});
  w.field("empty", std::vector<std::string>{});
  w.key("obj");
  w.beginObject();
  w.endObject();
  w.key("nested");
  w.beginArray();
  w.beginObject();
  w.field("k", 1);
  w.endObject();
  w.endArray();
  w.endObject();
  return w.take();
}

TEST(JsonWriter, CompactKeepsKeyOrder) {
  EXPECT_EQ(sample(false),
            R"({"z":"last-key-first","n":-42,"b":false,"none":null,"list":["x","y"],)"
            R"("empty":[],"obj":{},"nested":[{"k":1}]})");
}

// Empty containers stay on one line as [] and {}, while a filled one puts each element on its own
// line, two spaces deeper per level.
TEST(JsonWriter, IndentedForm) {
  EXPECT_EQ(sample(true),
            "{\n"
            "  \"z\": \"last-key-first\",\n"
            "  \"n\": -42,\n"
            "  \"b\": false,\n"
            "  \"none\": null,\n"
            "  \"list\": [\n"
            "    \"x\",\n"
            "    \"y\"\n"
            "  ],\n"
            "  \"empty\": [],\n"
            "  \"obj\": {},\n"
            "  \"nested\": [\n"
            "    {\n"
            "      \"k\": 1\n"
            "    }\n"
            "  ]\n"
            "}");
}

TEST(JsonWriter, TopLevelValuesAndEmptyContainers) {
  JsonWriter a;
  a.beginArray();
  a.endArray();
  EXPECT_EQ(a.str(), "[]");
  JsonWriter o(true);
  o.beginObject();
  o.endObject();
  EXPECT_EQ(o.str(), "{}");
  JsonWriter i;
  // INT64_MIN has no positive counterpart in int64_t, so a writer that negated the value before
  // printing digits would overflow here.
  i.integer(INT64_MIN);
  EXPECT_EQ(i.str(), "-9223372036854775808");
}

// A small record bound the way the wire records are.
struct Rec {
  // None of the defaults is empty, zero or false, so a test can tell a field that was left alone
  // from one that was cleared.
  std::string name = "default";
  int64_t port = 7;
  bool on = true;
  std::vector<std::string> list{"keep"};
};

// The order of this table matters: when several fields are refused, the first one here is
// reported, not the first in the document.
constexpr std::tuple kRecFields{
    Field("name", &Rec::name),
    Field("port", &Rec::port),
    Field("on", &Rec::on),
    Field("list", &Rec::list),
};

// Decoding writes into r through the returned sink, so the record has to outlive it.
std::unique_ptr<ObjectSink> JsonSink(Rec& r) {
  return MakeRecordSink(r, kRecFields, "Rec");
}

Error bindRec(std::string_view text, Rec& r) {
  return DecodeJson(text, r);
}

// An exact key wins over a case-folded one whether it comes before or after it. Near misses such
// as "nam" and "names" are ignored without an error, and the default stays.
TEST(JsonBinder, KeyMatching) {
  struct Case {
    const char* doc;
    std::string want;
  } cases[] = {
      {R"({"name":"exact"})", "exact"},
      {R"({"NAME":"folded"})", "folded"},
      {R"({"Name":"folded","name":"exact"})", "exact"},
      {R"({"name":"exact","NaMe":"folded"})", "exact"},
      {R"({"nam":"x","names":"y","comment":"z"})", "default"},
  };
  for (const auto& c : cases) {
    Rec r;
    EXPECT_EQ(bindRec(c.doc, r), std::nullopt) << c.doc;
    EXPECT_EQ(r.name, c.want) << c.doc;
  }
}

TEST(JsonBinder, NullKeepsDefaultsButEmptiesLists) {
  Rec r;
  ASSERT_EQ(bindRec(R"({"name":null,"port":null,"on":null,"list":null})", r), std::nullopt);
  EXPECT_EQ(r.name, "default");
  EXPECT_EQ(r.port, 7);
  EXPECT_TRUE(r.on);
  EXPECT_TRUE(r.list.empty());

  // A null under the exact key keeps the default, not the value that another
  // spelling gave before it.
  Rec replaced;
  ASSERT_EQ(bindRec(R"({"PORT":5,"port":null,"LIST":["x"],"list":null})", replaced), std::nullopt);
  EXPECT_EQ(replaced.port, 7);
  EXPECT_TRUE(replaced.list.empty());

  // A null document is not the same as a null for every member: it succeeds and changes nothing,
  // so even the list keeps its element.
  Rec top;
  ASSERT_EQ(bindRec("null", top), std::nullopt);
  EXPECT_EQ(top.name, "default");
  EXPECT_EQ(top.list, std::vector<std::string>{"keep"});
}

TEST(JsonBinder, ListElements) {
  Rec r;
  ASSERT_EQ(bindRec(R"({"list":["a",null,"c"]})", r), std::nullopt);
  // A null element is not skipped but becomes an empty string, so "c" keeps its index 2.
  EXPECT_EQ(r.list, (std::vector<std::string>{"a", "", "c"}));
  Rec empty;
  ASSERT_EQ(bindRec(R"({"list":[]})", empty), std::nullopt);
  EXPECT_TRUE(empty.list.empty());
}

// The accepted range is exactly that of int64_t, and one step past either end is an error, not a
// wrapped value. The number must also be written as an integer: 1.0 and 1e3 are refused although
// their values are whole.
TEST(JsonBinder, Integers) {
  struct Case {
    const char* doc;
    bool ok;
    int64_t want;
  } cases[] = {
      {R"({"port":0})", true, 0},
      {R"({"port":-5})", true, -5},
      {R"({"port":9223372036854775807})", true, INT64_MAX},
      {R"({"port":-9223372036854775808})", true, INT64_MIN},
      {R"({"port":9223372036854775808})", false, 0},
      {R"({"port":-9223372036854775809})", false, 0},
      {R"({"port":1.5})", false, 0},
      {R"({"port":1.0})", false, 0},
      {R"({"port":1e3})", false, 0},
      {R"({"port":"7000"})", false, 0},
      {R"({"port":true})", false, 0},
  };
  for (const auto& c : cases) {
    Rec r;
    Error e = bindRec(c.doc, r);
    EXPECT_EQ(!e, c.ok) << c.doc << " " << e.value_or("");
    if (c.ok) {
      EXPECT_EQ(r.port, c.want) << c.doc;
    }
  }
}

// Nothing is converted between types: 1 is no bool, "true" is no bool, and a single string is no
// list of one. The last three documents are refused at the top level, where an object is expected.
TEST(JsonBinder, WrongTypesFail) {
  for (const char* doc : {
           R"({"name":5})",
           R"({"name":["a"]})",
           R"({"on":"true"})",
           R"({"on":1})",
           R"({"list":"a"})",
           R"({"list":[1]})",
           R"({"list":{}})",
           "[]",
           "5",
           R"("text")",
       }) {
    Rec r;
    EXPECT_NE(bindRec(doc, r), std::nullopt) << doc;
  }
}

TEST(JsonBinder, FirstErrorIsKept) {
  Rec r;
  Error e = bindRec(R"({"name":1,"port":"x"})", r);
  ASSERT_TRUE(e);
  EXPECT_NE(e->find("name"), std::string::npos) << *e;
  EXPECT_EQ(r.port, 7);  // later fields are not touched after the failure
}

// Both modes need one complete value. FirstValue ignores whatever follows it, so {"port":5} {)
// passes there even though the rest is broken, while Whole allows only blanks around the value.
TEST(JsonDecode, WholeTextVersusFirstValue) {
  struct Case {
    const char* text;
    bool whole, first;
  } cases[] = {
      {R"( {"a":1} )", true, true},  {R"({"a":1} {"b":2})", false, true},
      {R"({"a":1} x)", false, true}, {R"({"port":5} {)", false, true},
      {R"({"a":)", false, false},    {"", false, false},
      {"   ", false, false},
  };
  for (const auto& c : cases) {
    Rec r;
    EXPECT_EQ(!DecodeJson(c.text, r), c.whole) << c.text;
    EXPECT_EQ(!DecodeJson(c.text, r, JsonText::FirstValue), c.first) << c.text;
  }
}

// Texts past a megabyte, bound from a whole text, arrive whole.
TEST(JsonDecode, LargeTextsArriveWhole) {
  // The name is 2 << 20 = 2097152 bytes plus two, the item 3 << 19 = 1572864, so each alone is
  // past 1048576. The "<>" at the end of the name shows that its tail arrived too.
  std::string name(2 << 20, 'n');
  name += "<>";
  std::string item(3 << 19, 'i');
  std::string text = R"({"name":")";
  text += name;
  text += R"(","list":[")";
  text += item;
  text += R"(","x"]})";
  Rec r;
  ASSERT_EQ(DecodeJson(text, r), std::nullopt);
  EXPECT_EQ(r.name, name);
  EXPECT_EQ(r.list, (std::vector<std::string>{item, "x"}));
}

// Where decoding a text failed: the byte where the text stops being JSON,
// or the way to the value the binder refused, by the keys as written.
TEST(JsonDecode, FailuresTellWhere) {
  struct Case {
    const char* text;
    // The offset is set when the text is not valid JSON, and the path when a value inside the
    // document was refused. "[]" has neither: it is valid JSON, and the refused value is the root.
    // In {"name": x} the x is byte 9, counted from 0.
    std::optional<size_t> offset;
    std::vector<std::pair<std::string, size_t>> path;
  } cases[] = {
      {R"({"name": x})", 9, {}},
      {R"({"name":"a"} {})", 13, {}},
      {"[]", std::nullopt, {}},
      {R"({"PORT":"x"})", std::nullopt, {{"PORT", 0}}},
      {R"({"list":["a",null,7]})", std::nullopt, {{"list", 0}, {"", 2}}},
      // Refusals come by field in table order, whatever the order of keys.
      {R"({"on":1,"name":2})", std::nullopt, {{"name", 0}}},
  };
  for (const auto& c : cases) {
    Rec r;
    auto f = DecodeJsonText(c.text, JsonSink(r), JsonText::Whole);
    ASSERT_TRUE(f) << c.text;
    EXPECT_EQ(f->offset, c.offset) << c.text;
    std::vector<std::pair<std::string, size_t>> path;
    // A step into an object carries its key and index 0, a step into a list an empty key and the
    // index. The 7 in the "list" case is thus reached by {"list", 0} and then {"", 2}.
    for (const auto& step : f->path) path.emplace_back(step.key, step.index);
    EXPECT_EQ(path, c.path) << c.text;
  }
}

// A record that is only read may have optional members: absent and null
// leave them empty, and a later better key replaces an earlier one.
struct Update {
  std::optional<std::string> name;
  std::optional<int64_t> port;
};

constexpr std::tuple kUpdateFields{
    Field("name", &Update::name),
    Field("port", &Update::port),
};

std::unique_ptr<ObjectSink> JsonSink(Update& u) {
  return MakeRecordSink(u, kUpdateFields, "Update");
}

TEST(JsonBinder, OptionalMembers) {
  struct Case {
    const char* doc;
    std::optional<std::string> name;
    std::optional<int64_t> port;
  } cases[] = {
      {"{}", std::nullopt, std::nullopt},
      {R"({"name":null,"port":null})", std::nullopt, std::nullopt},
      {R"({"name":"","port":0})", "", 0},
      {R"({"NAME":"a","name":null})", std::nullopt, std::nullopt},
      {R"({"NAME":"a","Name":"b","PORT":1})", "b", 1},
  };
  for (const auto& c : cases) {
    Update u;
    ASSERT_EQ(DecodeJson(c.doc, u), std::nullopt) << c.doc;
    // An optional holding "" or 0 differs from an empty one, so these comparisons tell a key given
    // with an empty value from one that is absent or null.
    EXPECT_EQ(u.name, c.name) << c.doc;
    EXPECT_EQ(u.port, c.port) << c.doc;
  }
}

}  // namespace
}  // namespace kestrune
