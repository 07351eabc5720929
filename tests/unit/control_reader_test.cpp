// The control reader binds messages while they are parsed; these tests hold
// it to the binding rules and to its bounds.
#include <gtest/gtest.h>

#include <cstring>

#include "proto/control_reader.h"

namespace kestrune {
namespace {

// Every message in `stream`, fed in chunks of `chunk` bytes; the first
// failure ends it and is returned in err ("EOF" at a clean end).
std::vector<Message> readAll(std::string_view stream, size_t chunk, std::string& err) {
  ControlReader r;
  std::vector<Message> out;
  size_t done = 0;
  for (;;) {
    Message m;
    Result<bool> got = r.next(m);
    if (!got) {
      err = got.error();
      return out;
    }
    if (*got) {
      out.push_back(std::move(m));
      continue;
    }
    if (done == stream.size()) {
      err = r.endOfStream();
      return out;
    }
    std::span<char> space = r.space();
    size_t n = std::min({space.size(), chunk, stream.size() - done});
    std::memcpy(space.data(), stream.data() + done, n);
    r.commit(n);
    done += n;
  }
}

// Each value and what it reads as: the message as it would be sent again,
// or the refusal.
TEST(ControlReaderBinding, KeysNullsTypesAndRefusals) {
  const std::pair<std::string, std::string> cases[] = {
      // An exact key wins over any other spelling; among the others the
      // last wins, a repeated spelling keeping its first place.
      {R"({"Type":5,"type":"a"})", R"({"type":"a"})"},
      {R"({"type":"a","TYPE":"b"})", R"({"type":"a"})"},
      {R"({"TYPE":"a","Type":"b"})", R"({"type":"b"})"},
      {R"({"TYPE":5,"Type":"b","TYPE":"c"})", R"({"type":"b"})"},
      {R"({"TYPE":"a","Type":"b","TYPE":"c"})", R"({"type":"b"})"},
      {R"({"type":"a","type":"b"})", R"({"type":"b"})"},
      {R"({"type":"a","type":5})", "json: cannot unmarshal number into field type of type string"},
      {R"({"tYpe":5,"TYPE":"b"})", R"({"type":"b"})"},
      // Refusals come by field in table order, whatever the order of keys,
      // and name the way to the value refused.
      {R"({"ok":"x","type":5})", "json: cannot unmarshal number into field type of type string"},
      {R"({"tunnels":[{"name":1}],"type":[]})",
       "json: cannot unmarshal array into field type of type string"},
      {R"({"tunnels":[null,{"NAME":"a","name":"b"}],"results":[{"ok":1}]})",
       "json: cannot unmarshal number into field results[0].ok of type bool"},
      {R"({"tunnels":[{},{"name":"a","remotePort":"80"}]})",
       "json: cannot unmarshal string into field tunnels[1].remotePort of type int64"},
      {R"({"tunnels":[{"type":"tcp","Type":{"x":[1]}}]})",
       R"({"type":"","tunnels":[{"name":"","type":"tcp","localAddr":""}]})"},
      {R"({"tunnels":[{"remotePort":1,"remotePort":null}],"stats":[{},null]})",
       R"({"type":"","tunnels":[{"name":"","type":"","localAddr":""}],)"
       R"("stats":[{"name":"","inBytes":0,"outBytes":0},{"name":"","inBytes":0,"outBytes":0}]})"},
      {R"({"webEntries":["a",null,"b"]})", R"({"type":"","webEntries":["a","","b"]})"},
      {R"({"webEntries":["a",null,3]})",
       "json: cannot unmarshal number into field webEntries[2] of type string"},
      {R"({"webEntries":[[]],"WEBENTRIES":["x"]})",
       "json: cannot unmarshal array into field webEntries[0] of type string"},
      {R"({"webEntries":null,"stats":null,"results":[]})", R"({"type":""})"},
      {R"({"ts":1.5})",
       "json: cannot unmarshal number into field ts of type int64 (not a plain integer within "
       "range)"},
      {R"({"ts":18446744073709551615})",
       "json: cannot unmarshal number into field ts of type int64 (not a plain integer within "
       "range)"},
      {R"({"ts":-9223372036854775808,"dataPort":7001})",
       R"({"type":"","ts":-9223372036854775808,"dataPort":7001})"},
      {R"({"dataPort":"7001"})", "json: cannot unmarshal string into field dataPort of type int64"},
      {R"({"udp":null,"ok":true,"UDP":false})", R"({"type":"","ok":true})"},
      {R"({"unknown":{"type":"x","deep":[1,2,{"a":[]}]},"type":"k"})", R"({"type":"k"})"},
      {R"({"tunnels":[1]})",
       "json: cannot unmarshal number into field tunnels[0] of type TunnelDef"},
      {R"({"results":["x"]})",
       "json: cannot unmarshal string into field results[0] of type TunnelResult"},
      {R"({"stats":[[]]})", "json: cannot unmarshal array into field stats[0] of type TunnelStat"},
      {R"({"tunnels":{"a":1}})", "json: cannot unmarshal object into field tunnels of type array"},
      {R"({"error":{"type":"x"}})",
       "json: cannot unmarshal object into field error of type string"},
      {R"({"clientName":"\u4e2d\u6587 \"q\"","Target":"t","target":"u"})",
       R"({"type":"","clientName":"中文 \"q\"","target":"u"})"},
      {R"({"averyveryveryverylongkeythatmatchesnothingatall":1,"os":"linux"})",
       R"({"type":"","os":"linux"})"},
      // The top level is an object, or null for an empty message.
      {"[1,2]", "json: cannot unmarshal array into a value of type Message"},
      {R"("s")", "json: cannot unmarshal string into a value of type Message"},
      {"true", "json: cannot unmarshal bool into a value of type Message"},
      {"12", "json: cannot unmarshal number into a value of type Message"},
      {"null", R"({"type":""})"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    for (size_t chunk : {size_t(1), size_t(3), ControlReader::kBufferSize}) {
      std::string err;
      auto got = readAll(text + "\n", chunk, err);
      if (got.empty()) {
        EXPECT_EQ(err, want);
      } else {
        EXPECT_EQ(EncodeLine(got[0]), want + "\n");
        EXPECT_EQ(err, "EOF");
      }
    }
  }
}

