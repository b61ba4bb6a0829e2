// The cluster's own parsing: Redis addresses of the command line and the messages that cross
// Redis, which a node must never trust blindly (another program may publish on its channels).
#include <gtest/gtest.h>

#include "cluster/lumCluster.h"

namespace quillon {
namespace {

TEST(RedisAddress, ParsesWhatTheFlagTakesAndRefusesTheRest) {
  struct TCase {
    const char* Url;
    bool Ok;
    const char* Host;
    int Port;
    int DB;
  } cases[] = {
      {"redis://127.0.0.1:6379", true, "127.0.0.1", 6379, 0},
      {"redis://localhost", true, "localhost", 6379, 0},
      {"redis://127.0.0.1:7000/3", true, "127.0.0.1", 7000, 3},
      {"redis://[::1]:7001/2", true, "::1", 7001, 2},
      {"redis://[::1]", true, "::1", 6379, 0},
      {"http://127.0.0.1:6379", false, "", 0, 0},
      {"redis://", false, "", 0, 0},
      {"redis://127.0.0.1:", false, "", 0, 0},
      {"redis://127.0.0.1:0", false, "", 0, 0},
      {"redis://127.0.0.1:65536", false, "", 0, 0},
      {"redis://127.0.0.1:6379/x", false, "", 0, 0},
      {"redis://127.0.0.1:6379/-1", false, "", 0, 0},
      {"redis://user@127.0.0.1:6379", false, "", 0, 0},
      {"redis://[::1:6379", false, "", 0, 0},
  };
  for (const auto& c : cases) {
    const auto a = TlumRedisAddress::Parse(c.Url);
    ASSERT_EQ(a.has_value(), c.Ok) << c.Url;
    if (!c.Ok) continue;
    EXPECT_EQ(a->Host, c.Host) << c.Url;
    EXPECT_EQ(a->Port, c.Port) << c.Url;
    EXPECT_EQ(a->DB, c.DB) << c.Url;
  }
}

TEST(ClusterMessage, RoundTripsBinaryPayloadsAndEveryField) {
  TlumCluster::TMessage m;
  m.Origin = "node-a";
  m.Kind = 'b';
  m.Channels = {"news", "", "sp:ort,s"};
  m.Protocol = "chat";
  m.Exclude = "A,B";
  m.Include = "C";
  m.Guid = "0123";
  m.Size = 5;
  m.Streaming = stmLast;
  m.Payload = std::string("\0\x01:9:\xff", 6);
  TlumCluster::TMessage d;
  ASSERT_TRUE(d.Decode(m.Encode()));
  EXPECT_EQ(d.Origin, m.Origin);
  EXPECT_EQ(d.Kind, m.Kind);
  EXPECT_EQ(d.Channels, m.Channels);
  EXPECT_EQ(d.Protocol, m.Protocol);
  EXPECT_EQ(d.Exclude, m.Exclude);
  EXPECT_EQ(d.Include, m.Include);
  EXPECT_EQ(d.Guid, m.Guid);
  EXPECT_EQ(d.Size, m.Size);
  EXPECT_EQ(d.Streaming, m.Streaming);
  EXPECT_EQ(d.Payload, m.Payload);
}

TEST(ClusterMessage, RefusesMalformedInput) {
  TlumCluster::TMessage good;
  good.Origin = "a";
  good.Payload = "hello";
  const std::string text = good.Encode();
  std::vector<std::string> bad = {
      "",
      "Q2" + text.substr(2),                // another version
      text.substr(0, text.size() - 1),      // cut short
      text + "x",                           // trailing bytes
      "Q11:a1:x1:0",                        // unknown kind
      "Q11:a1:t9999999999:",                // length beyond the input
      "Q11:a1:t1:-",                        // channel count not a number
      "Q11:a1:t5:99999",                    // too many channels
      "Q1:a",                               // empty length
  };
  // Every proper prefix of a good message is refused too.
  for (std::size_t n = 0; n < text.size(); ++n) bad.push_back(text.substr(0, n));
  for (const auto& b : bad) {
    TlumCluster::TMessage m;
    EXPECT_FALSE(m.Decode(b)) << b;
  }
  TlumCluster::TMessage streaming = good;
  streaming.Streaming = 9;
  TlumCluster::TMessage m;
  EXPECT_FALSE(m.Decode(streaming.Encode()));
}

}  // namespace
}  // namespace quillon
