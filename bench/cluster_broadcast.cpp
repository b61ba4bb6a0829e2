// Cross-node broadcast against the same broadcast on one node. Two modes, in one process:
// "single": one server without a cluster, subscribers on it; "cross": two servers joined through
// the Redis given, the publisher calling Broadcast on the first and the subscribers on the
// second. Per mode and subscriber count: latency (one publish at a time, from the Broadcast
// call to the last subscriber's receipt) and throughput (a burst of publishes back to back,
// until every subscriber has every message). One JSON line each:
//   {"mode":"cross","subscribers":N,"latency_us":{"median":..,"p99":..},"burst":B,
//    "publishes_per_s":..,"deliveries_per_s":..}
//   usage: cluster_broadcast --redis redis://127.0.0.1:PORT [--subscribers 1,100]
//          [--publishes 200] [--burst 2000] [--size 64] [--threads 2] [--port 19400]
//          [--max-seconds 120]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cluster/lumCluster.h"
#include "server/lumWebSocket_Server_HTTPAPI.h"

namespace {

using Clock = std::chrono::steady_clock;

// One raw subscriber socket. `frames` is a running total over the warm-up, latency and burst
// phases of one subscriber count, and WaitFrames compares it with a cumulative target rather than
// a per-phase count.
struct Client {
  int fd = -1;
  std::string in;       // bytes not yet parsed into frames
  std::size_t frames = 0;
};

// Opens a blocking TCP socket to the loopback address and returns -1 when connect fails.
// TCP_NODELAY is set so that the small handshake request goes out at once.
int Connect(int aPort) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(aPort));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Succeeds only when the response status line begins with "HTTP/1.1 101". The key is fixed because
// the response headers are never checked beyond that status. The bench always passes false for
// aDeflate, so frames arrive uncompressed.
bool Upgrade(Client& c, int aPort, bool aDeflate) {
  std::string req = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(aPort) +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  if (aDeflate)
    req += "Sec-WebSocket-Extensions: permessage-deflate; server_no_context_takeover; "
           "client_no_context_takeover\r\n";
  req += "\r\n";
  if (::send(c.fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()))
    return false;
  char buf[4096];
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    head.append(buf, static_cast<std::size_t>(n));
  }
  // The server may send frames in the same read as the response head, so the bytes after the blank
  // line seed c.in for TakeFrames.
  c.in = head.substr(head.find("\r\n\r\n") + 4);
  return head.rfind("HTTP/1.1 101", 0) == 0;
}

// Counts whole unmasked frames in c.in and drops them.
void TakeFrames(Client& c) {
  // Frames from the server carry no mask, so a header is 2, 4 or 10 bytes. For example, a 64-byte
  // text frame has a second byte of 0x40, giving h=2 and 66 bytes consumed. A 300-byte frame has
  // 126 followed by 0x01 0x2C, giving h=4 and 304 bytes. Every complete frame is counted whatever
  // its opcode. A partial frame stays in c.in for the next call.
  std::size_t at = 0;
  for (;;) {
    if (c.in.size() - at < 2) break;
    const auto* p = reinterpret_cast<const std::uint8_t*>(c.in.data() + at);
    std::uint64_t len = p[1] & 0x7F;
    std::size_t h = 2;
    if (len == 126) {
      if (c.in.size() - at < 4) break;
      len = (std::uint64_t{p[2]} << 8) | p[3];
      h = 4;
    } else if (len == 127) {
      if (c.in.size() - at < 10) break;
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
      h = 10;
    }
    if (c.in.size() - at < h + len) break;
    at += h + len;
    ++c.frames;
  }
  c.in.erase(0, at);
}

// Takes the index q*size, truncated and clamped to the last element; an empty vector yields 0.
// With 200 samples, q=0.5 picks sorted index 100 and q=0.99 picks index 198. The vector is taken
// by value, so sorting leaves the caller's order unchanged.
double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

