/*
 * Runs one node's Redis link on a thread of its own: Start spawns Run, which loops through
 * Connect, Pump rounds and then Disconnect with a back-off wait, until Stop. Other threads touch
 * only the command queue and the wanted-channel set, under FLock, and wake the thread through an
 * eventfd. The hiredis contexts, the in-flight callbacks and the subscribed set belong to the link
 * thread alone. Command replies are matched to callbacks in the order the commands were sent, and
 * the subscriber context carries only SUBSCRIBE/UNSUBSCRIBE and the messages pushed to it.
 */
#include "cluster/lumCluster_Redis.h"

#include <hiredis/hiredis.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <charconv>
#include <memory>

namespace quillon {

namespace {

// Reconnect delays double from 100 ms up to a 5 s cap: 100, 200, 400, 800, 1600, 3200, then 5000
// on every later failure.
constexpr auto kFirstBackOff = std::chrono::milliseconds(100);
constexpr auto kMaxBackOff = std::chrono::milliseconds(5000);
// Used both for connecting and for every blocking read and write on a context, so a stalled server
// cannot hang the link thread for more than two seconds per call.
constexpr timeval kIOTimeout{2, 0};

// A null reply gives rkNone. For arrays only the element count is kept, in Integer, because
// callers never need the elements.
TlumRedisReply Copy(const redisReply* aReply) {
  TlumRedisReply r;
  if (aReply == nullptr) return r;
  switch (aReply->type) {
    case REDIS_REPLY_STRING:
      r.Kind = TlumRedisReply::rkString;
      r.Text.assign(aReply->str, aReply->len);
      break;
    case REDIS_REPLY_STATUS:
      r.Kind = TlumRedisReply::rkStatus;
      r.Text.assign(aReply->str, aReply->len);
      break;
    case REDIS_REPLY_ERROR:
      r.Kind = TlumRedisReply::rkError;
      r.Text.assign(aReply->str, aReply->len);
      break;
    case REDIS_REPLY_INTEGER:
      r.Kind = TlumRedisReply::rkInteger;
      r.Integer = aReply->integer;
      break;
    case REDIS_REPLY_NIL:
      r.Kind = TlumRedisReply::rkNil;
      break;
    default:
      r.Kind = TlumRedisReply::rkArray;
      r.Integer = static_cast<long long>(aReply->elements);
      break;
  }
  return r;
}

// Estimates a command's size for the queue bound as each argument plus 16 bytes of overhead. For
// example, {"PUBLISH","ch","x"} counts 23 + 18 + 17 = 58.
std::size_t SizeOf(const TlumRedisLink::TArgs& aArgs) {
  std::size_t n = 0;
  for (const auto& a : aArgs) n += a.size() + 16;
  return n;
}

// Passes explicit lengths so arguments may hold NUL bytes. The command is only buffered in the
// context, and Flush sends it.
bool Append(redisContext* aContext, const TlumRedisLink::TArgs& aArgs) {
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  argv.reserve(aArgs.size());
  lens.reserve(aArgs.size());
  for (const auto& a : aArgs) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  return redisAppendCommandArgv(aContext, static_cast<int>(argv.size()), argv.data(), lens.data()) ==
         REDIS_OK;
}

// Loops until hiredis reports the output buffer empty. Each write can block up to the I/O timeout,
// and any error ends the round.
bool Flush(redisContext* aContext) {
  int done = 0;
  while (!done) {
    if (redisBufferWrite(aContext, &done) != REDIS_OK) return false;
  }
  return true;
}

}  // namespace

std::optional<TlumRedisAddress> TlumRedisAddress::Parse(std::string_view aURL) {
  constexpr std::string_view scheme = "redis://";
  if (aURL.substr(0, scheme.size()) != scheme) return std::nullopt;
  std::string_view rest = aURL.substr(scheme.size());
  TlumRedisAddress a;
  std::string_view db;
  if (const auto slash = rest.find('/'); slash != std::string_view::npos) {
    db = rest.substr(slash + 1);
    rest = rest.substr(0, slash);
  }
  std::string_view port;
  // A bracketed IPv6 host such as "[::1]:6380" yields Host "::1" and port "6380". After ']' only
  // nothing or ":PORT" may follow.
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    a.Host = std::string(rest.substr(1, close - 1));
    rest = rest.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else {
    // Without brackets the last ':' splits host from port, so "localhost" keeps the default 6379
    // and "localhost:7000" gives 7000.
    const auto colon = rest.rfind(':');
    a.Host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) port = rest.substr(colon + 1);
  }
  // An '@' or a space in the host fails the whole address, so a URL carrying credentials is
  // refused rather than misread as a host.
  if (a.Host.empty() || a.Host.find_first_of("@ ") != std::string::npos) return std::nullopt;
  auto number = [](std::string_view t, int& v, int lo, int hi) {
    const auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    return ec == std::errc() && p == t.data() + t.size() && !t.empty() && v >= lo && v <= hi;
  };
  // A trailing ':' with no digits, as in "host:", must still pass the number check, so it fails
  // instead of silently using the default port.
  if (!port.empty() || (rest.size() && rest.back() == ':'))
    if (!number(port, a.Port, 1, 65535)) return std::nullopt;
  // The database must be a whole number from 0 to 1048576. An empty part after '/' leaves DB at 0.
  if (!db.empty() && !number(db, a.DB, 0, 1 << 20)) return std::nullopt;
  return a;
}

