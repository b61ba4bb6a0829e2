// The reference-counted base every connection derives from and its serial queue of
// completions: what the worker pool needs of a connection. Apart from the pool itself
// (lumWebSocket_HTTPAPI_Server.h) so that the connection classes, which the public headers
// show, do not pull in the HTTP Server API.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace quillon {

enum THTTPAPIMethods : std::uint8_t {
  mthUnknown,
  mthReceiveHttpRequest,
  mthSendHttpResponse,
  mthReceiveRequestEntityBody,
  mthSendResponseEntityBody,
  mthSendDisconnect,
  mthWaitForDisconnect,
  mthCancelHttpRequest,
};

struct TlumHTTPAPIContext;

// One completion as the port delivered it: NO_ERROR, or the status of a failed operation.
struct TlumHTTPAPICompletion {
  TlumHTTPAPIContext* context = nullptr;
  std::uint32_t bytes = 0;  // DWORD
  std::uint32_t error = 0;  // a Win32 result code
};

// What the pool needs of a connection. A connection lives until its last reference is gone:
// its creator holds one, and every request context that names it holds one, so a connection
// with an outstanding operation outlives whoever else lets go of it. The connection classes
// derive from this.
class TlumHTTPAPIConnection {
 public:
  TlumHTTPAPIConnection() = default;  // starts with the creator's reference
  TlumHTTPAPIConnection(const TlumHTTPAPIConnection&) = delete;
  TlumHTTPAPIConnection& operator=(const TlumHTTPAPIConnection&) = delete;

  void AddRef() { FRefCount.fetch_add(1, std::memory_order_relaxed); }
  // The last release frees the connection.
  void Release() {
    if (FRefCount.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  long RefCount() const { return FRefCount.load(std::memory_order_relaxed); }

  // A read of this connection (mthReceiveRequestEntityBody) completed with this many bytes.
  virtual void DoReadData(std::uint32_t aBytesReceived) = 0;

  // ---- Serial queue. One connection's completions run one at a time and in the order the
  // port delivered them, on whichever worker holds the queue, so that a read and the
  // disconnect of one connection never run at once.
  //
  // Queues aCompletion, or, when nobody holds the queue, makes the caller its holder and
  // returns true: the caller then runs aCompletion itself, and after it every completion
  // NextCompletion hands out.
  bool PushCompletion(const TlumHTTPAPICompletion& aCompletion);
  // For the holder: the next queued completion; false when none is left, which ends the hold.
  bool NextCompletion(TlumHTTPAPICompletion& aCompletion);
  // Takes the queue when nobody holds it (the dispatch, while it sets the connection up).
  bool EnterSerial();
  // Whether this thread holds the queue.
  bool HoldsSerial();
  // Receive contexts of this connection not yet freed: posted and not yet completed, or the
  // one being processed.
  long ReceivesOutstanding() const { return FReceives.load(std::memory_order_acquire); }

 protected:
  virtual ~TlumHTTPAPIConnection() = default;  // through Release only

 private:
  friend TlumHTTPAPIContext* NewHTTPAPIContext(THTTPAPIMethods, TlumHTTPAPIConnection*);
  friend void FreeHTTPAPIContext(TlumHTTPAPIContext*);
  friend class TlumHTTP_ThreadPool;

  std::atomic<long> FRefCount{1};
  std::atomic<long> FReceives{0};
  std::mutex FSerialLock;  // guards the three below; held only to queue and dequeue
  std::deque<TlumHTTPAPICompletion> FSerialQueue;
  bool FSerialHeld = false;
  std::thread::id FSerialHolder;
  // Disconnect completions held back until the receive still outstanding has completed, so
  // that bytes which arrived before the end are delivered first. Holder only.
  std::vector<TlumHTTPAPIContext*> FDeferredDisconnects;
};

}  // namespace quillon
