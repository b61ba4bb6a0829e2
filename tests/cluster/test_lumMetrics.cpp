// The metrics' own rules: which peers count as this machine, and the histogram's buckets.
#include <gtest/gtest.h>

#include "cluster/lumMetrics.h"

namespace quillon {
namespace {

TEST(Metrics, LoopbackPeersOnly) {
  struct {
    const char* IP;
    bool Local;
  } cases[] = {
      {"127.0.0.1", true},       {"127.1.2.3", true},      {"::1", true},
      {"::ffff:127.0.0.1", true}, {"10.0.0.1", false},     {"192.168.1.127", false},
      {"::", false},             {"::ffff:10.0.0.1", false}, {"1270.0.0.1", false},
      {"", false},               {"fe80::1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(metrics::IsLoopback(c.IP), c.Local) << c.IP;
}

TEST(Metrics, CountsOnlyOnceEnabledAndBucketsByUpperBound) {
  // Counters() is a reference to counters shared by the whole process, so these exact counts
  // assume nothing was counted earlier in it.
  auto& c = metrics::Counters();
  metrics::MessageIn(10);
  EXPECT_EQ(c.MessagesIn.load(), 0u);  // off by default: nothing counted
  metrics::Enable();
  metrics::MessageIn(10);
  metrics::MessageOut(4);
  EXPECT_EQ(c.MessagesIn.load(), 1u);
  EXPECT_EQ(c.BytesIn.load(), 10u);
  EXPECT_EQ(c.BytesOut.load(), 4u);
  metrics::RequestTook(std::chrono::microseconds(500));  // on the first bound: its bucket
  // 3 ms lands in Latency[3], as checked below; 20 s lands in the last slot, which takes anything
  // past the final bound.
  metrics::RequestTook(std::chrono::milliseconds(3));
  metrics::RequestTook(std::chrono::seconds(20));        // above every bound
  EXPECT_EQ(c.Latency[0].load(), 1u);
  EXPECT_EQ(c.Latency[3].load(), 1u);
  EXPECT_EQ(c.Latency.back().load(), 1u);
  // Codes from 1000 up go to the slot of code minus 1000, so 1000 goes to slot 0 and 1006 to slot
  // 6; 4000 and 0 go to slots 16 and 17.
  metrics::Closed(1000);
  metrics::Closed(1006);
  metrics::Closed(4000);
  metrics::Closed(0);
  EXPECT_EQ(c.CloseCodes[0].load(), 1u);
  EXPECT_EQ(c.CloseCodes[6].load(), 1u);
  EXPECT_EQ(c.CloseCodes[16].load(), 1u);
  EXPECT_EQ(c.CloseCodes[17].load(), 1u);
  // 99 and 600 are not HTTP status codes; the test only requires that they leave the count at 404
  // untouched.
  metrics::HttpAnswered(99);
  metrics::HttpAnswered(600);
  metrics::HttpAnswered(404);
  EXPECT_EQ(c.HttpStatus[404].load(), 1u);
}

}  // namespace
}  // namespace quillon
