// Response heads. Header text from the caller is checked for CR, LF and NUL so a value can
// never start a second header or a second response.
#include "platform/httpapi/ResponseWriter.h"

#include <charconv>
#include <ctime>

#include "platform/httpapi/HttpParser.h"

namespace quillon::platform::detail {
namespace {

// A null pointer is allowed only with length zero. CR, LF and NUL anywhere in the value reject it.
bool SafeText(const char* p, std::size_t n) {
  if (n && !p) return false;
  for (std::size_t i = 0; i < n; ++i) {
    char c = p[i];
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

// Names must be non-empty. Control bytes, space, colon, DEL and every byte from 0x80 up are
// refused.
bool SafeName(const char* p, std::size_t n) {
  if (n == 0 || !p) return false;
  for (std::size_t i = 0; i < n; ++i) {
    auto c = static_cast<unsigned char>(p[i]);
    if (c <= 0x20 || c == ':' || c >= 0x7F) return false;
  }
  return true;
}

// ASCII-only case folding, and the lengths must match. For example, "content-LENGTH" equals
// "Content-Length".
bool NameIs(const char* p, std::size_t n, std::string_view name) {
  if (n != name.size()) return false;
  for (std::size_t i = 0; i < n; ++i) {
    char a = p[i], b = name[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a + 32);
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b + 32);
    if (a != b) return false;
  }
  return true;
}

// Tries every offset for a case-insensitive match. For example, "keep-alive, Close" contains
// "close".
bool ContainsToken(std::string_view v, std::string_view token) {
  for (std::size_t i = 0; i + token.size() <= v.size(); ++i) {
    if (NameIs(v.data() + i, token.size(), token)) return true;
  }
  return false;
}

void AppendNumber(std::string& out, std::uint64_t n) {
  // 24 bytes is more than the 20 digits of the largest uint64.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

}  // namespace

// Any status not listed gets the generic phrase "Error".
const char* ReasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 204: return "No Content";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 417: return "Expectation Failed";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "Error";
  }
}

// Each thread keeps its own text and rebuilds it only when the second changes. The returned view
// points into that thread's buffer, so it holds until the same thread calls again in a later
// second.
std::string_view HttpDateNow() {
  thread_local std::time_t cachedSecond = 0;
  thread_local char text[40];
  thread_local std::size_t length = 0;
  std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    length = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cachedSecond = now;
  }
  return {text, length};
}

