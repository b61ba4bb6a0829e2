// A WebSocket echo server: every text message goes back to its sender.
// Usage: echo_server [PORT]   (ends on Ctrl-C)
#include <quillon/quillon.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  const int port = argc > 1 ? std::atoi(argv[1]) : 8080;
  // Block the stop signals before the server's threads exist, so that only sigwait gets them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  quillon::TlumWSServer_HTTPAPI server;
  server.SetHost("127.0.0.1");
  server.SetPort(port);
  // Raised on a worker thread of the server's pool; writing from there is fine.
  server.OnMessage = [](quillon::TlumWSConnection* connection, const std::string& text) {
    connection->WriteData(text);
  };
  server.SetActive(true);  // raises quillon::TlumWSException when the port cannot be had
  std::printf("listening ws://127.0.0.1:%d/\n", port);
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stop, &signal);
  server.SetActive(false);
  return 0;
}
