// The control reader: messages found in a stream cut anywhere, bound while
// they are parsed, held to the binding rules and to its bounds.
#include <gtest/gtest.h>

#include <cstring>

#include "proto/control_reader.h"

namespace kestrune {
namespace {

// Feeds chunks to a reader the way a socket would and collects the messages;
// stops at the first failure and reports it in err.
std::vector<Message> decode(const std::vector<std::string>& chunks, std::string& err) {
  ControlReader r;
  std::vector<Message> out;
  err.clear();
  // Takes messages until the reader has no complete one left, which gives true, or until it fails,
  // which gives false with err set. Messages taken before a failure stay in out.
  auto drain = [&] {
    for (;;) {
      Message m;
      Result<bool> got = r.next(m);
      if (!got) {
        err = got.error();
        return false;
      }
      if (!*got) return true;
      out.push_back(std::move(m));
    }
  };
  for (const auto& chunk : chunks) {
    size_t done = 0;
    while (done < chunk.size()) {
      // Draining before each copy lets the reader use up what it holds. Should space() come back
      // empty, n would be 0 and this loop would never advance.
      if (!drain()) return out;
      std::span<char> space = r.space();
      // The reader may offer less room than the chunk needs, so a chunk can take several rounds.
      // Only the n bytes copied are committed.
      size_t n = std::min(space.size(), chunk.size() - done);
      std::memcpy(space.data(), chunk.data() + done, n);
      r.commit(n);
      done += n;
    }
  }
  // The bytes committed last have not been looked at yet, hence one more drain. endOfStream() is
  // asked only if that succeeds, as its text would otherwise overwrite the real error.
  if (drain()) err = r.endOfStream();
  return out;
}

// Every message in `stream`, fed in chunks of `chunk` bytes; the first
// failure ends it and is returned in err ("EOF" at a clean end).
std::vector<Message> readAll(std::string_view stream, size_t chunk, std::string& err) {
  std::vector<std::string> chunks;
  // chunk must not be 0, or this loop would not end. The last piece may be shorter, since substr()
  // stops at the end of the stream.
  for (size_t at = 0; at < stream.size(); at += chunk) {
    chunks.emplace_back(stream.substr(at, chunk));
  }
  return decode(chunks, err);
}

// Each value and what it reads as: the message as it would be sent again,
// or the refusal.
TEST(ControlReaderBinding, KeysNullsTypesAndRefusals) {
  // The second text is either the message encoded again or the error. For
  // {"TYPE":5,"Type":"b","TYPE":"c"} the repeated TYPE takes the value "c" but keeps its first
  // place, so Type counts as last and "b" wins; the 5 is never bound and so never refused. A null
  // leaves a field at its default, and a null array element still takes up its place as an empty
  // one.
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
    // Chunks of 1 and 3 bytes cut keys, escapes and numbers apart, while a chunk of the buffer's
    // size delivers each of these texts whole. The outcome must not depend on the cuts.
    for (size_t chunk : {size_t(1), size_t(3), ControlReader::kBufferSize}) {
      std::string err;
      auto got = readAll(text + "\n", chunk, err);
      // Whether a message arrived picks the comparison. A case that ends the wrong way still
      // fails, because an error text never equals an encoded message.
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
  // The skipped array repeats names of real fields. If its contents were bound, "no" would replace
  // "reload", or the 1 inside tunnels would be refused as a TunnelDef.
  std::string big = R"({"type":"reload","x":[)";
  // Each element is 32 bytes, so the array comes to 6.4 million bytes. With the 3 MiB string after
  // it the message is still below the size limit tested further down.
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
  // The doubled backslashes put the escapes themselves on the wire. One sits between two long runs
  // and one at the very end, so a slip in copying around an escape would show in the comparison
  // below.
  std::string error = std::string(1 << 20, 'e') + "\\u4e2d" + std::string(2 << 20, 'f') + "\\n";
  std::string entry(3 << 19, 'w');
  // The empty entry after the 1.5 MiB one checks that the list does not lose what follows a large
  // text.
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
  // Builds a message of exactly size bytes: the head is 17 and the closing quote and brace are 2,
  // so size 100 gets 81 letters of filling.
  auto message = [](size_t size) {
    std::string head = R"({"type":"a","x":")";
    return head + std::string(size - head.size() - 2, 'z') + "\"}";
  };
  std::string err;
  // The first message is exactly at the limit and must pass, the second is one byte over and must
  // fail. The newline between them counts towards neither.
  auto got = readAll(message(max) + "\n" + message(max + 1), ControlReader::kBufferSize, err);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Type, "a");
  EXPECT_EQ(err, "message larger than 16777216 bytes");
}

TEST(ControlReaderBinding, NestingIsBounded) {
  // The object is the first level and the arrays supply the rest, so depth 3 gives {"x":[[]]}.
  // depth must be at least 1.
  auto nested = [](int depth) {
    return "{\"x\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  std::string err;
  auto got = readAll(nested(ControlReader::kMaxDepth), 7, err);
  EXPECT_EQ(got.size(), 1u);
  EXPECT_EQ(err, "EOF");
  // One level more is refused even though the nesting sits under a key that matches no field, so
  // skipped values are held to the limit too.
  got = readAll(nested(ControlReader::kMaxDepth + 1), 7, err);
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(err, "too deep");
}

// The separators differ on purpose: a newline, a leading space and a final CR LF. The second
// message spells its type key in capitals, and its second result leaves out ok and remotePort,
// which must then read as false and 0.
const std::string kTwo =
    R"({"type":"newConn","tunnel":"web","connId":"c<1>","udp":false,"target":"10.0.0.2:80"})"
    "\n"
    R"( {"TYPE":"registerResp","results":[{"name":"web","ok":true,"remotePort":6001},{"name":"x"}]})"
    "\r\n";

// ASSERT_EQ needs a function returning void, and on failure it leaves only this helper, not the
// calling test.
void expectTwo(const std::vector<Message>& got, const std::string& err) {
  ASSERT_EQ(got.size(), 2u) << err;
  EXPECT_EQ(got[0].Type, "newConn");
  EXPECT_EQ(got[0].Tunnel, "web");
  EXPECT_EQ(got[0].ConnID, "c<1>");
  EXPECT_EQ(got[0].Target, "10.0.0.2:80");
  EXPECT_EQ(got[1].Type, "registerResp");
  ASSERT_EQ(got[1].Results.size(), 2u);
  EXPECT_TRUE(got[1].Results[0].OK);
  EXPECT_EQ(got[1].Results[0].RemotePort, 6001);
  EXPECT_FALSE(got[1].Results[1].OK);
  EXPECT_EQ(got[1].Results[1].RemotePort, 0);
  EXPECT_EQ(err, "EOF");
}

TEST(ControlReader, TwoMessagesInOneChunk) {
  std::string err;
  expectTwo(decode({kTwo}, err), err);
}

TEST(ControlReader, SplitAtEveryByte) {
  // cut runs from 1 to size - 1, so neither part is empty. The cuts also fall between the two
  // messages and inside the CR LF.
  for (size_t cut = 1; cut < kTwo.size(); ++cut) {
    SCOPED_TRACE(cut);
    std::string err;
    expectTwo(decode({kTwo.substr(0, cut), kTwo.substr(cut)}, err), err);
  }
  // Here every byte is a chunk of its own, so the reader has to resume after each one and not just
  // once.
  std::vector<std::string> bytes;
  for (char c : kTwo) bytes.emplace_back(1, c);
  std::string err;
  expectTwo(decode(bytes, err), err);
}

TEST(ControlReader, MessageLargerThanTheBuffer) {
  Message big;
  big.Type = "reload";
  for (int i = 0; i < 500; ++i) {
    big.Tunnels.push_back({.Name = std::to_string(i), .Type = "tcp", .LocalAddr = "h:1"});
  }
  std::string line = EncodeLine(big);
  // Guards the test itself: were the buffer ever made larger than this line, the test would pass
  // without reaching the case it is for.
  ASSERT_GT(line.size(), ControlReader::kBufferSize);
  std::string err;
  // The line is sent twice because the second copy starts wherever the first one ended, which
  // shows that growing past the buffer left the reader in order.
  auto got = decode({line + line}, err);
  ASSERT_EQ(got.size(), 2u) << err;
  EXPECT_EQ(got[1].Tunnels, big.Tunnels);
}

// decode() hands the reader a new Message each time, so an error text left in the second one could
// only come from state the reader kept.
TEST(ControlReader, FreshMessageEachTime) {
  std::string err;
  auto got = decode({R"({"type":"kick","error":"bye"}{"type":"kick"})"}, err);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].Error, "");
}

