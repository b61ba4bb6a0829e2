// Sessions, URL groups and their properties, the prefix registry and the listening sockets
// it implies: adding the first prefix for an address and port opens a listener, removing the
// last one closes it. A wildcard prefix on a port listens on every address of that port, of
// both families where the machine has IPv6.
#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <system_error>

#include "platform/httpapi/Engine.h"
#include "platform/httpapi/W3CLog.h"

namespace quillon::platform::detail {
namespace {

// A listening socket registered with the event loop that accepts connections and starts one
// Connection for each, wrapping it in TLS when the listener was opened for an https prefix.
// Closing goes through Close, which the registry calls while reconciling; the destructor only
// closes a descriptor Close has not already closed.
class Listener final : public Pollable, public std::enable_shared_from_this<Listener> {
 public:
  Listener(int fd, IpAddress address, std::uint16_t port, bool https)
      : fd_(fd), address_(address), port_(port), https_(https) {}
  ~Listener() override {
    if (fd_ >= 0) ::close(fd_);
  }

  bool https() const { return https_; }

  // Idempotent: a second call finds fd_ at -1 and returns, so the descriptor is closed and
  // released from the event loop once.
  void Close() {
    std::lock_guard g(lock_);
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
    EventLoop::Instance().Release(this);
  }

  // The socket is added with EPOLLET, so readiness is reported only on a change; AcceptAll
  // therefore drains the backlog until accept4 fails with EAGAIN, or pending connections would
  // wait for the next arrival.
  void OnEvents(std::uint32_t) override { AcceptAll(); }
  // Accepting stopped for lack of descriptors: try again now and then.
  void OnTick(Clock::time_point) override {
    // Under edge triggering a backlog left behind by EMFILE or a similar error raises no new
    // event, so the tick is the only path that resumes accepting.
    if (starved_.load()) AcceptAll();
  }

 private:
  void AcceptAll() {
    // Cleared first so that a pass which drains the backlog ends the retries; a pass that runs out
    // of descriptors sets it again before returning.
    starved_ = false;
    for (;;) {
      sockaddr_storage remote{};
      int fd = -1;
      {
        // Held for the accept only: starting a connection takes other locks, and Close is
        // called with the registry locked.
        std::lock_guard g(lock_);
        // Close may have run between events; returning here stops an accept on a descriptor number
        // that may already be reused.
        if (fd_ < 0) return;
        socklen_t length = sizeof remote;
        fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&remote), &length,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
      }
      if (fd < 0) {
        // EINTR and a connection reset while still queued say nothing about the listener, so the
        // loop goes on to the next pending connection.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
          starved_ = true;
        // EAGAIN ends the drain here; other errors also stop this pass without marking the
        // listener starved.
        return;
      }
      // Runs outside lock_, so Close is not held up by connection setup.
      Accepted(fd, SocketAddress::From(remote));
    }
  }

  void Accepted(int fd, const SocketAddress& remote) {
    int one = 1;
    // Nagle is turned off on every accepted socket; its result is not checked.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    SocketAddress local;
    // A listener bound to one address already knows the local end. A wildcard listener asks the
    // socket, because the certificate and the Route both depend on which address the client
    // actually reached.
    if (!address_.IsAny()) {
      local = SocketAddress::Make(address_, port_);
    } else {
      sockaddr_storage storage{};
      socklen_t length = sizeof storage;
      getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
      local = SocketAddress::From(storage);
    }
    std::shared_ptr<SSL_CTX> tls;
    if (https_) {
      // The certificate is looked up for each connection by the local address and this listener's
      // port. A wildcard https listener can therefore serve some addresses and refuse others.
      tls = TlsContextFor(local.ip(), port_);
      if (!tls) {
        ::close(fd);  // no certificate bound to this address and port
        return;
      }
    }
    auto connection = std::make_shared<Connection>(fd, local, remote, https_);
    // tls is null for plain HTTP, and Open is then given a null context.
    connection->Open(tls.get());
  }

