// The OAuth2 authorization server (TlumHTTP_OAuth2_Server) a server component can host:
// its registry of client applications, the authorization page and the token endpoint.
#pragma once

#include "quillon/quillon.h"

#include "oauth2/lumHTTP_OAuth2_Server.h"