// A large value under a key that matches no field is skipped without
// disturbing the fields around it or the next message.
TEST(ControlReaderBinding, LargeUnknownValuesAreSkipped) {
  std::string big = R"({"type":"reload","x":[)";
  for (int i = 0; i < 200000; ++i) big += R"({"type":"no","tunnels":[1,"2"]},)";
  big += R"(null],"TUNNELS":[{"name":"a"}],"y":")" + std::string(3 << 20, 'z') + R"("})";
  std::string err;
  auto got = readAll(big + R"({"type":"kick"})", ControlReader::kBufferSize, err);
  ASSERT_EQ(got.size(), 2u) << err;
  EXPECT_EQ(got[0].Type, "reload");
  ASSERT_EQ(got[0].Tunnels.size(), 1u);
  EXPECT_EQ(got[0].Tunnels[0].Name, "a");
  EXPECT_EQ(got[1].Type, "kick");
  EXPECT_EQ(err, "EOF");
}

// Texts in known fields that grow past a megabyte over many reads are given
// their room once on the way: they arrive whole, escapes and all, and the
// message after them is untouched.
TEST(ControlReaderBinding, LargeKnownTextsArriveWhole) {
  std::string error = std::string(1 << 20, 'e') + "\\u4e2d" + std::string(2 << 20, 'f') + "\\n";
  std::string entry(3 << 19, 'w');
  std::string stream = R"({"type":"kick","error":")" + error + R"(","webEntries":["a",")" + entry +
                       R"(",""]})" + R"({"type":"reload","error":"x"})";
  std::string err;
  auto got = readAll(stream, ControlReader::kBufferSize, err);
  ASSERT_EQ(got.size(), 2u) << err;
  EXPECT_EQ(got[0].Error, std::string(1 << 20, 'e') + "中" + std::string(2 << 20, 'f') + "\n");
  EXPECT_EQ(got[0].WebEntries, (std::vector<std::string>{"a", entry, ""}));
  EXPECT_EQ(got[1].Type, "reload");
  EXPECT_EQ(got[1].Error, "x");
  EXPECT_EQ(err, "EOF");
}

TEST(ControlReaderBinding, MessageSizeIsBounded) {
  const size_t max = ControlReader::kMaxMessage;
  auto message = [](size_t size) {
    std::string head = R"({"type":"a","x":")";
    return head + std::string(size - head.size() - 2, 'z') + "\"}";
  };
  std::string err;
  auto got = readAll(message(max) + "\n" + message(max + 1), ControlReader::kBufferSize, err);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Type, "a");
  EXPECT_EQ(err, "message larger than 16777216 bytes");
}

TEST(ControlReaderBinding, NestingIsBounded) {
  auto nested = [](int depth) {
    return "{\"x\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  std::string err;
  auto got = readAll(nested(ControlReader::kMaxDepth), 7, err);
  EXPECT_EQ(got.size(), 1u);
  EXPECT_EQ(err, "EOF");
  got = readAll(nested(ControlReader::kMaxDepth + 1), 7, err);
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(err, "too deep");
}

}  // namespace
}  // namespace kestrune