  std::mutex lock_;  // guards fd_ against Close during an accept
  // -1 once Close has run; read and written only under lock_.
  int fd_;
  // May be the any address for a wildcard listener, which sends Accepted through getsockname.
  const IpAddress address_;
  const std::uint16_t port_;
  const bool https_;
  // Atomic because OnTick reads it outside lock_.
  std::atomic<bool> starved_{false};
};

// The order of these entries in Registry::prefixes settles routing ties, since RouteRequest keeps
// the first best rank it sees.
struct Registration {
  UrlPrefix prefix;
  std::shared_ptr<UrlGroup> group;
};

using ListenKey = std::pair<IpAddress, std::uint16_t>;

// Lock order in this file is registry lock, then a session's or group's lock, then timeoutsLock.
struct Registry {
  std::shared_mutex lock;  // guards everything below
  std::unordered_map<HTTP_SERVER_SESSION_ID, std::shared_ptr<Session>> sessions;
  std::unordered_map<HTTP_URL_GROUP_ID, std::shared_ptr<UrlGroup>> groups;
  std::vector<Registration> prefixes;
  // Keyed by (address, port). A wildcard key replaces every specific key of its port, so a port
  // has either one wildcard listener or only specific ones.
  std::map<ListenKey, std::shared_ptr<Listener>> listeners;
  // Its own lock: read while a listener accepts, which must not wait for the registry.
  std::mutex timeoutsLock;
  // The strictest of the timeouts set on any session or group, or the defaults when none are set;
  // rebuilt by RecomputeConnectionTimeoutsLocked.
  TimeoutSettings connectionTimeouts;
};

Registry& Reg() {
  // Allocated once and never deleted, so no static destructor tears it down while other threads
  // still route.
  static Registry* registry = new Registry;  // outlives every thread that may route
  return *registry;
}

// A listening socket for the address and port, -1 when it cannot be had: `error` is then
// errno of bind or listen, or 0 when there was no socket at all.
// Any listens on IPv6 and IPv4 through one dual-stack socket, or IPv4 alone on a machine
// without IPv6.
int OpenListenSocket(const IpAddress& ip, std::uint16_t port, int& error) {
  SocketAddress address = SocketAddress::Make(ip, port);
  // The family of the requested address, used when no dual-stack socket is made.
  int family = ip.family == AF_INET6 ? AF_INET6 : AF_INET;
  int fd = -1;
  if (ip.IsAny()) {
    fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
      int off = 0;
      if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == 0) {
        address = SocketAddress{};
        address.v6.sin6_family = AF_INET6;
        address.v6.sin6_addr = in6addr_any;
        address.v6.sin6_port = htons(port);
      } else {
        ::close(fd);
        fd = -1;
      }
    }
  }
  if (fd < 0) fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = 0;
    return -1;
  }
  int one = 1;
  // Lets a port be bound again right after its previous listener closed, even while old
  // connections are still in TIME_WAIT. The result is ignored.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // An IPv6 literal is that address only, never its IPv4-mapped twin.
  if (ip.family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  // Backlog 4096; Linux silently limits it to somaxconn.
  if (::bind(fd, &address.any, address.length()) != 0 || ::listen(fd, 4096) != 0) {
    error = errno;
    ::close(fd);
    return -1;
  }
  return fd;
}