// Reads what arrived until every client has at least aWant frames (or the deadline).
bool WaitFrames(int aEpoll, std::vector<Client>& aClients, std::size_t aWant, Clock::time_point aDeadline) {
  // Completion is tested before waiting, so a target that is already met returns at once. The 100
  // ms epoll timeout makes the deadline get rechecked even when nothing arrives.
  std::vector<epoll_event> events(1024);
  char buf[65536];
  for (;;) {
    std::size_t complete = 0;
    for (const Client& c : aClients) complete += c.frames >= aWant ? 1 : 0;
    if (complete == aClients.size()) return true;
    if (Clock::now() >= aDeadline) return false;
    const int k = ::epoll_wait(aEpoll, events.data(), static_cast<int>(events.size()), 100);
    for (int j = 0; j < k; ++j) {
      // data.u64 holds the client's index, as registered by main.
      Client& c = aClients[events[static_cast<std::size_t>(j)].data.u64];
      ssize_t r;
      while ((r = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) c.in.append(buf, static_cast<std::size_t>(r));
      TakeFrames(c);
    }
  }
}

// Open is raised and lowered by the server's connect and disconnect events on its own threads
// while main polls it, hence the atomic.
struct TNode {
  quillon::TlumWSServer_HTTPAPI Server;
  std::unique_ptr<quillon::TlumCluster> Cluster;
  std::atomic<int> Open{0};
};

// An empty aRedis gives a node without a cluster, as in "single" mode. The lambdas capture the raw
// TNode pointer; the node lives on the heap, so that address stays fixed when the unique_ptr is
// moved to the caller.
std::unique_ptr<TNode> StartNode(int aPort, int aThreads, const std::string& aRedis, const std::string& aName) {
  auto n = std::make_unique<TNode>();
  n->Server.SetHost("127.0.0.1");
  n->Server.SetPort(aPort);
  n->Server.SetThreadPoolSize(aThreads);
  TNode* raw = n.get();
  n->Server.OnConnect = [raw](quillon::TlumWSConnection*) { ++raw->Open; };
  n->Server.OnDisconnect = [raw](quillon::TlumWSConnection*, int) { --raw->Open; };
  if (!aRedis.empty()) {
    // The address is dereferenced without a check because main has already made sure it parses.
    n->Cluster = std::make_unique<quillon::TlumCluster>(*quillon::TlumRedisAddress::Parse(aRedis), aName);
    n->Cluster->Attach(&n->Server);
  }
  n->Server.SetActive(true);
  return n;
}

// The cluster is detached before the server is deactivated, and reset then destroys both.
void StopNode(std::unique_ptr<TNode>& aNode) {
  if (aNode->Cluster) aNode->Cluster->Detach();
  aNode->Server.SetActive(false);
  aNode.reset();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> counts{1, 100};
  int publishes = 200, burst = 2000, size = 64, threads = 2, port = 19400, maxSeconds = 120;
  std::string redis;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // A missing value yields "", which atoi turns into 0.
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--subscribers") {
      counts.clear();
      const std::string list = next();
      // For "1,100", the first pass reads "1" up to the comma at index 1. The second starts at
      // index 2, finds no comma and reads "100" to the end.
      for (std::size_t b = 0; b < list.size();) {
        std::size_t e = list.find(',', b);
        counts.push_back(std::atoi(list.substr(b, e - b).c_str()));
        if (e == std::string::npos) break;
        b = e + 1;
      }
    } else if (a == "--publishes") publishes = std::atoi(next().c_str());
    else if (a == "--burst") burst = std::atoi(next().c_str());
    else if (a == "--size") size = std::atoi(next().c_str());
    else if (a == "--threads") threads = std::atoi(next().c_str());
    else if (a == "--port") port = std::atoi(next().c_str());
    else if (a == "--max-seconds") maxSeconds = std::atoi(next().c_str());
    else if (a == "--redis") redis = next();
    else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  if (!quillon::TlumRedisAddress::Parse(redis)) {
    std::fprintf(stderr, "--redis redis://HOST:PORT is required\n");
    return 2;
  }
  // The fragment is repeated until at least `size` bytes exist and then cut to exactly `size`, so
  // the payload length is exact even though the cut can fall inside a fragment.
  std::string message;
  while (static_cast<int>(message.size()) < size)
    message += "{\"seq\":" + std::to_string(message.size() * 7919 % 10007) + ",\"v\":\"abc\"}";
  message.resize(static_cast<std::size_t>(size));
  // One deadline covers both modes and every subscriber count.
  const auto deadline = Clock::now() + std::chrono::seconds(maxSeconds);

  // Each mode starts fresh nodes on the same ports, and the previous mode's nodes are stopped
  // first.
  for (const char* mode : {"single", "cross"}) {
    const bool cross = std::strcmp(mode, "cross") == 0;
    auto a = StartNode(port, threads, cross ? redis : std::string(), "bench-a");
    auto b = cross ? StartNode(port + 1, threads, redis, "bench-b") : nullptr;
    TNode& publisher = *a;
    TNode& holder = cross ? *b : *a;
    const int holderPort = cross ? port + 1 : port;
    if (cross) {
      // The publisher and the subscribers' node must both be linked to Redis before subscribers
      // connect, otherwise cross publications have no path.
      while ((!a->Cluster->Link().Connected() || !b->Cluster->Link().Connected()) && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (int n : counts) {
      std::vector<Client> clients(static_cast<std::size_t>(n));
      for (Client& c : clients) {
        c.fd = Connect(holderPort);
        if (c.fd < 0 || !Upgrade(c, holderPort, false)) {
          std::fprintf(stderr, "connection failed\n");
          return 1;
        }
      }
      // Broadcast reaches only connections the server has registered, so the bench waits until
      // OnConnect has counted all n.
      while (holder.Open.load() < n && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      const int ep = ::epoll_create1(0);
      for (std::size_t i = 0; i < clients.size(); ++i) {
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.u64 = i;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, clients[i].fd, &e);
      }
      // Warm-up: publications sent before the receiving node's subscription is in place are
      // lost (at most once), so publish until one arrives, then let the others settle.
      bool warm = false;
      // Each attempt publishes once and then allows 200 ms for every subscriber to hold at least
      // one frame.
      while (!warm && Clock::now() < deadline) {
        publisher.Server.Broadcast(message);
        warm = WaitFrames(ep, clients, 1, Clock::now() + std::chrono::milliseconds(200));
      }
      // Warm-up retries can leave some subscribers with more copies than others. The highest count
      // becomes the common baseline, and every subscriber is brought up to it before timing
      // starts.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      std::size_t have = 0;
      for (const Client& c : clients) have = std::max(have, c.frames);
      if (!warm || !WaitFrames(ep, clients, have, deadline)) {
        std::fprintf(stderr, "%s: the warm-up publication never arrived\n", mode);
        return 1;
      }
      std::vector<double> latency;
      // Only one publication is in flight at a time; `have` grows by one per publish. Hitting the
      // deadline ends the loop with fewer samples.
      for (int p = 0; p < publishes && Clock::now() < deadline; ++p) {
        const auto t0 = Clock::now();
        publisher.Server.Broadcast(message);
        if (!WaitFrames(ep, clients, ++have, deadline)) break;
        latency.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
      // The burst comes from a thread of its own, so that the subscribers read meanwhile as
      // they do on the other node.
      const auto t0 = Clock::now();
      std::thread burster([&] {
        for (int p = 0; p < burst; ++p) publisher.Server.Broadcast(message);
      });
      // The target is the baseline plus the whole burst: for example 201 + 2000 means each
      // subscriber must reach 2201 frames.
      have += static_cast<std::size_t>(burst);
      const bool all = WaitFrames(ep, clients, have, deadline);
      burster.join();
      // The time includes the join. With burst 2000, 100 subscribers and 0.5 s, the rates are 4000
      // publishes/s and 400000 deliveries/s. Rates are printed even when "complete" is false.
      const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
      std::printf(
          "{\"mode\":\"%s\",\"subscribers\":%d,\"size\":%d,\"latency_us\":{\"median\":%.1f,"
          "\"p99\":%.1f},\"burst\":%d,\"complete\":%s,\"publishes_per_s\":%.0f,"
          "\"deliveries_per_s\":%.0f}\n",
          mode, n, size, Percentile(latency, 0.5), Percentile(latency, 0.99), burst,
          all ? "true" : "false", burst / seconds, burst * static_cast<double>(n) / seconds);
      std::fflush(stdout);
      ::close(ep);
      // Closing the sockets and waiting for Open to fall to 0 means the next count's wait for Open
      // to reach n starts from zero.
      for (Client& c : clients) ::close(c.fd);
      while (holder.Open.load() > 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // b holds the subscribers in cross mode and is stopped before a.
    if (b) StopNode(b);
    StopNode(a);
  }
  return 0;
}