ULONG BuildResponseHead(const HTTP_RESPONSE_V2& r, ULONG flags, const ResponseContext& ctx,
                        std::uint64_t firstChunkBytes, std::string& out, ResponsePlan& plan) {
  // Checks run before anything is appended, so a rejected record leaves `out` and the framing
  // choice untouched.
  if (r.StatusCode < 100 || r.StatusCode > 999) return ERROR_INVALID_PARAMETER;
  if (!SafeText(r.pReason, r.ReasonLength)) return ERROR_INVALID_PARAMETER;
  if (r.ResponseInfoCount != 0) return ERROR_INVALID_PARAMETER;
  const HTTP_RESPONSE_HEADERS& h = r.Headers;
  for (int i = 0; i < HttpHeaderResponseMaximum; ++i) {
    if (!SafeText(h.KnownHeaders[i].pRawValue, h.KnownHeaders[i].RawValueLength))
      return ERROR_INVALID_PARAMETER;
  }
  // A nonzero count with a null array is rejected before the loop dereferences it.
  if (h.UnknownHeaderCount && !h.pUnknownHeaders) return ERROR_INVALID_PARAMETER;
  for (USHORT i = 0; i < h.UnknownHeaderCount; ++i) {
    const HTTP_UNKNOWN_HEADER& u = h.pUnknownHeaders[i];
    if (!SafeName(u.pName, u.NameLength) || !SafeText(u.pRawValue, u.RawValueLength))
      return ERROR_INVALID_PARAMETER;
  }

  const bool moreData = flags & HTTP_SEND_RESPONSE_FLAG_MORE_DATA;
  const bool disconnect = flags & HTTP_SEND_RESPONSE_FLAG_DISCONNECT;
  // OPAQUE counts only together with status 101; with any other status the flag is ignored.
  const bool opaque = (flags & HTTP_SEND_RESPONSE_FLAG_OPAQUE) && r.StatusCode == 101;
  const int status = r.StatusCode;

  // Headers the caller set that decide the framing.
  const HTTP_KNOWN_HEADER& cl = h.KnownHeaders[HttpHeaderContentLength];
  const HTTP_KNOWN_HEADER& te = h.KnownHeaders[HttpHeaderTransferEncoding];
  bool callerLength = cl.RawValueLength > 0;
  std::uint64_t callerLengthValue = 0;
  if (callerLength) {
    // The caller's Content-Length must be all digits with nothing after them. For example, "12"
    // gives 12, while "12 " or "-1" is rejected.
    auto res = std::from_chars(cl.pRawValue, cl.pRawValue + cl.RawValueLength, callerLengthValue);
    if (res.ec != std::errc{} || res.ptr != cl.pRawValue + cl.RawValueLength)
      return ERROR_INVALID_PARAMETER;
  }
  // Any Transfer-Encoding value means the caller frames the body itself.
  bool callerChunked = te.RawValueLength > 0;
  bool callerClose = false;
  const HTTP_KNOWN_HEADER& conn = h.KnownHeaders[HttpHeaderConnection];
  bool callerConnection = conn.RawValueLength > 0;
  if (callerConnection) callerClose = ContainsToken({conn.pRawValue, conn.RawValueLength}, "close");
  // A Connection header in the unknown array counts the same as the known slot. Framing headers
  // there are refused, because the framing checks above read only the known slots.
  for (USHORT i = 0; i < h.UnknownHeaderCount; ++i) {
    const HTTP_UNKNOWN_HEADER& u = h.pUnknownHeaders[i];
    if (NameIs(u.pName, u.NameLength, "Connection")) {
      callerConnection = true;
      if (ContainsToken({u.pRawValue, u.RawValueLength}, "close")) callerClose = true;
    } else if (NameIs(u.pName, u.NameLength, "Content-Length") ||
               NameIs(u.pName, u.NameLength, "Transfer-Encoding")) {
      return ERROR_INVALID_PARAMETER;  // framing headers go in their known slots
    }
  }

  // Every answer is delimited; which way is this server's own choice: a whole answer gets
  // Content-Length; a streamed one the caller lets the engine buffer (BUFFER_DATA) is held
  // until it ends or passes the hold bound; a streamed one without a length is chunked for
  // HTTP/1.1, and close-delimited only for HTTP/1.0 or when the caller closes after it
  // anyway (an event stream).
  plan = ResponsePlan{};
  plan.final = !moreData;
  plan.callerConnection = callerConnection;
  plan.http10 = ctx.requestMinor == 0;
  // 1xx (except opaque 101), 204 and 304 never carry a body, whatever the flags.
  bool noBody = (status < 200 && !opaque) || status == 204 || status == 304;
  bool writeLength = false;
  if (opaque) {
    plan.delimit = Delimit::Opaque;
  } else if (noBody) {
    plan.delimit = Delimit::NoBody;
  } else if (!moreData) {
    // For a whole response, the length is the size of the chunks sent with it. HEAD gets no body,
    // but the length can still be announced.
    plan.delimit = ctx.headRequest ? Delimit::NoBody : Delimit::Length;
    plan.bodyLength = firstChunkBytes;
    // A HEAD answer may announce the length of the body it leaves out.
    writeLength = !(ctx.headRequest && callerLength);
    if (callerChunked) plan.delimit = ctx.headRequest ? Delimit::NoBody : Delimit::AppChunked;
  } else if (callerLength) {
    plan.delimit = ctx.headRequest ? Delimit::NoBody : Delimit::Length;
    plan.bodyLength = callerLengthValue;
  } else if (callerChunked) {
    plan.delimit = ctx.headRequest ? Delimit::NoBody : Delimit::AppChunked;
  } else if (ctx.headRequest) {
    plan.delimit = Delimit::NoBody;
  } else if (flags & HTTP_SEND_RESPONSE_FLAG_BUFFER_DATA) {
    plan.delimit = Delimit::Held;
  } else if (plan.http10 || callerClose) {
    plan.delimit = Delimit::Close;
  } else {
    plan.delimit = Delimit::Chunked;
  }
  // The connection stays open only if the client asked for it, the caller did not ask to close it,
  // and the body does not end by closing the connection.
  plan.keepAlive = ctx.clientKeepAlive && !disconnect && !callerClose &&
                   plan.delimit != Delimit::Close && plan.delimit != Delimit::Opaque;

  // The status line always says HTTP/1.1, even when the request was HTTP/1.0.
  out.append("HTTP/1.1 ");
  AppendNumber(out, static_cast<std::uint64_t>(status));
  out.push_back(' ');
  if (r.ReasonLength) {
    out.append(r.pReason, r.ReasonLength);
  } else {
    out.append(ReasonPhrase(status));
  }
  out.append("\r\n");
  for (int i = 0; i < HttpHeaderResponseMaximum; ++i) {
    const HTTP_KNOWN_HEADER& k = h.KnownHeaders[i];
    if (!k.RawValueLength) continue;
    // When the engine writes the length itself, the caller's value is dropped so only one
    // Content-Length goes out.
    if (i == HttpHeaderContentLength && writeLength) continue;  // ours replaces it
    if (i == HttpHeaderTransferEncoding && plan.delimit == Delimit::Length && writeLength)
      continue;
    out.append(KnownResponseHeaderName(i));
    out.append(": ");
    out.append(k.pRawValue, k.RawValueLength);
    out.append("\r\n");
  }
  for (USHORT i = 0; i < h.UnknownHeaderCount; ++i) {
    const HTTP_UNKNOWN_HEADER& u = h.pUnknownHeaders[i];
    out.append(u.pName, u.NameLength);
    out.append(": ");
    out.append(u.pRawValue, u.RawValueLength);
    out.append("\r\n");
  }
  // A Date header is added only when the caller did not set one.
  if (!h.KnownHeaders[HttpHeaderDate].RawValueLength) {
    out.append("Date: ");
    out.append(HttpDateNow());
    out.append("\r\n");
  }
  // A held head stops before its framing lines and the blank line; CompleteHeldHead adds them once
  // the body size is known.
  if (plan.delimit == Delimit::Held) return NO_ERROR;  // framing once the length is known
  // Also covers HEAD answers with a body-bearing status, which announce the length of the body
  // they leave out.
  if (writeLength && (plan.delimit == Delimit::Length || (ctx.headRequest && !noBody))) {
    out.append("Content-Length: ");
    AppendNumber(out, firstChunkBytes);
    out.append("\r\n");
  }
  if (plan.delimit == Delimit::Chunked) out.append("Transfer-Encoding: chunked\r\n");
  // A Connection header is added only when the caller wrote none. keep-alive is spelled out only
  // for HTTP/1.0, where it is not the default.
  if (!callerConnection && !opaque) {
    if (!plan.keepAlive) {
      out.append("Connection: close\r\n");
    } else if (ctx.requestMinor == 0) {
      out.append("Connection: keep-alive\r\n");
    }
  }
  out.append("\r\n");
  return NO_ERROR;
}