// If eventfd fails, FWakeFd stays negative. Wake then does nothing, and the thread notices new
// work only at the next 250 ms poll timeout.
TlumRedisLink::TlumRedisLink(TlumRedisAddress aAddress) : FAddress(std::move(aAddress)) {
  FWakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

TlumRedisLink::~TlumRedisLink() {
  Stop();
  if (FWakeFd >= 0) close(FWakeFd);
}

// A second Start while the thread runs does nothing.
void TlumRedisLink::Start() {
  if (FThread.joinable()) return;
  FStop = false;
  FThread = std::thread([this] { Run(); });
}

void TlumRedisLink::Stop() {
  {
    std::lock_guard hold(FLock);
    FStop = true;
  }
  FBackOff.notify_all();
  // The eventfd write interrupts a poll in progress, so a connected link stops within one round
  // instead of waiting out the timeout.
  Wake();
  if (FThread.joinable()) FThread.join();
}

void TlumRedisLink::Wake() {
  const std::uint64_t one = 1;
  if (FWakeFd >= 0) [[maybe_unused]] auto n = write(FWakeFd, &one, sizeof one);
}

void TlumRedisLink::Log(const std::string& aText) {
  if (OnLog) OnLog(aText);
}

// Queues only while connected and under kMaxQueuedBytes. Otherwise the command counts as dropped
// and aDone runs at once on the calling thread with an rkNone reply.
void TlumRedisLink::Send(TArgs aArgs, TDone aDone) {
  bool accepted = false;
  if (Connected()) {
    const std::size_t size = SizeOf(aArgs);
    std::lock_guard hold(FLock);
    if (!FStop && FQueuedBytes + size <= kMaxQueuedBytes) {
      FQueuedBytes += size;
      FQueue.push_back({std::move(aArgs), std::move(aDone)});
      accepted = true;
    }
  }
  if (!accepted) {
    FDropped.fetch_add(1, std::memory_order_relaxed);
    if (aDone) aDone(TlumRedisReply{});
    return;
  }
  // Wakes the link thread so the command is written in the next round rather than after the poll
  // timeout.
  Wake();
}

TlumRedisReply TlumRedisLink::Call(TArgs aArgs, std::chrono::milliseconds aTimeout) {
  // On the link thread the callback could only run after this call returned, so waiting would
  // always time out. The command is queued and no reply is returned.
  if (OnLinkThread()) {
    Send(std::move(aArgs));
    return {};
  }
  struct TState {
    std::mutex M;
    std::condition_variable CV;
    bool Done = false;
    TlumRedisReply Reply;
  };
  // The state is shared with the callback so that a reply arriving after the timeout still writes
  // into live memory once this frame is gone.
  auto state = std::make_shared<TState>();
  Send(std::move(aArgs), [state](const TlumRedisReply& r) {
    {
      std::lock_guard hold(state->M);
      state->Reply = r;
      state->Done = true;
    }
    state->CV.notify_all();
  });
  std::unique_lock wait(state->M);
  state->CV.wait_for(wait, aTimeout, [&] { return state->Done; });
  return state->Done ? state->Reply : TlumRedisReply{};
}

void TlumRedisLink::Subscribe(const std::string& aChannel) {
  {
    std::lock_guard hold(FLock);
    // Only the wanted set changes here. Pump turns the difference into SUBSCRIBE/UNSUBSCRIBE on
    // its next round, and after a reconnect it resubscribes the whole set.
    FWanted.insert(aChannel);
  }
  Wake();
}

void TlumRedisLink::UnSubscribe(const std::string& aChannel) {
  {
    std::lock_guard hold(FLock);
    FWanted.erase(aChannel);
  }
  Wake();
}

// Returns early when Stop sets FStop and notifies, so stopping does not wait out a back-off of up
// to 5 s.
void TlumRedisLink::WaitBackOff(std::chrono::milliseconds aDelay) {
  std::unique_lock wait(FLock);
  FBackOff.wait_for(wait, aDelay, [&] { return FStop.load(); });
}

// Opens the command context first and the subscriber context only if that worked. If either fails,
// or SELECT is refused, both are freed and FLastError keeps the reason for Run's log line.
bool TlumRedisLink::Connect() {
  auto open = [&](std::string& aError) -> redisContext* {
    redisContext* c = redisConnectWithTimeout(FAddress.Host.c_str(), FAddress.Port, kIOTimeout);
    if (c == nullptr) {
      aError = "out of memory";
      return nullptr;
    }
    if (c->err != 0) {
      aError = c->errstr;
      redisFree(c);
      return nullptr;
    }
    redisSetTimeout(c, kIOTimeout);
    return c;
  };
  std::string error;
  FCommands = open(error);
  if (FCommands != nullptr) FSubscriber = open(error);
  // SELECT goes only to the command context, because Redis Pub/Sub channels are not scoped by
  // database.
  if (FCommands != nullptr && FSubscriber != nullptr && FAddress.DB != 0) {
    auto* r = static_cast<redisReply*>(redisCommand(FCommands, "SELECT %d", FAddress.DB));
    if (r == nullptr || r->type == REDIS_REPLY_ERROR) {
      error = r != nullptr ? std::string(r->str, r->len) : std::string(FCommands->errstr);
      redisFree(FSubscriber);
      FSubscriber = nullptr;
    }
    if (r != nullptr) freeReplyObject(r);
  }
  if (FCommands == nullptr || FSubscriber == nullptr) {
    if (FCommands != nullptr) redisFree(FCommands);
    FCommands = nullptr;
    FLastError = error;
    return false;
  }
  // Clearing FSubscribed makes the next Pump send SUBSCRIBE for every wanted channel on the new
  // subscriber context.
  FSubscribed.clear();
  FConnected.store(true, std::memory_order_release);
  // The first successful connect is not counted. Only later ones add to the reconnect metric.
  if (FEverConnected) FReconnects.fetch_add(1, std::memory_order_relaxed);
  FEverConnected = true;
  return true;
}

// Marks the link down first, so Send refuses new commands while the queue is being emptied. Queued
// and in-flight callbacks then get rkNone outside FLock.
void TlumRedisLink::Disconnect(const std::string& aWhy) {
  FConnected.store(false, std::memory_order_release);
  if (FCommands != nullptr) redisFree(FCommands);
  if (FSubscriber != nullptr) redisFree(FSubscriber);
  FCommands = FSubscriber = nullptr;
  FSubscribed.clear();
  std::deque<TCommand> queued;
  {
    std::lock_guard hold(FLock);
    queued.swap(FQueue);
    FQueuedBytes = 0;
  }
  std::deque<TDone> inFlight;
  inFlight.swap(FInFlight);
  const TlumRedisReply none;
  for (auto& d : inFlight)
    if (d) d(none);
  // Only commands that were never written count as dropped. The in-flight ones already reached the
  // socket, and their fate is unknown.
  for (auto& c : queued) {
    FDropped.fetch_add(1, std::memory_order_relaxed);
    if (c.Done) c.Done(none);
  }
  Log("cluster: lost the link to redis://" + FAddress.Host + ":" + std::to_string(FAddress.Port) +
      " (" + aWhy + "); local delivery goes on, reconnecting");
}

// Reads what the socket holds, then drains every complete reply. A null reply means the rest is
// still partial and waits for the next poll.
bool TlumRedisLink::ReadReplies(redisContext* aContext, bool aSubscriber) {
  if (redisBufferRead(aContext) != REDIS_OK) return false;
  for (;;) {
    void* raw = nullptr;
    if (redisReaderGetReply(aContext->reader, &raw) != REDIS_OK) return false;
    if (raw == nullptr) return true;
    std::unique_ptr<redisReply, void (*)(void*)> reply(static_cast<redisReply*>(raw), freeReplyObject);
    // On the subscriber context, only three-element "message" pushes reach OnMessage. Subscribe
    // and unsubscribe confirmations are skipped.
    if (aSubscriber) {
      const redisReply* r = reply.get();
      if (r->type == REDIS_REPLY_ARRAY && r->elements == 3 && r->element[0]->type == REDIS_REPLY_STRING &&
          std::string_view(r->element[0]->str, r->element[0]->len) == "message" && OnMessage) {
        OnMessage(std::string(r->element[1]->str, r->element[1]->len),
                  std::string(r->element[2]->str, r->element[2]->len));
      }
      continue;
    }
    // Redis answers commands in order, so the oldest in-flight callback belongs to this reply.
    if (FInFlight.empty()) continue;
    TDone done = std::move(FInFlight.front());
    FInFlight.pop_front();
    if (done) done(Copy(reply.get()));
  }
}

// Each round takes the whole queue under the lock, writes it outside the lock, and records the
// callbacks in FInFlight in the same order the commands were appended.
bool TlumRedisLink::Pump() {
  std::deque<TCommand> work;
  std::set<std::string> wanted;
  {
    std::lock_guard hold(FLock);
    work.swap(FQueue);
    FQueuedBytes = 0;
    wanted = FWanted;
  }
  for (auto& c : work) {
    if (!Append(FCommands, c.Args)) return false;
    FInFlight.push_back(std::move(c.Done));
  }
  // Diffs the wanted set against what the subscriber context holds. With wanted {a,b} and
  // subscribed {b,c}, this sends SUBSCRIBE a and UNSUBSCRIBE c, and sends nothing when the sets
  // match.
  TArgs add{"SUBSCRIBE"}, drop{"UNSUBSCRIBE"};
  for (const auto& ch : wanted)
    if (FSubscribed.count(ch) == 0) add.push_back(ch);
  for (const auto& ch : FSubscribed)
    if (wanted.count(ch) == 0) drop.push_back(ch);
  if (add.size() > 1 && !Append(FSubscriber, add)) return false;
  if (drop.size() > 1 && !Append(FSubscriber, drop)) return false;
  // The new set is recorded before Redis confirms it. A failure here ends the round, and a
  // reconnect clears it anyway.
  FSubscribed = std::move(wanted);
  if (!Flush(FCommands) || !Flush(FSubscriber)) return false;

  pollfd fds[3] = {{FCommands->fd, POLLIN, 0}, {FSubscriber->fd, POLLIN, 0}, {FWakeFd, POLLIN, 0}};
  // The 250 ms timeout keeps rounds turning while idle, so Run can fire OnTick about once a
  // second.
  const int n = poll(fds, 3, 250);
  // An interrupted poll is not a link failure, so the round simply repeats.
  if (n < 0) return errno == EINTR;
  // Draining the eventfd counter keeps the next poll from returning at once for a wake that has
  // already been served.
  if (fds[2].revents & POLLIN) {
    std::uint64_t count = 0;
    [[maybe_unused]] auto r = read(FWakeFd, &count, sizeof count);
  }
  if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) && !ReadReplies(FCommands, false)) return false;
  if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) && !ReadReplies(FSubscriber, true)) return false;
  return true;
}

