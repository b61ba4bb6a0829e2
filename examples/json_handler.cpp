// Plain HTTP answered with JSON: GET or POST /api/echo describes the request it got
// ({"method":..., "path":..., "query":..., "body_bytes":..., "server":...}); every other
// plain request is answered 404. Usage: json_handler [PORT]   (ends on Ctrl-C)
#include <quillon/quillon.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  const int port = argc > 1 ? std::atoi(argv[1]) : 8080;
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  quillon::TlumWSServer_HTTPAPI server;
  server.SetHost("127.0.0.1");
  server.SetPort(port);
  // Raised on a worker thread for every request that is not a WebSocket upgrade or one of
  // the built-in documents; the server sends the response record when the handler returns.
  server.OnHTTPRequest = [](quillon::TlumWSConnection_HTTPAPI* /*connection*/,
                            const quillon::THttpServerRequest& request,
                            quillon::THttpServerResponse& response) {
    if (request.Document != "/api/echo") {
      response.ResponseNo = 404;
      return;
    }
    quillon::TlumOwned<quillon::TlumJSON> doc(new quillon::TlumJSON(nullptr));
    doc->SetEscapeStrings(true);  // the path and query are the client's text
    doc->AddPair("method", request.Method);
    doc->AddPair("path", request.Document);
    doc->AddPair("query", request.QueryParams);
    doc->AddPair("body_bytes", static_cast<std::int64_t>(request.Content.size()));
    doc->AddPair("server", QUILLON_SERVER_NAME);
    response.ResponseNo = 200;
    response.ContentType = "application/json";
    response.ContentText = doc->Text();
  };
  server.SetActive(true);
  std::printf("listening http://127.0.0.1:%d/\n", port);
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stop, &signal);
  server.SetActive(false);
  return 0;
}
