// Uses the library through the source tree's Quillon::quillon target.
#include <quillon/quillon.h>

#include <cstdio>

int main() {
  quillon::TlumWSServer_HTTPAPI server;
  server.OnMessage = [](quillon::TlumWSConnection* c, const std::string& t) { c->WriteData(t); };
  std::printf("%s\n", QUILLON_SERVER_NAME);
  return 0;
}