// Opens and closes listeners to match the registered prefixes. Exclusive lock held.
ULONG ReconcileListenersLocked(Registry& reg) {
  // Each key maps to whether its prefixes are https. HttpAddUrlToUrlGroup refuses mixed schemes on
  // one port, so every prefix behind a key agrees.
  std::map<ListenKey, bool> wanted;  // -> https
  std::map<std::uint16_t, bool> wildcardPorts;
  for (const Registration& r : reg.prefixes)
    if (ListenAddress(r.prefix).IsAny()) wildcardPorts[r.prefix.port] = true;
  for (const Registration& r : reg.prefixes) {
    IpAddress a = ListenAddress(r.prefix);
    if (wildcardPorts.count(r.prefix.port)) a = IpAddress::Any();
    wanted[{a, r.prefix.port}] = r.prefix.https;
  }
  // Stale listeners are closed before new ones open. Adding a wildcard on a port that has specific
  // listeners then frees the port before the wildcard socket binds, instead of failing with
  // EADDRINUSE.
  for (auto it = reg.listeners.begin(); it != reg.listeners.end();) {
    auto w = wanted.find(it->first);
    // A listener whose scheme changed is closed here and reopened below with the new flag.
    if (w == wanted.end() || w->second != it->second->https()) {
      it->second->Close();
      it = reg.listeners.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& [key, https] : wanted) {
    if (reg.listeners.count(key)) continue;
    int error = 0;
    int fd = OpenListenSocket(key.first, key.second, error);
    if (fd < 0) {
      // The first failure returns at once, with later keys not opened. Callers that must restore
      // the previous state reconcile again after undoing their change.
      if (error == 0) return ERROR_NO_SYSTEM_RESOURCES;
      if (error == EACCES) return ERROR_ACCESS_DENIED;
      // An address this machine does not have is not a port someone else holds.
      if (error == EADDRNOTAVAIL) return WSAEADDRNOTAVAIL;
      // Everything else, EADDRINUSE among it, is reported as the port being held elsewhere.
      return ERROR_SHARING_VIOLATION;
    }
    auto listener = std::make_shared<Listener>(fd, key.first, key.second, https);
    if (!EventLoop::Instance().Add(listener, fd, EPOLLIN | EPOLLET)) return ERROR_NO_SYSTEM_RESOURCES;
    // Recorded only after the event loop accepted it, so the map never holds a listener that
    // cannot receive events.
    reg.listeners.emplace(key, listener);
  }
  return NO_ERROR;
}

// Takes the strictest of the two: the shorter of each timeout and the higher minimum send rate.
// Example: entityBody 120 s and 60 s give 60 s; minSendRate 150 and 240 give 240.
TimeoutSettings MinTimeouts(TimeoutSettings a, const TimeoutSettings& b) {
  a.entityBody = std::min(a.entityBody, b.entityBody);
  a.drainEntityBody = std::min(a.drainEntityBody, b.drainEntityBody);
  a.requestQueue = std::min(a.requestQueue, b.requestQueue);
  a.idleConnection = std::min(a.idleConnection, b.idleConnection);
  a.headerWait = std::min(a.headerWait, b.headerWait);
  a.minSendRate = std::max(a.minSendRate, b.minSendRate);
  return a;
}

void RecomputeConnectionTimeoutsLocked(Registry& reg) {
  TimeoutSettings t;
  bool any = false;
  // The first set value is taken as is, so a default in the untouched TimeoutSettings never takes
  // part in the minimum.
  auto take = [&](const std::optional<TimeoutSettings>& s) {
    if (!s) return;
    t = any ? MinTimeouts(t, *s) : *s;
    any = true;
  };
  // Each session and group lock is taken while the registry lock is held, which keeps the
  // registry-first lock order.
  for (auto& [id, s] : reg.sessions) {
    std::lock_guard g(s->lock);
    take(s->timeouts);
  }
  for (auto& [id, grp] : reg.groups) {
    std::lock_guard g(grp->lock);
    take(grp->timeouts);
  }
  std::lock_guard g(reg.timeoutsLock);
  reg.connectionTimeouts = any ? t : TimeoutSettings{};
}

std::optional<TimeoutSettings> ParseTimeouts(const HTTP_TIMEOUT_LIMIT_INFO& info) {
  // Flags.Present clear means "not set". RouteRequest then falls back from the group to its
  // session, and recompute leaves the owner out.
  if (!info.Flags.Present) return std::nullopt;
  TimeoutSettings t;
  auto pick = [](USHORT v, std::chrono::seconds fallback) {
    // Zero keeps the default. Example: EntityBody 0 with HeaderWait 30 leaves entityBody at its
    // default and sets headerWait to 30 s.
    return v ? std::chrono::seconds(v) : fallback;
  };
  t.entityBody = pick(info.EntityBody, t.entityBody);
  t.drainEntityBody = pick(info.DrainEntityBody, t.drainEntityBody);
  t.requestQueue = pick(info.RequestQueue, t.requestQueue);
  t.idleConnection = pick(info.IdleConnection, t.idleConnection);
  t.headerWait = pick(info.HeaderWait, t.headerWait);
  if (info.MinSendRate) t.minSendRate = info.MinSendRate;
  return t;
}

// Bandwidth from a QoS record: ok=false for a value the API refuses.
bool ParseBandwidth(const HTTP_QOS_SETTING_INFO& qos, std::shared_ptr<TokenBucket>& out) {
  auto* info = static_cast<const HTTP_BANDWIDTH_LIMIT_INFO*>(qos.QosSetting);
  // The outer length was checked by the caller, but the pointed-to limit record has no length of
  // its own; only null is refused.
  if (!info) return false;
  if (!info->Flags.Present || info->MaxBandwidth == HTTP_LIMIT_INFINITE) {
    // Not present and infinite both clear the bucket. On a group this means RouteRequest uses the
    // session's bandwidth, not unlimited.
    out.reset();
    return true;
  }
  // Example: 512 bytes per second is refused, and 1024 is the lowest accepted rate.
  if (info->MaxBandwidth < HTTP_MIN_ALLOWED_BANDWIDTH_THROTTLING_RATE) return false;
  out = std::make_shared<TokenBucket>(info->MaxBandwidth);
  return true;
}

}  // namespace

