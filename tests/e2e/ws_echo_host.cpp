// Test-only WebSocket echo host on the request-queue host and the HTTP Server API connection,
// for the interoperability tests with real clients. Upgrade requests are echoed (text and
// binary); the text "close:<code>" makes the server close with that code. Any other request
// gets 200 "ok" for "/" and 404 otherwise. --header-wait S and --entity-body S shorten those
// time-outs (the others stay at 120 s) for the slow-client tests. Prints "ready <port>" once
// listening; ends on SIGINT/SIGTERM. Not the server component: just enough dispatch to drive a
// connection.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "connection/lumWebSocket_Classes_HTTPAPI.h"
#include "connection/lumWebSocket_Extensions.h"
#include "connection/lumWebSocket_Extensions_DeflateFrame.h"
#include "connection/lumWebSocket_Extensions_PerMessageDeflate.h"
#include "connection/lumWebSocket_RequestLines.h"
#include "httpapi/lumWebSocket_HTTPAPI_Server.h"

using namespace quillon;

namespace {

struct TOptions {
  int Port = 0;
  bool PerMessageDeflate = false;
  bool DeflateFrame = false;
  bool Asynchronous = false;
  long long MaxMessageSize = 0;  // 0: the connection's default
  int Threads = 4;
  int HeaderWait = 0;  // seconds; 0: the engine's default
  int EntityBody = 0;
};

class TEchoHost {
 public:
  // The extension set is configured once, in server mode, with the compression choices from the
  // command line; Connect passes this same set to every new connection through SetExtensions.
  explicit TEchoHost(const TOptions& aOptions) : FOptions(aOptions) {
    FExtensions.SetMode(appServer);
    FExtensions.PerMessage_Deflate().SetEnabled(aOptions.PerMessageDeflate);
    FExtensions.DeflateFrame().SetEnabled(aOptions.DeflateFrame);
  }

  // Order matters: the connection takes the context's request queue, request, IDs and completion
  // handle before DoReadHeaders reads the request, and the headers read then decide between a
  // plain HTTP answer and the WebSocket path.
  void Connect(TlumHTTPServerAPI* aServer, TlumHTTPAPIContext& aContext) {
    auto* c = new TlumWSConnectionServer_HTTPAPI();
    c->SetHTTPReqQueue(aContext.reqqueue);
    c->SetHTTPRequest(aContext.request);
    c->SetHTTPRequestId(aContext.request->RequestId);
    c->SetHTTPConnectionId(aContext.request->ConnectionId);
    c->SetHTTPLogData(aServer->LogData());
    c->Setiocompletition(aContext.iocompletition);
    c->SetAsynchronous(FOptions.Asynchronous);
    c->SetReadBufferSize(aServer->ReadBufferSize());
    c->SetValidateUTF8(true);
    if (FOptions.MaxMessageSize > 0) c->SetMaxMessageSize(FOptions.MaxMessageSize);
    c->SetExtensions(FExtensions);
    c->AddRef();  // the context's reference
    aContext.connection = c;
    c->DoReadHeaders();

    // Any request header line matching the "Upgrade: *websocket" mask marks the request as an
    // upgrade.
    bool upgrade = false;
    for (const std::string& line : c->HeadersRequest())
      if (MatchesMask(line, "Upgrade: *websocket")) upgrade = true;
    // Without an upgrade, only a request line starting "GET / HTTP/" gets 200 "ok"; "GET /x
    // HTTP/1.1" gets 404. The connection was never listed, so it is freed here directly after
    // being detached from the request.
    if (!upgrade) {
      c->SetTransport(trpHTTP);
      if (!c->HeadersRequest().empty() && c->HeadersRequest()[0].rfind("GET / HTTP/", 0) == 0)
        c->SendHTTPContent("ok", "text/plain");
      else
        c->SendHTTPStatus(404, "Not Found");
      c->DisconnectPeer();
      c->SetHTTPRequest(nullptr);
      c->Free();
      return;
    }
    // "close:1000" closes with code 1000; atoi reads the digits after the six-character prefix, so
    // "close:" with nothing after it gives 0.
    c->OnMessage = [](TlumWSConnection* aConnection, const std::string& aText) {
      if (aText.rfind("close:", 0) == 0) {
        aConnection->Close(std::atoi(aText.c_str() + 6));
        return;
      }
      aConnection->WriteData(aText);
    };
    c->OnBinary = [](TlumWSConnection* aConnection, TBytesView aData) {
      aConnection->WriteData(aData);
    };
    // Remove frees only a connection still on the list, so whichever of this handler, Disconnect
    // or a failed handshake reaches it first frees it and the later ones find nothing.
    c->OnDisconnect = [this](TlumWSConnection* aConnection, int) {
      Remove(static_cast<TlumWSConnection_HTTPAPI*>(aConnection));
    };
    {
      // Listed before ReadData so that a disconnect arriving during the handshake can already find
      // and free it.
      std::lock_guard hold(FLock);
      FList.push_back(c);
    }
    try {
      c->ReadData(true);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "handshake: %s\n", e.what());
      if (c->ClaimDisconnect()) Remove(c);
    }
    c->SetHTTPRequest(nullptr);
  }

