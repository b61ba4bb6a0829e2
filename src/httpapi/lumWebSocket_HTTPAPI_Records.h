// The records that describe a plain HTTP request and its answer to the rest of the library
// (and to the application's OnHTTPRequest), apart from the HTTP Server API that fills them, so
// that the public headers can show them.
#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

#include "quillon/version.h"
#include "util/lumWebSocket_Exception.h"

namespace quillon {

using TDateTime = std::chrono::system_clock::time_point;

// The "Server" header value, the Basic realm and the log software name.
inline constexpr char lumServerName[] = QUILLON_SERVER_NAME;

// A plain HTTP request, filled once by GetHttpServerRequest. Text is UTF-8 (bytes the client
// sent that are not UTF-8 pass through unchanged); Content holds the body bytes.
struct THttpServerRequest {
  std::string Document;     // raw URL before the first "?", percent-decoded
  std::string Method;       // "GET", or the verb as sent when the API has no number for it
  std::string Headers;      // known request headers present: "Name: value" CR LF each
  std::string AcceptEncoding;
  std::string ContentType;
  std::string Content;
  std::string QueryParams;  // raw URL after the first "?", percent-decoded
  std::string Cookies;
  std::int32_t ContentLength = 0;
  std::string AuthUsername;  // Basic credentials, filled by the authentication step
  std::string AuthPassword;
  bool AuthExists = false;
  std::uint64_t ConnectionId = 0;
};

// The answer to a plain HTTP request; a fresh record is all empty. The dates are "0" (never
// set) while empty, which readers treat like a date before 1900.
struct THttpServerResponse {
  std::string ContentText;
  std::string ContentType;
  std::string CustomHeader;
  std::string AuthRealm;
  std::int32_t ResponseNo = 0;
  std::istream* ContentStream = nullptr;  // not owned
  std::optional<TDateTime> Date;
  std::optional<TDateTime> Expires;
  std::optional<TDateTime> LastModified;
  std::string CacheControl;
};

// Raised by GetHttpServerRequest for a Content-Length beyond 2^31-1. The client has already
// been answered 413 and its connection closed; the caller only has to stop handling it.
class TlumWSRequestTooLarge : public TlumWSException {
 public:
  using TlumWSException::TlumWSException;
};

}  // namespace quillon
