/*
 * Keeps one process-wide set of atomic counters and renders them with live gauges as Prometheus
 * text. Closed, HttpAnswered and RequestTook each return at once unless Enable was called, and
 * then place their value in the right slot. Render reads every counter with a relaxed load, so one
 * scrape may mix values from slightly different moments. It also walks the server's connections
 * for the open gauge, reads the engine's send queue and, when a cluster is given, reads the
 * cluster and link counters.
 */
#include "cluster/lumMetrics.h"

#include <cstdio>
#include <map>

#include "cluster/lumCluster.h"
#include "platform/httpapi/Engine.h"
#include "server/lumWebSocket_Server_Base.h"

namespace quillon::metrics {

// A function-local static, created on first use and shared by every thread.
TCounters& Counters() {
  static TCounters counters;
  return counters;
}

void Enable() { Counters().Enabled.store(true, std::memory_order_relaxed); }

// Slots 0 to 15 hold codes 1000 to 1015 by offset, so 1006 lands in slot 6. Code 0 goes to slot
// 17, shown as "none", and any other code goes to slot 16, shown as "other".
void Closed(int aCode) {
  if (!On()) return;
  auto& codes = Counters().CloseCodes;
  if (aCode >= 1000 && aCode <= 1015) Add(codes[static_cast<std::size_t>(aCode - 1000)]);
  else if (aCode == 0) Add(codes[17]);
  else Add(codes[16]);
}

// The status itself is the index, so slots 0 to 99 are never used. A status outside 100 to 599 is
// ignored.
void HttpAnswered(int aStatus) {
  if (On() && aStatus >= 100 && aStatus < 600) Add(Counters().HttpStatus[static_cast<std::size_t>(aStatus)]);
}

// Picks the first bucket whose bound is at least the duration. For example, 0.003 s passes 0.0005,
// 0.001 and 0.0025 and lands at index 3, the 0.005 bucket. Anything over 10 s lands in the extra
// last slot.
void RequestTook(std::chrono::steady_clock::duration aTime) {
  if (!On()) return;
  const double seconds = std::chrono::duration<double>(aTime).count();
  std::size_t i = 0;
  while (i < TCounters::kBuckets.size() && seconds > TCounters::kBuckets[i]) ++i;
  Add(Counters().Latency[i]);
  Add(Counters().LatencyNanos,
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(aTime).count()));
}

bool IsLoopback(const std::string& aIP) {
  return aIP.rfind("127.", 0) == 0 || aIP == "::1" || aIP.rfind("::ffff:127.", 0) == 0;
}

namespace {

// Gives the label for the transport. Any transport not listed here shares the "other" label.
const char* TransportName(TwsTransport aTransport) {
  switch (aTransport) {
    case trpRFC6455: return "websocket";
    case trpHixie76: return "websocket_hixie76";
    case trpFlash: return "flash";
    case trpSSE: return "sse";
    case trpTCP: return "tcp";
    case trpHTTP: return "http";
    default: return "other";
  }
}

class TWriter {
 public:
  // Writes the HELP and TYPE lines that open each metric family. Samples of that family must
  // follow directly.
  void Family(const char* aName, const char* aType, const char* aHelp) {
    FText += "# HELP ";
    FText += aName;
    FText += ' ';
    FText += aHelp;
    FText += "\n# TYPE ";
    FText += aName;
    FText += ' ';
    FText += aType;
    FText += '\n';
  }
  void Sample(const std::string& aName, double aValue) {
    char number[64];
    // %.17g prints enough digits for a double to read back exactly.
    std::snprintf(number, sizeof number, "%.17g", aValue);
    FText += aName;
    FText += ' ';
    FText += number;
    FText += '\n';
  }
  void Sample(const std::string& aName, std::uint64_t aValue) {
    FText += aName;
    FText += ' ';
    FText += std::to_string(aValue);
    FText += '\n';
  }
  std::string& Text() { return FText; }

 private:
  std::string FText;
};

std::uint64_t Get(const std::atomic<std::uint64_t>& a) { return a.load(std::memory_order_relaxed); }

}  // namespace