// Starts with a tenth of a second's allowance: 10240 bytes per second begin with 1024 tokens.
TokenBucket::TokenBucket(ULONG bytesPerSecond)
    : rate_(bytesPerSecond), tokens_(bytesPerSecond / 10.0), last_(Clock::now()) {}

std::size_t TokenBucket::Take(std::size_t want) {
  std::lock_guard g(lock_);
  auto now = Clock::now();
  // Refills by rate times the elapsed seconds, capped at one second's worth, so a long idle spell
  // allows a burst of at most rate bytes.
  tokens_ = std::min(rate_, tokens_ + rate_ * std::chrono::duration<double>(now - last_).count());
  last_ = now;
  // Fewer than one whole token yields 0, and the caller gets nothing until more time passes.
  if (tokens_ < 1) return 0;
  // The grant is truncated to whole bytes, and any fraction stays in the bucket. Example: 100.5
  // tokens with want 1000 grant 100 and leave 0.5.
  auto n = static_cast<std::size_t>(std::min<double>(static_cast<double>(want), tokens_));
  tokens_ -= static_cast<double>(n);
  return n;
}

TimeoutSettings ConnectionTimeouts() {
  Registry& reg = Reg();
  std::lock_guard g(reg.timeoutsLock);
  return reg.connectionTimeouts;
}

std::optional<Route> RouteRequest(bool https, const IpAddress& local, std::uint16_t port,
                                  std::string_view host, std::string_view cookedPath) {
  Registry& reg = Reg();
  std::shared_ptr<UrlGroup> best;
  {
    // Shared lock: many routes may run together, while any registry change waits for them.
    std::shared_lock g(reg.lock);
    long bestRank = -1;
    for (const Registration& r : reg.prefixes) {
      long rank = MatchRank(r.prefix, https, local, port, host, cookedPath);
      // The comparison is strict, so a rank must be at least 0 to match. On equal ranks the
      // earliest registration wins.
      if (rank > bestRank) {
        bestRank = rank;
        best = r.group;
      }
    }
  }
  // Nothing matched, or the best match's group is gone.
  if (!best) return std::nullopt;
  Route route;
  route.group = best;
  std::optional<TimeoutSettings> timeouts;
  {
    // The group's settings are copied after the registry lock is released. The Route is a snapshot
    // that later property changes do not alter, and it keeps the group alive through its
    // shared_ptr.
    std::lock_guard g(best->lock);
    route.queue = best->queue;
    route.log = best->log;
    route.bandwidth = best->bandwidth;
    route.basicAuth = best->basicAuth;
    timeouts = best->timeouts;
  }
  // The session is asked only for what the group leaves unset. Group timeouts and bandwidth each
  // override the session's separately.
  if (best->session && (!timeouts || !route.bandwidth)) {
    std::lock_guard g(best->session->lock);
    if (!timeouts) timeouts = best->session->timeouts;
    if (!route.bandwidth) route.bandwidth = best->session->bandwidth;
  }
  // Neither the group nor its session set timeouts, so the defaults apply.
  route.timeouts = timeouts ? *timeouts : TimeoutSettings{};
  return route;
}

