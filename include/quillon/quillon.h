// Quillon: a WebSocket and HTTP server library. This is the header a program includes for the
// server component: TlumWSServer_HTTPAPI (options, events, activation, broadcast, channels),
// the connection it hands to every event (TlumWSConnection), the plain-HTTP records of
// OnHTTPRequest, the compression extensions and the JSON classes. docs/API.md describes them.
//
// The platform stand-ins the library is written against (the HTTP Server API, Win32 types,
// completion ports, locks) stay inside the library: this header reaches them only through
// forward declarations, so none of their names enters the including file's namespaces.
#pragma once

#include "quillon/version.h"

#include "connection/lumWebSocket_Extensions_DeflateFrame.h"
#include "connection/lumWebSocket_Extensions_PerMessageDeflate.h"
#include "server/lumWebSocket_Server_HTTPAPI.h"
#include "util/lumJSON.h"
#include "util/lumMainThread.h"
