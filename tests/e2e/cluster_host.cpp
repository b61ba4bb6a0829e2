// Test-only node of a cluster: the server component on the HTTP Server API, joined through
// Redis, whose WebSocket clients drive the library calls a demo page cannot reach. Text
// commands (fields after the verb separated by '|'):
//   guid                              -> "guid <this connection's GUID>"
//   sub <channels>                    -> joins channels, "ok"
//   bc <channel>|<protocol>|<exclude>|<include>|<text>   -> Broadcast, "ok"
//   write <guid>|<text>               -> WriteData, "write 1" or "write 0"
// Anything else is echoed. Server-sent events are on, so XHR posts reach this host too.
// Usage: cluster_host PORT redis://HOST:PORT NODE; prints "ready <port>", ends on SIGTERM.
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cluster/lumCluster.h"
#include "server/lumWebSocket_Server_HTTPAPI.h"

using namespace quillon;

namespace {

std::vector<std::string> Fields(const std::string& aText, std::size_t aCount) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (out.size() + 1 < aCount) {
    const auto bar = aText.find('|', start);
    if (bar == std::string::npos) break;
    out.push_back(aText.substr(start, bar - start));
    start = bar + 1;
  }
  out.push_back(aText.substr(start));
  out.resize(aCount);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: cluster_host PORT redis://HOST:PORT NODE\n");
    return 2;
  }
  const auto address = TlumRedisAddress::Parse(argv[2]);
  if (!address) return 2;
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  int code = 0;
  {
    TlumWSServer_HTTPAPI server;
    server.SetHost("127.0.0.1");
    server.SetPort(std::atoi(argv[1]));
    server.SetThreadPoolSize(4);
    server.FallBack().ServerSentEvents.Enabled = true;
    server.OnMessage = [&server](TlumWSConnection* c, const std::string& aText) {
      if (aText == "guid") {
        c->WriteData("guid " + c->Guid());
      } else if (aText.rfind("sub ", 0) == 0) {
        c->DoSubscribe(aText.substr(4));
        c->WriteData("ok");
      } else if (aText.rfind("bc ", 0) == 0) {
        const auto f = Fields(aText.substr(3), 5);
        server.Broadcast(f[4], f[0], f[1], f[2], f[3]);
        c->WriteData("ok");
      } else if (aText.rfind("write ", 0) == 0) {
        const auto f = Fields(aText.substr(6), 2);
        const bool done = server.WriteData(f[0], f[1]);
        c->WriteData(done ? "write 1" : "write 0");
      } else {
        c->WriteData(aText);
      }
    };
    TlumCluster cluster(*address, argv[3]);
    cluster.Attach(&server);
    try {
      server.SetActive(true);
      std::printf("ready %s\n", argv[1]);
      std::fflush(stdout);
      int received = 0;
      sigwait(&signals, &received);
      server.SetActive(false);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "cluster_host: %s\n", e.what());
      code = 1;
    }
    cluster.Detach();
  }
  return code;
}