// For example, a held answer that ended at 300 bytes gets "Content-Length: 300". One still running
// past the hold bound becomes chunked for HTTP/1.1 or close-delimited for HTTP/1.0.
void CompleteHeldHead(std::string& head, ResponsePlan& plan, bool whole, std::uint64_t bodyBytes,
                      bool disconnect) {
  if (whole) {
    plan.delimit = Delimit::Length;
    plan.bodyLength = bodyBytes;
    head.append("Content-Length: ");
    AppendNumber(head, bodyBytes);
    head.append("\r\n");
  } else if (plan.http10) {
    plan.delimit = Delimit::Close;
  } else {
    plan.delimit = Delimit::Chunked;
    head.append("Transfer-Encoding: chunked\r\n");
  }
  // A close-delimited body or a disconnecting send always ends keep-alive, even if
  // BuildResponseHead allowed it.
  if (disconnect || plan.delimit == Delimit::Close) plan.keepAlive = false;
  if (!plan.callerConnection) {
    if (!plan.keepAlive) {
      head.append("Connection: close\r\n");
    } else if (plan.http10) {
      head.append("Connection: keep-alive\r\n");
    }
  }
  head.append("\r\n");
}

// The body is built first so its exact size can go into Content-Length.
std::string EngineResponse(int status, bool keepAlive) {
  std::string body = "<!DOCTYPE html><html><head><title>";
  body += ReasonPhrase(status);
  body += "</title></head><body><h2>";
  body += ReasonPhrase(status);
  body += "</h2><hr><p>HTTP Error ";
  body += std::to_string(status);
  body += "</p></body></html>";
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + ReasonPhrase(status) + "\r\n";
  out += "Content-Type: text/html; charset=us-ascii\r\nServer: Quillon-HTTPAPI/2.0\r\nDate: ";
  out += HttpDateNow();
  out += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  // Without keep-alive, Connection: close goes in before the blank line; otherwise the head just
  // ends.
  out += keepAlive ? "\r\n" : "Connection: close\r\n\r\n";
  out += body;
  return out;
}

}  // namespace quillon::platform::detail