void CloseAllSessions() {
  Registry& reg = Reg();
  std::unique_lock g(reg.lock);
  reg.prefixes.clear();
  reg.groups.clear();
  reg.sessions.clear();
  // With no prefixes left nothing is wanted, so every listener is closed and no socket is opened.
  ReconcileListenersLocked(reg);
  RecomputeConnectionTimeoutsLocked(reg);
}

}  // namespace quillon::platform::detail

namespace d = quillon::platform::detail;

namespace quillon::platform {

ULONG HttpCreateServerSession(HTTPAPI_VERSION Version, PHTTP_SERVER_SESSION_ID pServerSessionId,
                              ULONG Reserved) {
  // Only major version 2 is accepted; the minor version is not checked.
  if (!pServerSessionId || Reserved != 0 || Version.HttpApiMajorVersion != 2)
    return ERROR_INVALID_PARAMETER;
  auto session = std::make_shared<d::Session>();
  session->id = d::NewId();
  d::Registry& reg = d::Reg();
  std::unique_lock g(reg.lock);
  reg.sessions.emplace(session->id, session);
  *pServerSessionId = session->id;
  return NO_ERROR;
}

ULONG HttpCloseServerSession(HTTP_SERVER_SESSION_ID ServerSessionId) {
  d::Registry& reg = d::Reg();
  std::unique_lock g(reg.lock);
  auto it = reg.sessions.find(ServerSessionId);
  if (it == reg.sessions.end()) return ERROR_INVALID_PARAMETER;
  // Held in a local so the comparisons below still have the session after its map entry is erased.
  auto session = it->second;
  reg.sessions.erase(it);
  // The session's groups, and their prefixes, go with it.
  for (auto gi = reg.groups.begin(); gi != reg.groups.end();) {
    gi = gi->second->session == session ? reg.groups.erase(gi) : std::next(gi);
  }
  // Matched through the group's session pointer, which still works for groups already erased above
  // because each Registration holds its group.
  std::erase_if(reg.prefixes, [&](const d::Registration& r) { return r.group->session == session; });
  d::ReconcileListenersLocked(reg);
  d::RecomputeConnectionTimeoutsLocked(reg);
  return NO_ERROR;
}

ULONG HttpSetServerSessionProperty(HTTP_SERVER_SESSION_ID ServerSessionId,
                                   HTTP_SERVER_PROPERTY Property, PVOID pPropertyInformation,
                                   ULONG PropertyInformationLength) {
  d::Registry& reg = d::Reg();
  std::unique_lock g(reg.lock);
  auto it = reg.sessions.find(ServerSessionId);
  // The session lookup comes before the null check, but both give ERROR_INVALID_PARAMETER.
  if (it == reg.sessions.end() || !pPropertyInformation) return ERROR_INVALID_PARAMETER;
  d::Session& s = *it->second;
  switch (Property) {
    case HttpServerQosProperty: {
      if (PropertyInformationLength < sizeof(HTTP_QOS_SETTING_INFO)) return ERROR_INVALID_PARAMETER;
      auto* qos = static_cast<HTTP_QOS_SETTING_INFO*>(pPropertyInformation);
      // Only bandwidth is supported on a session; connection limits are handled for URL groups
      // only.
      if (qos->QosType != HttpQosSettingTypeBandwidth) return ERROR_INVALID_PARAMETER;
      std::shared_ptr<d::TokenBucket> bucket;
      if (!d::ParseBandwidth(*qos, bucket)) return ERROR_INVALID_PARAMETER;
      std::lock_guard sg(s.lock);
      s.bandwidth = bucket;
      return NO_ERROR;
    }
    case HttpServerTimeoutsProperty: {
      if (PropertyInformationLength < sizeof(HTTP_TIMEOUT_LIMIT_INFO)) return ERROR_INVALID_PARAMETER;
      auto t = d::ParseTimeouts(*static_cast<HTTP_TIMEOUT_LIMIT_INFO*>(pPropertyInformation));
      {
        std::lock_guard sg(s.lock);
        s.timeouts = t;
      }
      // A session's timeouts also count toward the connection-wide minimum, not only for routes
      // that fall back to the session.
      d::RecomputeConnectionTimeoutsLocked(reg);
      return NO_ERROR;
    }
    default:
      return ERROR_INVALID_PARAMETER;
  }
}

ULONG HttpCreateUrlGroup(HTTP_SERVER_SESSION_ID ServerSessionId, PHTTP_URL_GROUP_ID pUrlGroupId,
                         ULONG Reserved) {
  if (!pUrlGroupId || Reserved != 0) return ERROR_INVALID_PARAMETER;
  d::Registry& reg = d::Reg();
  std::unique_lock g(reg.lock);
  auto it = reg.sessions.find(ServerSessionId);
  if (it == reg.sessions.end()) return ERROR_INVALID_PARAMETER;
  auto group = std::make_shared<d::UrlGroup>();
  group->id = d::NewId();
  // The group keeps its session. Closing the session removes the group and every prefix under it.
  group->session = it->second;
  reg.groups.emplace(group->id, group);
  *pUrlGroupId = group->id;
  return NO_ERROR;
}

ULONG HttpCloseUrlGroup(HTTP_URL_GROUP_ID UrlGroupId) {
  d::Registry& reg = d::Reg();
  std::unique_lock g(reg.lock);
  auto it = reg.groups.find(UrlGroupId);
  if (it == reg.groups.end()) return ERROR_INVALID_PARAMETER;
  auto group = it->second;
  reg.groups.erase(it);
  // Only this group's prefixes go; the session and its other groups stay.
  std::erase_if(reg.prefixes, [&](const d::Registration& r) { return r.group == group; });
  d::ReconcileListenersLocked(reg);
  d::RecomputeConnectionTimeoutsLocked(reg);
  return NO_ERROR;
}

ULONG HttpSetUrlGroupProperty(HTTP_URL_GROUP_ID UrlGroupId, HTTP_SERVER_PROPERTY Property,
                              PVOID pPropertyInformation, ULONG PropertyInformationLength) {
  d::Registry& reg = d::Reg();
  std::unique_lock g(reg.lock);
  auto it = reg.groups.find(UrlGroupId);
  if (it == reg.groups.end() || !pPropertyInformation) return ERROR_INVALID_PARAMETER;
  d::UrlGroup& grp = *it->second;
  switch (Property) {
    case HttpServerBindingProperty: {
      if (PropertyInformationLength < sizeof(HTTP_BINDING_INFO)) return ERROR_INVALID_PARAMETER;
      auto* info = static_cast<HTTP_BINDING_INFO*>(pPropertyInformation);
      d::KernelRef<d::RequestQueue> queue;
      // Present clear leaves queue empty, which unbinds the group. Routes to it then carry no
      // queue.
      if (info->Flags.Present) {
        queue = d::ReferenceHandleAs<d::RequestQueue>(info->RequestQueueHandle,
                                                      d::KernelObject::Type::RequestQueue);
        if (!queue) return ERROR_INVALID_PARAMETER;
      }
      std::lock_guard gg(grp.lock);
      grp.queue = queue;
      return NO_ERROR;
    }
    case HttpServerLoggingProperty: {
      if (PropertyInformationLength < sizeof(HTTP_LOGGING_INFO)) return ERROR_INVALID_PARAMETER;
      auto* info = static_cast<HTTP_LOGGING_INFO*>(pPropertyInformation);
      std::shared_ptr<quillon::platform::W3CLog> log;
      if (info->Flags.Present) {
        // Only the W3C format is built; other formats answer not supported, not invalid.
        if (info->Format != HttpLoggingTypeW3C) return ERROR_NOT_SUPPORTED;
        if (!info->DirectoryName || !info->DirectoryNameLength) return ERROR_INVALID_PARAMETER;
        if (info->RolloverType > HttpLoggingRolloverHourly) return ERROR_INVALID_PARAMETER;
        // Size rollover needs at least 1 MiB per file; the other rollover types ignore
        // RolloverSize.
        if (info->RolloverType == HttpLoggingRolloverSize &&
            info->RolloverSize < HTTP_MIN_ALLOWED_LOG_FILE_ROLLOVER_SIZE)
          return ERROR_INVALID_PARAMETER;
        quillon::platform::W3CLogConfig config = quillon::platform::W3CLogConfigFromInfo(*info);
        try {
          log = std::make_shared<quillon::platform::W3CLog>(std::move(config));
        } catch (const std::system_error&) {
          return ERROR_PATH_NOT_FOUND;
        } catch (const std::exception&) {
          return ERROR_INVALID_PARAMETER;
        }
      }
      std::lock_guard gg(grp.lock);
      grp.log = log;
      return NO_ERROR;
    }
    case HttpServerQosProperty: {
      if (PropertyInformationLength < sizeof(HTTP_QOS_SETTING_INFO)) return ERROR_INVALID_PARAMETER;
      auto* qos = static_cast<HTTP_QOS_SETTING_INFO*>(pPropertyInformation);
      if (qos->QosType == HttpQosSettingTypeBandwidth) {
        std::shared_ptr<d::TokenBucket> bucket;
        if (!d::ParseBandwidth(*qos, bucket)) return ERROR_INVALID_PARAMETER;
        std::lock_guard gg(grp.lock);
        grp.bandwidth = bucket;
        return NO_ERROR;
      }
      if (qos->QosType == HttpQosSettingTypeConnectionLimit) {
        auto* info = static_cast<HTTP_CONNECTION_LIMIT_INFO*>(qos->QosSetting);
        if (!info) return ERROR_INVALID_PARAMETER;
        std::lock_guard gg(grp.lock);
        // Present clear lifts the limit by setting it to HTTP_LIMIT_INFINITE.
        grp.maxConnections = info->Flags.Present ? info->MaxConnections : HTTP_LIMIT_INFINITE;
        return NO_ERROR;
      }
      return ERROR_INVALID_PARAMETER;
    }
    case HttpServerTimeoutsProperty: {
      if (PropertyInformationLength < sizeof(HTTP_TIMEOUT_LIMIT_INFO)) return ERROR_INVALID_PARAMETER;
      auto t = d::ParseTimeouts(*static_cast<HTTP_TIMEOUT_LIMIT_INFO*>(pPropertyInformation));
      {
        std::lock_guard gg(grp.lock);
        grp.timeouts = t;
      }
      d::RecomputeConnectionTimeoutsLocked(reg);
      return NO_ERROR;
    }
    case HttpServerAuthenticationProperty: {
      if (PropertyInformationLength < sizeof(HTTP_SERVER_AUTHENTICATION_INFO))
        return ERROR_INVALID_PARAMETER;
      auto* info = static_cast<HTTP_SERVER_AUTHENTICATION_INFO*>(pPropertyInformation);
      bool basic = info->Flags.Present && (info->AuthSchemes & HTTP_AUTH_ENABLE_BASIC);
      // Example: AuthSchemes with Basic and NTLM enables Basic and ignores NTLM. NTLM alone
      // answers ERROR_NOT_SUPPORTED. Present with AuthSchemes 0 turns Basic off.
      if (info->Flags.Present && !basic && info->AuthSchemes) return ERROR_NOT_SUPPORTED;
      std::lock_guard gg(grp.lock);
      grp.basicAuth = basic;
      return NO_ERROR;
    }
    default:
      return ERROR_INVALID_PARAMETER;
  }
}

ULONG HttpAddUrlToUrlGroup(HTTP_URL_GROUP_ID UrlGroupId, PCSTR pFullyQualifiedUrl,
                           HTTP_URL_CONTEXT /*UrlContext*/, ULONG Reserved) {
  if (!pFullyQualifiedUrl || Reserved != 0) return ERROR_INVALID_PARAMETER;
  // Parsed before the registry lock is taken, so a malformed URL never makes routing wait.
  auto prefix = d::ParseUrlPrefix(pFullyQualifiedUrl);
  if (!prefix) return ERROR_INVALID_PARAMETER;
  d::Registry& reg = d::Reg();
  std::unique_lock g(reg.lock);
  auto it = reg.groups.find(UrlGroupId);
  if (it == reg.groups.end()) return ERROR_INVALID_PARAMETER;
  for (const d::Registration& r : reg.prefixes) {
    // A canonical duplicate is refused even when another group owns it.
    if (r.prefix.canonical == prefix->canonical) return ERROR_ALREADY_EXISTS;
    // One port speaks either plain HTTP or TLS.
    if (r.prefix.port == prefix->port && r.prefix.https != prefix->https)
      return ERROR_ALREADY_EXISTS;
  }
  reg.prefixes.push_back(d::Registration{*prefix, it->second});
  // The prefix is added first so reconciling sees it. On failure it is popped and listeners are
  // reconciled again, which reopens any listener the first pass closed, such as a specific-address
  // listener dropped in favour of a wildcard that then failed to bind.
  ULONG rc = d::ReconcileListenersLocked(reg);
  if (rc != NO_ERROR) {
    reg.prefixes.pop_back();
    d::ReconcileListenersLocked(reg);
  }
  // The caller gets the first reconcile's error. The result of the restoring pass is not reported.
  return rc;
}

ULONG HttpRemoveUrlFromUrlGroup(HTTP_URL_GROUP_ID UrlGroupId, PCSTR pFullyQualifiedUrl,
                                ULONG Flags) {
  d::Registry& reg = d::Reg();
  std::unique_lock g(reg.lock);
  auto it = reg.groups.find(UrlGroupId);
  if (it == reg.groups.end()) return ERROR_INVALID_PARAMETER;
  auto group = it->second;
  std::size_t before = reg.prefixes.size();
  // With REMOVE_ALL the URL is ignored, and a group with no prefixes still succeeds.
  if (Flags & HTTP_URL_FLAG_REMOVE_ALL) {
    std::erase_if(reg.prefixes, [&](const d::Registration& r) { return r.group == group; });
  } else {
    if (!pFullyQualifiedUrl) return ERROR_INVALID_PARAMETER;
    auto prefix = d::ParseUrlPrefix(pFullyQualifiedUrl);
    if (!prefix) return ERROR_INVALID_PARAMETER;
    std::erase_if(reg.prefixes, [&](const d::Registration& r) {
      // A matching prefix owned by a different group is left alone and gives ERROR_FILE_NOT_FOUND.
      return r.group == group && r.prefix.canonical == prefix->canonical;
    });
    if (reg.prefixes.size() == before) return ERROR_FILE_NOT_FOUND;
  }
  // Timeouts are not recomputed: they depend on sessions and groups, not on prefixes.
  d::ReconcileListenersLocked(reg);
  return NO_ERROR;
}

}  // namespace quillon::platform
