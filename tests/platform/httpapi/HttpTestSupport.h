// Shared helpers of the engine tests: a server set-up on a free loopback port (session, URL
// group, request queue), raw socket clients and a little response reader.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "platform/httpapi/http.h"
#include "platform/win32/CompletionPort.h"
#include "support/LoopbackClient.h"

namespace httptest {

// Narrows the helper's port to 16 bits; Server retries with a new one when registering a prefix on
// it fails, since a port found free may be taken by the time it is claimed.
inline std::uint16_t FreePort() { return static_cast<std::uint16_t>(loopback::FreePort()); }

// Whether this machine can listen on the IPv6 loopback.
inline bool HasIpv6Loopback() {
  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  // The zero-filled sin6_port lets the kernel choose any port, so only the address is tested; the
  // socket never listens and is closed either way.
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// One session, one URL group bound to one queue; the prefix is registered on construction.
struct Server {
  HTTP_SERVER_SESSION_ID session = 0;
  HTTP_URL_GROUP_ID group = 0;
  HANDLE queue = nullptr;
  std::uint16_t port = 0;
  // Left empty when all five registration attempts fail, which is why tests assert it is non-empty
  // before using the port.
  std::string prefix;

  explicit Server(const std::string& path = "/", const char* scheme = "http",
                  const char* host = "127.0.0.1", std::uint16_t fixedPort = 0) {
    // The order matters: the URL group needs the session, and the binding needs the group and the
    // queue, so a prefix added afterwards already has a queue for its requests.
    HttpInitialize(HTTPAPI_VERSION_2, HTTP_INITIALIZE_SERVER, nullptr);
    HttpCreateServerSession(HTTPAPI_VERSION_2, &session, 0);
    HttpCreateUrlGroup(session, &group, 0);
    HttpCreateRequestQueue(HTTPAPI_VERSION_2, nullptr, nullptr, 0, &queue);
    HTTP_BINDING_INFO binding{};
    binding.Flags.Present = 1;
    binding.RequestQueueHandle = queue;
    HttpSetUrlGroupProperty(group, HttpServerBindingProperty, &binding, sizeof binding);
    // With fixedPort set, each of the five tries uses that same port; otherwise each try takes a
    // fresh free one.
    for (int attempt = 0; attempt < 5; ++attempt) {
      port = fixedPort ? fixedPort : FreePort();
      prefix = std::string(scheme) + "://" + host + ":" + std::to_string(port) + path;
      if (HttpAddUrlToUrlGroup(group, prefix.c_str(), 0, 0) == NO_ERROR) break;
      // Cleared so that running out of tries leaves prefix empty rather than naming an
      // unregistered URL.
      prefix.clear();
    }
  }
  // Undoes the constructor: group and session first, then the queue, then HttpTerminate to match
  // HttpInitialize; a test that closes the group itself sets group to 0 beforehand.
  ~Server() {
    HttpCloseUrlGroup(group);
    HttpCloseServerSession(session);
    CloseHandle(queue);
    HttpTerminate(HTTP_INITIALIZE_SERVER, nullptr);
  }
  // Applies to the whole URL group; the tests pass seconds, e.g. idle 2 ends a kept connection a
  // little after two seconds.
  void SetTimeouts(USHORT headerWait, USHORT idle, USHORT entityBody = 0, ULONG minSendRate = 0,
                   USHORT requestQueue = 0) {
    HTTP_TIMEOUT_LIMIT_INFO t{};
    t.Flags.Present = 1;
    t.HeaderWait = headerWait;
    t.IdleConnection = idle;
    t.EntityBody = entityBody;
    t.MinSendRate = minSendRate;
    t.RequestQueue = requestQueue;
    HttpSetUrlGroupProperty(group, HttpServerTimeoutsProperty, &t, sizeof t);
  }
};

// A request received into an owned buffer.
struct Received {
  // Owns the memory the record's pointers lie in, so the record is only usable while this Received
  // lives.
  std::string storage;
  HTTP_REQUEST_V2* request = nullptr;
  // The record is meaningful only when this is NO_ERROR; a request larger than the buffer gives
  // ERROR_MORE_DATA here.
  ULONG rc = 0;
};

inline Received Receive(HANDLE queue, ULONG size = 32 * 1024) {
  Received r;
  r.storage.assign(size, '\0');
  r.request = reinterpret_cast<HTTP_REQUEST_V2*>(r.storage.data());
  ULONG bytes = 0;
  // With HTTP_NULL_ID and no OVERLAPPED, this blocks until the queue hands over its next request
  // or fails.
  r.rc = HttpReceiveHttpRequest(queue, HTTP_NULL_ID, 0, r.request, size, &bytes, nullptr);
  return r;
}

// Sends a whole response with a text body (no MORE_DATA).
inline ULONG Respond(HANDLE queue, HTTP_REQUEST_ID id, USHORT status, const std::string& body,
                     ULONG flags = 0) {
  HTTP_RESPONSE_V2 response{};
  response.StatusCode = status;
  // The reason stays "OK" whatever the status; its length of 2 must match.
  response.pReason = "OK";
  response.ReasonLength = 2;
  HTTP_DATA_CHUNK chunk{};
  chunk.DataChunkType = HttpDataChunkFromMemory;
  chunk.FromMemory.pBuffer = const_cast<char*>(body.data());
  chunk.FromMemory.BufferLength = static_cast<ULONG>(body.size());
  // An empty body sends no entity chunk at all, so EntityChunkCount stays 0.
  if (!body.empty()) {
    response.EntityChunkCount = 1;
    response.pEntityChunks = &chunk;
  }
  response.Headers.KnownHeaders[HttpHeaderContentType].pRawValue = "text/plain";
  // 10 is the length of "text/plain".
  response.Headers.KnownHeaders[HttpHeaderContentType].RawValueLength = 10;
  ULONG sent = 0;
  return HttpSendHttpResponse(queue, id, flags, &response, nullptr, &sent, nullptr, 0, nullptr,
                              nullptr);
}

inline ULONG SendBody(HANDLE queue, HTTP_REQUEST_ID id, const std::string& data, ULONG flags) {
  HTTP_DATA_CHUNK chunk{};
  chunk.DataChunkType = HttpDataChunkFromMemory;
  chunk.FromMemory.pBuffer = const_cast<char*>(data.data());
  chunk.FromMemory.BufferLength = static_cast<ULONG>(data.size());
  ULONG sent = 0;
  // Empty data sends zero chunks, so SendBody(..., "", 0) or a DISCONNECT flag just ends the
  // response.
  return HttpSendResponseEntityBody(queue, id, flags, data.empty() ? 0 : 1, &chunk, &sent,
                                    nullptr, 0, nullptr, nullptr);
}

class Client {
 public:
  // `address` is an IPv4 or IPv6 literal.
  explicit Client(std::uint16_t port, const char* address = "127.0.0.1") {
    sockaddr_in6 a6{};
    if (inet_pton(AF_INET6, address, &a6.sin6_addr) == 1) {
      fd_ = socket(AF_INET6, SOCK_STREAM, 0);
      a6.sin6_family = AF_INET6;
      a6.sin6_port = htons(port);
      // A refused connect only leaves connected_ false; the socket stays open until the
      // destructor.
      connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a6), sizeof a6) == 0;
      return;
    }
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address, &a.sin_addr);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() {
    if (fd_ >= 0) close(fd_);
  }
  Client(const Client&) = delete;
  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  bool Send(const std::string& data) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE; a partial
    // write counts as failure.
    return send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  }
  void ShutdownWrite() { shutdown(fd_, SHUT_WR); }
  // Closes with a reset instead of a FIN.
  void Reset() {
    // Linger on with zero time makes close send RST and drop anything unsent.
    linger l{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(fd_);
    // Marked closed so the destructor does not close the descriptor a second time.
    fd_ = -1;
  }
  // Reads what arrives until `until` is in the data, the peer closes, or the time is up.
  std::string Read(std::chrono::milliseconds timeout = std::chrono::milliseconds(3000),
                   const std::string& until = "") {
    auto end = std::chrono::steady_clock::now() + timeout;
    // With an empty `until`, reading goes on until the time is up or the peer closes.
    while (until.empty() || buffer_.find(until) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[65536];
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      // EOF and errors alike set closed_, which WaitClosed reports.
      if (n <= 0) {
        closed_ = true;
        break;
      }
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
    std::string out;
    // Hands over everything buffered, including any bytes past `until`.
    out.swap(buffer_);
    return out;
  }
  // Reads one response with a Content-Length or chunked body (or up to close without one).
  std::string ReadResponse(std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      std::size_t headEnd = buffer_.find("\r\n\r\n");
      if (headEnd != std::string::npos) {
        // The head's length including its blank line; a Content-Length adds to it.
        std::size_t need = headEnd + 4;
        // Find lowercases the head, so any casing of the header matches; cl + 15 skips
        // "content-length:", and stoul skips the space, so "Content-Length: 5" adds 5.
        std::size_t cl = Find(buffer_.substr(0, headEnd), "content-length:");
        if (Find(buffer_.substr(0, headEnd), "transfer-encoding: chunked") != std::string::npos) {
          // Chunked: up to the last chunk (bodies in these tests never hold its bytes).
          std::size_t last = buffer_.find("\r\n0\r\n\r\n", headEnd);
          // An empty chunked body: the terminator sits right after the head, so the response ends
          // at headEnd + 2 + 7.
          if (buffer_.compare(headEnd + 4, 5, "0\r\n\r\n") == 0) last = headEnd + 2;
          if (last != std::string::npos) {
            std::string out = buffer_.substr(0, last + 7);
            buffer_.erase(0, last + 7);
            return out;
          }
        } else if (cl != std::string::npos) {
          need += std::stoul(buffer_.substr(cl + 15));
          if (buffer_.size() >= need) {
            std::string out = buffer_.substr(0, need);
            buffer_.erase(0, need);
            return out;
          }
        } else if (closed_ || buffer_.compare(9, 1, "1") == 0 || buffer_.compare(9, 3, "204") == 0) {
          std::string out = buffer_.substr(0, closed_ ? buffer_.size() : need);
          buffer_.erase(0, out.size());
          return out;
        }
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      // Out of time, or closed with the framing unfinished: whatever is buffered is returned,
      // possibly partial or empty.
      if (left.count() <= 0 || closed_) {
        std::string out;
        out.swap(buffer_);
        return out;
      }
      pollfd p{fd_, POLLIN, 0};
      // A poll that times out or fails loops back to the deadline check.
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[65536];
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = true;
        // Loops again so the close-delimited branch can return what is buffered.
        continue;
      }
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }
  // True when the server closed the connection within the time.
  bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
    // Whatever arrives meanwhile is discarded; closed_ never resets, so a later call also returns
    // true.
    Read(timeout);
    return closed_;
  }

 private:
  // The needle must already be lowercase; only the haystack is folded.
  static std::size_t Find(const std::string& haystack, const std::string& lowerNeedle) {
    std::string lower = haystack;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower.find(lowerNeedle);
  }
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string buffer_;
};

// The body of a chunked response, decoded; "!" when its framing is broken.
inline std::string Dechunk(const std::string& body) {
  std::string out;
  std::size_t at = 0;
  for (;;) {
    std::size_t eol = body.find("\r\n", at);
    if (eol == std::string::npos) return "!";
    // Chunk sizes are hex, and stoul stops at an extension such as ";x=y"; a non-hex size line
    // throws.
    std::size_t size = std::stoul(body.substr(at, eol - at), nullptr, 16);
    at = eol + 2;
    // The last chunk must be followed by exactly CRLF, with no trailers: "5\r\nhello\r\n0\r\n\r\n"
    // gives "hello".
    if (size == 0) return body.compare(at, std::string::npos, "\r\n") == 0 ? out : "!";
    if (body.size() < at + size + 2 || body.compare(at + size, 2, "\r\n") != 0) return "!";
    out.append(body, at, size);
    at += size + 2;
  }
}

inline std::string Get(const std::string& path, const std::string& extra = "") {
  // Each header in `extra` must end with CRLF; the final CRLF ends the head.
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

}  // namespace httptest
