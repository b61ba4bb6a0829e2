// Compiles only while the public headers keep the platform stand-ins out of the including
// file: GLib-style TRUE and FALSE macros around them, and the platform's own names declared
// here, in the global namespace, as something else.
#define TRUE 1
#define FALSE 0

#include <quillon/bridge.h>
#include <quillon/oauth2.h>
#include <quillon/quillon.h>

#undef TRUE
#undef FALSE
#define TRUE (!FALSE)
#define FALSE (0)

#include <cstdio>
#include <string>

// Were any of these visible here, the declarations below would clash or be ambiguous.
struct OVERLAPPED { int mine; };
struct GUID { int mine; };
struct SRWLOCK { int mine; };
struct CRITICAL_SECTION { int mine; };
using HANDLE = int;
using DWORD = double;
using ULONG = char;
using BOOL = bool;
struct HTTP_REQUEST_V2 { int mine; };
static int HttpInitialize = 1;
static int CreateIoCompletionPort = 2;
static int ERROR_IO_PENDING = 3;
static int NO_ERROR = 4;
static int INFINITE = 5;
static int GetLastError() { return 6; }
#ifdef SRWLOCK_INIT
#error "SRWLOCK_INIT leaked out of the public headers"
#endif

int main() {
  // The public names are all there, in namespace quillon.
  quillon::TlumWSServer_HTTPAPI server;
  server.SetPort(0);
  server.OnMessage = [](quillon::TlumWSConnection* c, const std::string& t) { c->WriteData(t); };
  quillon::THttpServerResponse response;
  response.ResponseNo = 200;
  const bool ok = TRUE && !FALSE;
  OVERLAPPED o{HttpInitialize + CreateIoCompletionPort + ERROR_IO_PENDING + NO_ERROR + INFINITE +
               GetLastError()};
  const HANDLE h = 0;
  const DWORD d = 0.5;
  std::printf("%s %d %d %d %g %d\n", QUILLON_SERVER_NAME, ok ? 1 : 0, o.mine, h, d,
              static_cast<int>(sizeof(GUID) + sizeof(SRWLOCK) + sizeof(CRITICAL_SECTION) +
                               sizeof(HTTP_REQUEST_V2) + sizeof(ULONG) + sizeof(BOOL)));
  return 0;
}