// A failure does not take back earlier messages: {"type":"a"} [1] yields one message and then an
// error. Here fails means that err is anything other than "EOF".
TEST(ControlReader, TopLevelValues) {
  struct Case {
    const char* stream;
    size_t messages;
    bool fails;
  } cases[] = {
      {"null\n", 1, false},
      {"5\n", 0, true},
      {"[]", 0, true},
      {R"("auth")", 0, true},
      {R"({"type":"a"} [1])", 1, true},
      {R"({"type":7})", 0, true},
      {R"({"ok":"yes"})", 0, true},
      {R"({"tunnels":{}})", 0, true},
      {"{]", 0, true},
  };
  for (const auto& c : cases) {
    std::string err;
    auto got = decode({c.stream}, err);
    EXPECT_EQ(got.size(), c.messages) << c.stream;
    EXPECT_EQ(err != "EOF", c.fails) << c.stream << ": " << err;
  }
  // A null with no newline after it is complete as well, and gives an empty message.
  std::string err;
  auto got = decode({"null"}, err);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Type, "");
}

// Blanks between messages may end the stream cleanly, but an object that was begun must be
// finished, even if only its brace has arrived.
TEST(ControlReader, EndOfStream) {
  struct Case {
    const char* stream;
    const char* err;
  } cases[] = {
      {"", "EOF"},
      {" \n\n", "EOF"},
      {"{\"type\":\"a\"}\n", "EOF"},
      {"{\"type\":\"a\"}\n{\"ty", "unexpected EOF"},
      {"{", "unexpected EOF"},
  };
  for (const auto& c : cases) {
    std::string err;
    decode({c.stream}, err);
    EXPECT_EQ(err, c.err) << c.stream;
  }
}

TEST(MessageRoundTrip, MarkupTravelsEscaped) {
  Message m;
  m.Type = "kick";
  m.Error = "<b>x & y</b>";
  std::string line = EncodeLine(m);
  EXPECT_NE(line.find(R"(\u003cb\u003ex \u0026 y\u003c/b\u003e)"), std::string::npos) << line;
  std::string err;
  auto got = decode({line}, err);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Error, m.Error);
}

}  // namespace
}  // namespace kestrune
