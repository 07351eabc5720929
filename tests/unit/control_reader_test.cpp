// The control reader binds messages while they are parsed; these tests hold
// it to the document binder's rules and to its bounds.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstring>

#include "common/json_bind.h"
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

// What the document binder makes of one value: the message as it would be
// sent again, or the error.
std::string documentBinding(const std::string& text) {
  boost::json::value v;
  if (Error e = ParseJson(text, v)) return "parse: " + *e;
  Message m;
  if (Error e = FromJson(v, m)) return *e;
  return EncodeLine(m);
}

TEST(ControlReaderBinding, SameOutcomeAsTheDocumentBinder) {
  const std::string cases[] = {
      R"({"Type":5,"type":"a"})",
      R"({"type":"a","TYPE":"b"})",
      R"({"TYPE":"a","Type":"b"})",
      R"({"TYPE":5,"Type":"b","TYPE":"c"})",
      R"({"TYPE":"a","Type":"b","TYPE":"c"})",
      R"({"type":"a","type":"b"})",
      R"({"type":"a","type":5})",
      R"({"tYpe":5,"TYPE":"b"})",
      R"({"ok":"x","type":5})",
      R"({"tunnels":[{"name":1}],"type":[]})",
      R"({"tunnels":[null,{"NAME":"a","name":"b"}],"results":[{"ok":1}]})",
      R"({"tunnels":[{"type":"tcp","Type":{"x":[1]}}]})",
      R"({"tunnels":[{"remotePort":1,"remotePort":null}],"stats":[{},null]})",
      R"({"webEntries":["a",null,"b"]})",
      R"({"webEntries":["a",null,3]})",
      R"({"webEntries":[[]],"WEBENTRIES":["x"]})",
      R"({"webEntries":null,"stats":null,"results":[]})",
      R"({"ts":1.5})",
      R"({"ts":18446744073709551615})",
      R"({"ts":-9223372036854775808,"dataPort":7001})",
      R"({"dataPort":"7001"})",
      R"({"udp":null,"ok":true,"UDP":false})",
      R"({"unknown":{"type":"x","deep":[1,2,{"a":[]}]},"type":"k"})",
      R"({"tunnels":[1]})",
      R"({"results":["x"]})",
      R"({"stats":[[]]})",
      R"({"tunnels":{"a":1}})",
      R"({"error":{"type":"x"}})",
      R"({"clientName":"\u4e2d\u6587 \"q\"","Target":"t","target":"u"})",
      R"({"averyveryveryverylongkeythatmatchesnothingatall":1,"os":"linux"})",
      "[1,2]",
      R"("s")",
      "true",
      "12",
      "null",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    std::string want = documentBinding(text);
    for (size_t chunk : {size_t(1), size_t(3), ControlReader::kBufferSize}) {
      std::string err;
      auto got = readAll(text + "\n", chunk, err);
      if (got.empty()) {
        EXPECT_EQ(err, want);
      } else {
        EXPECT_EQ(EncodeLine(got[0]), want);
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
  EXPECT_EQ(err, documentBinding(nested(ControlReader::kMaxDepth + 1)).substr(7));
}

}  // namespace
}  // namespace kestrune
