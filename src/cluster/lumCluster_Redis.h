// The link of one node to Redis: a thread of its own with two hiredis connections (one for
// commands and publishes, one for the node's subscriptions), reconnection with back-off, and
// resubscription of the wanted channels after every reconnect. Nothing here knows what the
// messages mean; lumCluster.h gives them their meaning.
//
// Delivery across the link is at most once: while Redis is unreachable, commands fail at once
// (their callbacks get no reply) and messages published meanwhile are never seen again.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

struct redisContext;
struct redisReply;

namespace quillon {

// redis://HOST:PORT[/DB]; nullopt for anything else.
struct TlumRedisAddress {
  std::string Host;
  int Port = 6379;
  int DB = 0;
  static std::optional<TlumRedisAddress> Parse(std::string_view aURL);
};

// A reply copied out of hiredis: what the callers need of it.
struct TlumRedisReply {
  enum TKind { rkNone, rkString, rkInteger, rkNil, rkError, rkArray, rkStatus };
  TKind Kind = rkNone;  // rkNone: no reply (link down, dropped or timed out)
  std::string Text;
  long long Integer = 0;
  bool Ok() const { return Kind != rkNone && Kind != rkError; }
};

class TlumRedisLink {
 public:
  using TArgs = std::vector<std::string>;
  using TDone = std::function<void(const TlumRedisReply&)>;
  using TMessage = std::function<void(const std::string& aChannel, const std::string& aPayload)>;
  using TNotify = std::function<void()>;
  using TLog = std::function<void(const std::string&)>;

  explicit TlumRedisLink(TlumRedisAddress aAddress);
  ~TlumRedisLink();
  TlumRedisLink(const TlumRedisLink&) = delete;
  TlumRedisLink& operator=(const TlumRedisLink&) = delete;

  // Set before Start. Every callback runs on the link's thread.
  TMessage OnMessage;
  TNotify OnUp;    // connected (again), subscriptions sent: the owner re-registers its state
  TNotify OnTick;  // about once a second while connected
  TLog OnLog;      // state changes only, never one line per message

  void Start();
  void Stop();

  // Queues a command; aDone (may be empty) gets the reply, or none when the link is down or
  // the queue is over its bound. Never blocks on the network.
  void Send(TArgs aArgs, TDone aDone = {});
  // Sends and waits up to aTimeout for the reply. On the link's own thread it cannot wait for
  // itself: it queues the command and returns no reply.
  TlumRedisReply Call(TArgs aArgs, std::chrono::milliseconds aTimeout = std::chrono::seconds(2));
  bool OnLinkThread() const { return std::this_thread::get_id() == FThread.get_id(); }

  // The channels this node listens to; the link follows the set across reconnects.
  void Subscribe(const std::string& aChannel);
  void UnSubscribe(const std::string& aChannel);

  bool Connected() const { return FConnected.load(std::memory_order_acquire); }
  std::uint64_t Reconnects() const { return FReconnects.load(std::memory_order_relaxed); }
  std::uint64_t Dropped() const { return FDropped.load(std::memory_order_relaxed); }

  // Bytes of queued commands the link accepts before it drops new ones.
  static constexpr std::size_t kMaxQueuedBytes = 64u << 20;

 private:
  struct TCommand {
    TArgs Args;
    TDone Done;
  };
  void Run();
  bool Connect();
  void Disconnect(const std::string& aWhy);
  bool Pump();  // one round of writes, a poll and the replies; false when a context failed
  bool ReadReplies(redisContext* aContext, bool aSubscriber);
  void Wake();
  void Log(const std::string& aText);
  void WaitBackOff(std::chrono::milliseconds aDelay);

  TlumRedisAddress FAddress;
  std::thread FThread;
  std::atomic<bool> FStop{false};
  std::atomic<bool> FConnected{false};
  std::atomic<std::uint64_t> FReconnects{0};
  std::atomic<std::uint64_t> FDropped{0};
  int FWakeFd = -1;

  // Guards FQueue, FQueuedBytes, FWanted and FStopping; never held across I/O or a callback.
  std::mutex FLock;
  std::condition_variable FBackOff;
  std::deque<TCommand> FQueue;
  std::size_t FQueuedBytes = 0;
  std::set<std::string> FWanted;

  // Link thread only.
  redisContext* FCommands = nullptr;
  redisContext* FSubscriber = nullptr;
  std::deque<TDone> FInFlight;
  std::set<std::string> FSubscribed;
  bool FEverConnected = false;
  std::string FLastError;
  std::chrono::steady_clock::time_point FLastTick{};
};

}  // namespace quillon