  // Contexts holding no connection of this type, including null, are ignored; otherwise the
  // connection is marked disconnected before removal is attempted.
  void Disconnect(TlumHTTPAPIContext& aContext) {
    auto* c = dynamic_cast<TlumWSConnection_HTTPAPI*>(aContext.connection);
    if (c == nullptr) return;
    c->SetDisconnected(true);
    if (c->ClaimDisconnect()) Remove(c);
  }

  // Frees what is still listed (after the server is gone).
  void FreeAll() {
    // The list is swapped out under the lock, so Free runs without holding FLock and any later
    // Remove finds an empty list.
    std::vector<TlumWSConnection_HTTPAPI*> left;
    {
      std::lock_guard hold(FLock);
      left.swap(FList);
    }
    for (auto* c : left) c->Free();
  }

 private:
  // Whoever takes the connection off the list frees it: exactly once.
  void Remove(TlumWSConnection_HTTPAPI* aConnection) {
    bool found = false;
    {
      std::lock_guard hold(FLock);
      for (auto it = FList.begin(); it != FList.end(); ++it) {
        if (*it == aConnection) {
          FList.erase(it);
          found = true;
          break;
        }
      }
    }
    // Free runs after the lock is released.
    if (found) aConnection->Free();
  }

  TOptions FOptions;
  TlumWSExtensions FExtensions;
  std::mutex FLock;  // guards FList
  std::vector<TlumWSConnection_HTTPAPI*> FList;
};

}  // namespace

int main(int argc, char** argv) {
  TOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // value() moves i past the option's argument; when the option is last it returns "", which
    // atoi reads as 0, so a bare "--port" leaves Port at 0 and fails the usage check below.
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (arg == "--port") options.Port = std::atoi(value().c_str());
    else if (arg == "--permessage-deflate") options.PerMessageDeflate = true;
    else if (arg == "--deflate-frame") options.DeflateFrame = true;
    else if (arg == "--async") options.Asynchronous = true;
    else if (arg == "--max-message-size") options.MaxMessageSize = std::atoll(value().c_str());
    else if (arg == "--threads") options.Threads = std::atoi(value().c_str());
    else if (arg == "--header-wait") options.HeaderWait = std::atoi(value().c_str());
    else if (arg == "--entity-body") options.EntityBody = std::atoi(value().c_str());
    else {
      std::fprintf(stderr, "unknown option %s\n", arg.c_str());
      return 2;
    }
  }
  if (options.Port <= 0) {
    std::fprintf(stderr, "usage: ws_echo_host --port N [--permessage-deflate] [--deflate-frame] "
                         "[--async] [--max-message-size N] [--threads N] [--header-wait S] "
                         "[--entity-body S]\n");
    return 2;
  }

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // inherited by every thread made below

  TEchoHost host(options);
  {
    // The server lives in this scope so it is destroyed before FreeAll frees whatever connections
    // are still listed.
    TlumHTTPServerAPI server(true, options.Threads);
    server.OnConnect = [&](TlumHTTPServerAPI* s, TlumHTTPAPIContext& c) { host.Connect(s, c); };
    server.OnDisconnect = [&](TlumHTTPServerAPI*, TlumHTTPAPIContext& c) { host.Disconnect(c); };
    try {
      if (options.HeaderWait > 0 || options.EntityBody > 0) {
        // Options left at 0 become 120 seconds; "--header-wait 5" alone passes 120 for the entity
        // body and 5 for the header wait.
        auto secs = [](int v) { return static_cast<USHORT>(v > 0 ? v : 120); };
        server.SetTimeouts(secs(options.EntityBody), 120, 120, 120, secs(options.HeaderWait), 150);
      }
      server.AddUrl("http://127.0.0.1:" + std::to_string(options.Port) + "/");
    } catch (const std::exception& e) {
      std::fprintf(stderr, "AddUrl: %s\n", e.what());
      return 1;
    }
    server.Start();
    std::printf("ready %d\n", options.Port);
    std::fflush(stdout);
    int received = 0;
    // The main thread waits here until SIGINT or SIGTERM arrives; since every thread blocks both,
    // they are taken only by this sigwait.
    sigwait(&signals, &received);
  }
  host.FreeAll();
  return 0;
}
