// Process-wide counters an operator scrapes, and their Prometheus text form. Counting is off
// until Enable (quillon-server --metrics): the hooks in the server, the connections and the
// engine then cost one relaxed load each. Gauges that can be read off live state (open
// connections, queued send bytes, the Redis link) are read when the text is made, not kept.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace quillon {

class TlumWSServer_Base;
class TlumCluster;

namespace metrics {

enum TRefusal { rfAuthentication, rfHandshake, rfCount };

struct TCounters {
  std::atomic<bool> Enabled{false};
  std::atomic<std::uint64_t> MessagesIn{0}, MessagesOut{0}, BytesIn{0}, BytesOut{0};
  std::atomic<std::uint64_t> Handshakes{0};
  std::array<std::atomic<std::uint64_t>, rfCount> Refusals{};
  // Close codes 1000..1015 by offset, then every other code, then "none" (no close frame).
  std::array<std::atomic<std::uint64_t>, 18> CloseCodes{};
  std::array<std::atomic<std::uint64_t>, 600> HttpStatus{};
  static constexpr std::array<double, 14> kBuckets{0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
                                                   0.05,   0.1,   0.25,   0.5,   1,    2.5,
                                                   5,      10};
  std::array<std::atomic<std::uint64_t>, kBuckets.size() + 1> Latency{};  // last: above all
  std::atomic<std::uint64_t> LatencyNanos{0};
};

TCounters& Counters();
inline bool On() { return Counters().Enabled.load(std::memory_order_relaxed); }
void Enable();

inline void Add(std::atomic<std::uint64_t>& aCounter, std::uint64_t aValue = 1) {
  aCounter.fetch_add(aValue, std::memory_order_relaxed);
}
inline void MessageIn(std::size_t aBytes) {
  if (!On()) return;
  Add(Counters().MessagesIn);
  Add(Counters().BytesIn, aBytes);
}
inline void MessageOut(std::size_t aBytes) {
  if (!On()) return;
  Add(Counters().MessagesOut);
  Add(Counters().BytesOut, aBytes);
}
inline void Refused(TRefusal aReason) {
  if (On()) Add(Counters().Refusals[aReason]);
}
void Closed(int aCode);
void HttpAnswered(int aStatus);
void RequestTook(std::chrono::steady_clock::duration aTime);

// The Prometheus text exposition (format 0.0.4) of everything above, with the server's open
// connections and send queue and, when given, the cluster's link.
std::string Render(TlumWSServer_Base& aServer, TlumCluster* aCluster);
// True for addresses of this machine's loopback (127.0.0.0/8, ::1, IPv4-mapped 127.x).
bool IsLoopback(const std::string& aIP);

}  // namespace metrics
}  // namespace quillon