std::string Render(TlumWSServer_Base& aServer, TlumCluster* aCluster) {
  TCounters& c = Counters();
  TWriter w;

  // Seeding websocket and sse makes those two series appear with 0 even when none are open. Other
  // transports appear only while some connection uses them.
  std::map<std::string, std::uint64_t> open{{"websocket", 0}, {"sse", 0}};
  aServer.ForEachConnection([&](TlumWSServer_Base::TConnection* x) {
    if (x->Enabled() && !x->Disconnected()) ++open[TransportName(x->Transport())];
  });
  w.Family("quillon_connections", "gauge", "Open connections carrying messages, by transport.");
  for (const auto& [transport, count] : open)
    w.Sample("quillon_connections{transport=\"" + transport + "\"}", count);

  w.Family("quillon_messages_received_total", "counter", "WebSocket and fall-back messages received.");
  w.Sample("quillon_messages_received_total", Get(c.MessagesIn));
  w.Family("quillon_messages_sent_total", "counter", "Messages sent to clients.");
  w.Sample("quillon_messages_sent_total", Get(c.MessagesOut));
  w.Family("quillon_received_bytes_total", "counter", "Payload bytes of the messages received.");
  w.Sample("quillon_received_bytes_total", Get(c.BytesIn));
  w.Family("quillon_sent_bytes_total", "counter", "Payload bytes of the messages sent.");
  w.Sample("quillon_sent_bytes_total", Get(c.BytesOut));

  w.Family("quillon_handshakes_total", "counter", "WebSocket upgrades accepted.");
  w.Sample("quillon_handshakes_total", Get(c.Handshakes));
  w.Family("quillon_handshake_refusals_total", "counter", "WebSocket upgrades refused, by reason.");
  w.Sample("quillon_handshake_refusals_total{reason=\"authentication\"}", Get(c.Refusals[rfAuthentication]));
  w.Sample("quillon_handshake_refusals_total{reason=\"handshake\"}", Get(c.Refusals[rfHandshake]));

  w.Family("quillon_close_codes_total", "counter", "Connections ended, by close code.");
  for (std::size_t i = 0; i < c.CloseCodes.size(); ++i) {
    const std::uint64_t n = Get(c.CloseCodes[i]);
    if (n == 0) continue;
    // Counters still at zero are left out, so only close codes actually seen are exported.
    const std::string code = i <= 15 ? std::to_string(1000 + i) : i == 16 ? "other" : "none";
    w.Sample("quillon_close_codes_total{code=\"" + code + "\"}", n);
  }

  w.Family("quillon_send_queue_bytes", "gauge", "Bytes written to clients and not yet taken by them.");
  w.Sample("quillon_send_queue_bytes", static_cast<std::uint64_t>(platform::detail::QueuedSendBytes()));

  w.Family("quillon_http_responses_total", "counter", "HTTP answers sent, by status.");
  for (std::size_t s = 100; s < c.HttpStatus.size(); ++s) {
    const std::uint64_t n = Get(c.HttpStatus[s]);
    if (n != 0) w.Sample("quillon_http_responses_total{status=\"" + std::to_string(s) + "\"}", n);
  }

  w.Family("quillon_http_request_duration_seconds", "histogram",
           "Time from a plain HTTP request's dispatch to the end of its answer.");
  // Prometheus buckets are cumulative, so each "le" line adds its slot to the running total.
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < TCounters::kBuckets.size(); ++i) {
    cumulative += Get(c.Latency[i]);
    char le[32];
    std::snprintf(le, sizeof le, "%g", TCounters::kBuckets[i]);
    w.Sample(std::string("quillon_http_request_duration_seconds_bucket{le=\"") + le + "\"}", cumulative);
  }
  // The overflow slot joins only the +Inf bucket, whose total equals the count of all requests
  // timed.
  cumulative += Get(c.Latency.back());
  w.Sample("quillon_http_request_duration_seconds_bucket{le=\"+Inf\"}", cumulative);
  // The sum is kept in whole nanoseconds and turned into seconds only here.
  w.Sample("quillon_http_request_duration_seconds_sum", static_cast<double>(Get(c.LatencyNanos)) / 1e9);
  w.Sample("quillon_http_request_duration_seconds_count", cumulative);

  // Cluster families are written only when a cluster is given, so a single node's output has no
  // cluster series.
  if (aCluster != nullptr) {
    w.Family("quillon_cluster_published_total", "counter", "Messages this node published to the others.");
    w.Sample("quillon_cluster_published_total", aCluster->PublishedCount());
    w.Family("quillon_cluster_received_total", "counter", "Messages received from the other nodes.");
    w.Sample("quillon_cluster_received_total", aCluster->ReceivedCount());
    w.Family("quillon_cluster_redis_up", "gauge", "1 while the link to Redis is up.");
    w.Sample("quillon_cluster_redis_up", static_cast<std::uint64_t>(aCluster->Link().Connected() ? 1 : 0));
    w.Family("quillon_cluster_redis_reconnects_total", "counter", "Links to Redis made again after a loss.");
    w.Sample("quillon_cluster_redis_reconnects_total", aCluster->Link().Reconnects());
    w.Family("quillon_cluster_dropped_total", "counter",
             "Commands and publications dropped while the link was down or full.");
    w.Sample("quillon_cluster_dropped_total", aCluster->Link().Dropped());
  }
  return std::move(w.Text());
}

}  // namespace quillon::metrics