void TlumRedisLink::Run() {
  auto delay = kFirstBackOff;
  // Logs only the first failed connect of an outage. Later failures stay silent until a connect
  // succeeds.
  bool quiet = false;  // the current outage was already logged
  while (!FStop.load()) {
    if (!Connect()) {
      if (!quiet) {
        Log("cluster: cannot reach redis://" + FAddress.Host + ":" + std::to_string(FAddress.Port) +
            " (" + FLastError + "); retrying with back-off");
        quiet = true;
      }
      WaitBackOff(delay);
      delay = std::min(delay * 2, kMaxBackOff);
      continue;
    }
    // A successful connect resets the back-off, so the first retry after a lost link waits 100 ms.
    delay = kFirstBackOff;
    quiet = false;
    Log("cluster: linked to redis://" + FAddress.Host + ":" + std::to_string(FAddress.Port) + "/" +
        std::to_string(FAddress.DB));
    // OnUp runs before the first Pump, so channels the owner subscribes there go out in that
    // round.
    if (OnUp) OnUp();
    FLastTick = std::chrono::steady_clock::now();
    bool ok = true;
    while (!FStop.load() && (ok = Pump())) {
      const auto now = std::chrono::steady_clock::now();
      if (now - FLastTick >= std::chrono::seconds(1)) {
        FLastTick = now;
        if (OnTick) OnTick();
      }
    }
    std::string why = "stopping";
    if (!ok) {
      why = FCommands != nullptr && FCommands->err != 0 ? FCommands->errstr
            : FSubscriber != nullptr && FSubscriber->err != 0 ? FSubscriber->errstr
                                                               : "connection closed";
      // Disconnect logs the loss itself, so failed reconnects that follow add no further lines.
      quiet = true;  // the line below says it
    }
    // With ok still true the loop ended because of Stop. The contexts close without a log line,
    // and pending callbacks get rkNone without counting as drops.
    if (ok) {
      FConnected.store(false, std::memory_order_release);
      if (FCommands != nullptr) redisFree(FCommands);
      if (FSubscriber != nullptr) redisFree(FSubscriber);
      FCommands = FSubscriber = nullptr;
      const TlumRedisReply none;
      std::deque<TCommand> queued;
      {
        std::lock_guard hold(FLock);
        queued.swap(FQueue);
        FQueuedBytes = 0;
      }
      for (auto& d : FInFlight)
        if (d) d(none);
      FInFlight.clear();
      for (auto& c : queued)
        if (c.Done) c.Done(none);
    } else {
      Disconnect(why);
      WaitBackOff(delay);
    }
  }
}

}  // namespace quillon
