// Server component base: event raising, the connection registry, broadcasts, deferred
// freeing and activation.
#include "server/lumWebSocket_Server_Base.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <unordered_set>

#include "cluster/lumMetrics.h"
#include "connection/lumWebSocket_RequestLines.h"
#include "platform/win32/Guid.h"
#include "util/lumMainThread.h"
#include "util/lumWebSocket_Exception.h"

namespace quillon {

namespace {

// Folds only a to z, one byte at a time. Every other byte, including non-ASCII ones, is kept as it
// is, which is all that hex GUID text needs.
std::string UpperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return out;
}

// A comma-separated GUID list as a set; GUIDs compare without letter case.
std::unordered_set<std::string> GuidSet(std::string_view aList) {
  std::unordered_set<std::string> out;
  // Items are upper-cased so that lookups match UpperAscii of a connection's Guid. An empty list
  // gives an empty set, and DoBroadcast reads an empty set as no filter.
  for (const std::string& item : SplitDelimited(aList)) out.insert(UpperAscii(item));
  return out;
}

// Holds a counted reference for a scope.
class TRef {
 public:
  // Adopts a reference the caller already took, as AcquireByGUID and DoBroadcast's selection do.
  // It adds none itself, and a null pointer releases nothing.
  explicit TRef(TlumTCPConnection_Base* c) : FConnection(c) {}
  ~TRef() {
    if (FConnection != nullptr) FConnection->Release();
  }
  TRef(const TRef&) = delete;
  TRef& operator=(const TRef&) = delete;

 private:
  TlumTCPConnection_Base* FConnection;
};

}  // namespace

// ---------------------------------------------------------------------------------------
// detail::TlumNotifyList

namespace detail {

// Releases the references of entries that were never delivered, so those events stop keeping their
// connections alive.
TlumNotifyList::~TlumNotifyList() { Clear(); }

void TlumNotifyList::ReleaseEntry(TEntry& aEntry) {
  if (aEntry.Connection != nullptr) aEntry.Connection->Release();
}

// The reference is taken before the entry exists and is dropped only by ReleaseEntry. A delayed
// delivery therefore still finds its connection, even when it runs after the disconnect.
void TlumNotifyList::Push(TlumWSConnection* aConnection, TCall aCall) {
  if (aConnection != nullptr) aConnection->AddRef();
  std::lock_guard lock(FMutex);
  FItems.push_back({aConnection, std::move(aCall)});
}

// FRunning lets only one thread deliver at a time. A second caller, or a handler that calls Drain
// again, returns at once, and the loop already running delivers its entries in FIFO order.
void TlumNotifyList::Drain() {
  {
    std::lock_guard lock(FMutex);
    if (FRunning) return;
    FRunning = true;
  }
  for (;;) {
    TEntry entry;
    {
      std::lock_guard lock(FMutex);
      if (FItems.empty()) {
        FRunning = false;
        return;
      }
      // Each entry is taken out under the lock but run outside it. A handler may therefore Push
      // new entries, and this same loop runs them.
      entry = std::move(FItems.front());
      FItems.pop_front();
    }
    try {
      entry.Call(entry.Connection);
    } catch (...) {
      // Even on a throw, the entry's reference is released and FRunning is cleared. A later Drain
      // can then carry on with the remaining items, and the exception still reaches whoever called
      // Drain.
      ReleaseEntry(entry);
      std::lock_guard lock(FMutex);
      FRunning = false;
      throw;
    }
    ReleaseEntry(entry);
  }
}

void TlumNotifyList::Clear() {
  // Swapping the items out first means the Release calls, which may free connections, run without
  // FMutex held.
  std::deque<TEntry> items;
  {
    std::lock_guard lock(FMutex);
    items.swap(FItems);
  }
  for (TEntry& e : items) ReleaseEntry(e);
}

int TlumNotifyList::Count() {
  std::lock_guard lock(FMutex);
  return static_cast<int>(FItems.size());
}

}  // namespace detail

// ---------------------------------------------------------------------------------------
// TlumWSComponent_Base

TlumWSComponent_Base::~TlumWSComponent_Base() { MainThreadQueue::RemoveQueued(this); }

// With neNoSync the handler runs on the calling thread, with no queue and no added reference. In
// any other mode the call goes onto the list for its kind. A Drain of that list is then handed to
// MainThreadQueue: through Queue for neAsynchronous, and through Synchronize otherwise.
void TlumWSComponent_Base::RaiseByMode(TEventKind aKind, TlumWSConnection* aConnection,
                                       detail::TlumNotifyList::TCall aCall) {
  const TwsNotifyEvent mode = NotifyEvents();
  if (mode == neNoSync) {
    aCall(aConnection);
    return;
  }
  detail::TlumNotifyList& list = FNotify[aKind];
  list.Push(aConnection, std::move(aCall));
  if (mode == neAsynchronous) {
    // The lambda captures a member list by reference, and queued work is keyed by this, which the
    // destructor passes to RemoveQueued. A drain that finds the list already emptied by an earlier
    // drain simply returns.
    MainThreadQueue::Queue(this, [&list] { list.Drain(); });
  } else {
    MainThreadQueue::Synchronize(this, [&list] { list.Drain(); });
  }
}

// Held events wait in one of three lists until ProcessQueueMessages runs them or
// ClearQueueMessages drops them. Any kind other than ekMessage or ekBinary goes to
// FQueueFragmented.
bool TlumWSComponent_Base::HoldMessage(TEventKind aKind, TlumWSConnection* aConnection,
                                       const detail::TlumNotifyList::TCall& aCall) {
  if (!QueueMessages()) return false;
  detail::TlumNotifyList& list =
      aKind == ekMessage ? FQueueMessage : aKind == ekBinary ? FQueueBinary : FQueueFragmented;
  list.Push(aConnection, aCall);
  return true;
}

// The lists are drained one after another: all held text messages, then binary ones, then
// fragments. The order between kinds is therefore not kept.
void TlumWSComponent_Base::ProcessQueueMessages() {
  FQueueMessage.Drain();
  FQueueBinary.Drain();
  FQueueFragmented.Drain();
}

void TlumWSComponent_Base::ClearQueueMessages() {
  FQueueMessage.Clear();
  FQueueBinary.Clear();
  FQueueFragmented.Clear();
}

int TlumWSComponent_Base::QueuedMessagesCount() {
  // Each count takes its own lock, so while other threads push, the sum is only a snapshot.
  return FQueueMessage.Count() + FQueueBinary.Count() + FQueueFragmented.Count();
}

// ---------------------------------------------------------------------------------------
// TlumWSComponent

TlumWSComponent::TlumWSComponent() { FExtensions.SetMode(appServer); }

TlumWSComponent::~TlumWSComponent() = default;

// Null and a pointer that is already registered are ignored. The dynamic_cast gives SetServer null
// when this component is not a TlumWSServer_Base.
void TlumWSComponent::RegisterProtocol(TlumWSProtocol_Base_Server* aProtocol) {
  if (aProtocol == nullptr) return;
  std::lock_guard lock(FObjectsLock);
  if (std::find(FProtocolObjectList.begin(), FProtocolObjectList.end(), aProtocol) !=
      FProtocolObjectList.end()) {
    return;
  }
  aProtocol->SetServer(dynamic_cast<TlumWSServer_Base*>(this));
  FProtocolObjectList.push_back(aProtocol);
}

void TlumWSComponent::UnRegisterProtocol(TlumWSProtocol_Base_Server* aProtocol) {
  std::lock_guard lock(FObjectsLock);
  // Removes every occurrence of this pointer; other objects with the same name stay registered.
  std::erase(FProtocolObjectList, aProtocol);
}

void TlumWSComponent::UnRegisterProtocol(std::string_view aName) {
  std::lock_guard lock(FObjectsLock);
  // Removes every registered object whose name matches aName under SameText.
  std::erase_if(FProtocolObjectList,
                [&](TlumWSProtocol_Base_Server* p) { return SameText(p->Name(), aName); });
}

void TlumWSComponent::RegisterAPI(TlumWSAPI_Base_Server* aAPI) {
  std::lock_guard lock(FObjectsLock);
  // Only one API object is kept: a new one replaces the last, and null leaves none.
  if (aAPI != nullptr) aAPI->SetServer(dynamic_cast<TlumWSServer_Base*>(this));
  FAPI = aAPI;
}

void TlumWSComponent::UnRegisterAPI() {
  std::lock_guard lock(FObjectsLock);
  FAPI = nullptr;
}

std::string TlumWSComponent::GetProtocols() {
  std::lock_guard lock(FObjectsLock);
  // Names are joined in registration order, for example "chat,game", and a name registered twice
  // appears twice.
  std::string out;
  for (auto* p : FProtocolObjectList) {
    if (!out.empty()) out += ',';
    out += p->Name();
  }
  return out;
}

// Returns copied pointers, so callers iterate without FObjectsLock and a handler may register or
// unregister objects meanwhile.
std::vector<TlumWSProtocol_Base_Server*> TlumWSComponent::GetProtocolObjects(std::string_view aName) {
  std::lock_guard lock(FObjectsLock);
  std::vector<TlumWSProtocol_Base_Server*> out;
  for (auto* p : FProtocolObjectList) {
    if (SameText(p->Name(), aName)) out.push_back(p);
  }
  return out;
}

void TlumWSComponent::SetNotifyEvents(TwsNotifyEvent Value) {
  TlumWSComponent_Base::SetNotifyEvents(Value);
  std::lock_guard lock(FTimersLock);
  // The heartbeat and watchdog timers follow the component's mode so that their handlers run in
  // the same context as other events. The connections-free timer is not in this list and keeps
  // neNoSync.
  for (auto* t : {FHeartBeatTimer.get(), FHeartBeatTimeoutTimer.get(), FWatchDogTimer.get()}) {
    if (t != nullptr) t->SetNotifyEvents(Value);
  }
}

std::unique_ptr<TlumTimer> TlumWSComponent::NewTimer(TlumTimer::TNotifyEvent aHandler) {
  auto timer = std::make_unique<TlumTimer>();
  timer->SetNotifyEvents(NotifyEvents());
  timer->SetOnTimer(std::move(aHandler));
  // Any exception from the timer's handler is reported with no connection, as a TlumWSException
  // that carries the same message.
  timer->SetOnException([this](TlumTimer*, const std::exception& E) {
    NotifyException(nullptr, std::make_exception_ptr(TlumWSException(E.what())));
  });
  return timer;
}

// A connection with a sub-protocol goes to every object registered under that name, or only the
// first when aFirstOnly. True means the event was handled there, and the component's own event is
// skipped. For example, "chat" with two objects calls both and returns true, while "chat" with no
// objects returns false.
bool TlumWSComponent::RouteToObjects(TlumWSConnection* aConnection, bool aFirstOnly,
                                     const std::function<void(TlumWSEventsObject_Base*)>& aCall) {
  if (aConnection == nullptr) return false;
  const std::string& protocol = aConnection->Protocol();
  if (!protocol.empty()) {
    std::vector<TlumWSProtocol_Base_Server*> objects = GetProtocolObjects(protocol);
    // erase, not resize: GCC 12 at -O3 warns falsely about resize's growing path.
    if (aFirstOnly && objects.size() > 1) objects.erase(objects.begin() + 1, objects.end());
    for (auto* o : objects) aCall(o);
    // A sub-protocol that no object serves falls through to the component, so that an
    // application without protocol objects still hears its connections.
    if (!objects.empty()) return true;
  }
  TlumWSAPI_Base_Server* api = nullptr;
  {
    std::lock_guard lock(FObjectsLock);
    api = FAPI;
  }
  // The API object serves only connections without a protocol. Even then, the component's own
  // event is raised only when the API object asks for RawMessages.
  if (protocol.empty() && api != nullptr) {
    aCall(api);
    return !api->RawMessages();
  }
  return false;
}

void TlumWSComponent::NotifyConnect(TlumWSConnection* aConnection) {
  // Internal connections, and those with NotifyConnection off, raise no connect event at all.
  if (IsDestroying() || aConnection->IsInternal() || !aConnection->NotifyConnection()) return;
  if (RouteToObjects(aConnection, false, [&](TlumWSEventsObject_Base* o) { o->DoConnect(aConnection); })) {
    return;
  }
  RaiseByMode(ekConnect, aConnection, [this](TlumWSConnection* c) {
    if (OnConnect) OnConnect(c);
  });
}

void TlumWSComponent::NotifyDisconnect(TlumWSConnection* aConnection) {
  // Cluster and metrics bookkeeping run for every disconnect, even while destroying and even for
  // internal connections.
  if (TlumClusterHooks* k = Cluster()) k->ConnectionDown(aConnection);
  metrics::Closed(aConnection->CloseCode());
  if (!IsDestroying() && !aConnection->IsInternal() && aConnection->NotifyDisconnection()) {
    // The close code is read once and captured by value, so a queued event reports the code as it
    // was at disconnect.
    const int code = aConnection->CloseCode();
    if (!RouteToObjects(aConnection, true,
                        [&](TlumWSEventsObject_Base* o) { o->DoDisconnect(aConnection, code); })) {
      RaiseByMode(ekDisconnect, aConnection, [this, code](TlumWSConnection* c) {
        if (OnDisconnect) OnDisconnect(c, code);
      });
    }
  }
  // A queued event holds its own reference, so the hand-over may come first.
  DoReleaseConnection(aConnection);
}

void TlumWSComponent::NotifyMessage(TlumWSConnection* aConnection, const std::string& aText) {
  if (IsDestroying() || aConnection->IsInternal()) return;
  if (RouteToObjects(aConnection, false,
                     [&](TlumWSEventsObject_Base* o) { o->DoMessage(aConnection, aText); })) {
    return;
  }
  // Only neNoSync without message holding calls the handler directly. Every other path may run
  // later, after the caller's string is gone, so the lambda below keeps its own copy.
  if (NotifyEvents() == neNoSync && !QueueMessages()) {
    // The hot path: no copy of the text.
    if (OnMessage) OnMessage(aConnection, aText);
    return;
  }
  auto call = [this, aText](TlumWSConnection* c) {
    if (OnMessage) OnMessage(c, aText);
  };
  // Holding takes precedence over the notify mode. Held messages run only when
  // ProcessQueueMessages is called, on whichever thread calls it.
  if (!HoldMessage(ekMessage, aConnection, call)) RaiseByMode(ekMessage, aConnection, call);
}

void TlumWSComponent::NotifyBinary(TlumWSConnection* aConnection, TBytesView aData) {
  if (IsDestroying() || aConnection->IsInternal()) return;
  if (RouteToObjects(aConnection, false,
                     [&](TlumWSEventsObject_Base* o) { o->DoBinary(aConnection, aData); })) {
    return;
  }
  if (NotifyEvents() == neNoSync && !QueueMessages()) {
    if (OnBinary) OnBinary(aConnection, aData);
    return;
  }
  // The view is valid only during this call, so the bytes are copied once. The shared_ptr lets
  // every copy of the call, as pushed onto a list, use that one buffer.
  auto data = std::make_shared<std::vector<std::uint8_t>>(aData.begin(), aData.end());
  auto call = [this, data](TlumWSConnection* c) {
    if (OnBinary) OnBinary(c, TBytesView(*data));
  };
  if (!HoldMessage(ekBinary, aConnection, call)) RaiseByMode(ekBinary, aConnection, call);
}

void TlumWSComponent::NotifyFragmented(TlumWSConnection* aConnection, TBytesView aData,
                                       TOpcode aOpCode, bool aContinuation) {
  if (IsDestroying() || aConnection->IsInternal()) return;
  if (RouteToObjects(aConnection, false, [&](TlumWSEventsObject_Base* o) {
        o->DoFragmented(aConnection, aData, aOpCode, aContinuation);
      })) {
    return;
  }
  if (NotifyEvents() == neNoSync && !QueueMessages()) {
    if (OnFragmented) OnFragmented(aConnection, aData, aOpCode, aContinuation);
    return;
  }
  auto data = std::make_shared<std::vector<std::uint8_t>>(aData.begin(), aData.end());
  auto call = [this, data, aOpCode, aContinuation](TlumWSConnection* c) {
    if (OnFragmented) OnFragmented(c, TBytesView(*data), aOpCode, aContinuation);
  };
  if (!HoldMessage(ekFragmented, aConnection, call)) RaiseByMode(ekFragmented, aConnection, call);
}

void TlumWSComponent::CloseAfterError(TlumWSConnection* aConnection) {
  if (aConnection == nullptr) return;
  try {
    // Called after each reported error or exception, so the connection is closed whether or not a
    // handler saw the error.
    aConnection->DisconnectOnError();
  } catch (...) {
    // Closing is best effort here: the connection is already in trouble.
  }
}

void TlumWSComponent::NotifyError(TlumWSConnection* aConnection, const std::string& aError) {
  // While destroying, nothing is recorded and the connection is not closed either.
  if (IsDestroying()) return;
  try {
    // The error text is stored on the connection only when OnError is assigned; without it the
    // connection is just closed.
    if (aConnection != nullptr && OnError) {
      aConnection->SetMsgError(aError);
      if (!aConnection->IsInternal() &&
          !RouteToObjects(aConnection, false,
                          [&](TlumWSEventsObject_Base* o) { o->DoError(aConnection, aError); })) {
        RaiseByMode(ekError, aConnection, [this, aError](TlumWSConnection* c) {
          if (OnError) OnError(c, aError);
        });
      }
    }
  } catch (...) {
    // A failing error handler must not take the reporting thread down with it.
  }
  CloseAfterError(aConnection);
}

// Works out the text of aError. A non-std exception is replaced by a TlumWSException reading
// "Unknown exception", so every later rethrow lands in a std::exception catch. Without a
// connection the event is raised directly, with no routing. Without OnException nothing is stored,
// but the connection is still closed.
void TlumWSComponent::NotifyException(TlumWSConnection* aConnection, std::exception_ptr aError) {
  if (IsDestroying()) return;
  try {
    if (OnException) {
      std::string text;
      try {
        std::rethrow_exception(aError);
      } catch (const std::exception& e) {
        text = e.what();
      } catch (...) {
        text = "Unknown exception";
        aError = std::make_exception_ptr(TlumWSException(text));
      }
      // Capturing the exception_ptr keeps the exception object alive until a queued call runs.
      // Rethrowing it is how OnException gets a std::exception reference.
      auto call = [this, aError](TlumWSConnection* c) {
        if (!OnException) return;
        try {
          std::rethrow_exception(aError);
        } catch (const std::exception& e) {
          OnException(c, e);
        }
      };
      if (aConnection == nullptr) {
        RaiseByMode(ekException, nullptr, call);
      } else {
        aConnection->SetMsgException(text);
        aConnection->SetRawException(aError);
        if (!aConnection->IsInternal() &&
            !RouteToObjects(aConnection, false, [&](TlumWSEventsObject_Base* o) {
              try {
                std::rethrow_exception(aError);
              } catch (const std::exception& e) {
                o->DoException(aConnection, e);
              }
            })) {
          RaiseByMode(ekException, aConnection, call);
        }
      }
    }
  } catch (...) {
    // Errors inside the notification are swallowed.
  }
  CloseAfterError(aConnection);
}

void TlumWSComponent::NotifyException(TlumWSConnection* aConnection, const std::string& aMessage) {
  NotifyException(aConnection, std::make_exception_ptr(TlumWSException(aMessage)));
}

// ---------------------------------------------------------------------------------------
// TlumWSComponent_Server

TlumWSComponent_Server::TlumWSComponent_Server() = default;

TlumWSComponent_Server::~TlumWSComponent_Server() {
  // Stopping the timer first means no firing runs while the parked connections are freed. The
  // second free finds an empty list when the stop has already freed them.
  StopConnectionsFreeTimer();
  FreeWaitingConnections();
}

TlumWSComponent_Server::TConnectionCache& TlumWSComponent_Server::ConnectionCache() {
  // The cache is built once under call_once. It reads its size and group level at first use, so
  // later changes to FOptimizations do not reach a cache that already exists.
  std::call_once(FCacheOnce, [this] {
    FConnectionCache = std::make_unique<TConnectionCache>();
    FConnectionCache->SetCacheSize(FOptimizations.Connections.CacheSize);
    FConnectionCache->SetGroupLevel(FOptimizations.Connections.GroupLevel);
  });
  return *FConnectionCache;
}

int TlumWSComponent_Server::ConnectionsFreeCount() {
  std::lock_guard lock(FConnectionsFreeLock);
  return static_cast<int>(FConnectionsFree.size());
}

void TlumWSComponent_Server::FreeWaitingConnections() {
  std::vector<TlumWSConnection*> list;
  {
    std::lock_guard lock(FConnectionsFreeLock);
    // Swapping under the lock and freeing outside it lets disconnects keep parking connections in
    // the now empty vector while a slow batch is freed.
    list.swap(FConnectionsFree);
  }
  for (TlumWSConnection* c : list) c->Free();
  // Thousands of freed connections leave free pages all over the heap (and the workers'
  // arenas); glibc keeps them unless asked.
  if (list.size() >= 256) malloc_trim(0);
}

void TlumWSComponent_Server::DoReleaseConnection(TlumWSConnection* aConnection) {
  // With deferred freeing, connections are parked and freed in batches by the timer or on stop;
  // otherwise they are freed at once on the disconnect path.
  if (FOptimizations.ConnectionsFree.Enabled) {
    std::lock_guard lock(FConnectionsFreeLock);
    FConnectionsFree.push_back(aConnection);
    return;
  }
  aConnection->Free();
}

void TlumWSComponent_Server::OnConnectionsFreeTimer(TlumTimer* /*Sender*/) { FreeWaitingConnections(); }

void TlumWSComponent_Server::StartConnectionsFreeTimer() {
  if (!FOptimizations.ConnectionsFree.Enabled) return;
  std::lock_guard lock(FTimersLock);
  if (!FConnectionsFreeTimer) {
    FConnectionsFreeTimer = NewTimer([this](TlumTimer* t) { OnConnectionsFreeTimer(t); });
    // Freeing never needs the main thread.
    FConnectionsFreeTimer->SetNotifyEvents(neNoSync);
  }
  // The value passed is 1000 times the configured Interval, so 5 gives 5000. Calling again on a
  // running timer updates it and enables it again.
  FConnectionsFreeTimer->SetInterval(FOptimizations.ConnectionsFree.Interval * 1000);
  FConnectionsFreeTimer->SetEnabled(true);
}

void TlumWSComponent_Server::StopConnectionsFreeTimer() {
  std::unique_ptr<TlumTimer> timer;
  {
    std::lock_guard lock(FTimersLock);
    // The timer is moved out under FTimersLock and destroyed outside it. The connections still
    // parked are then freed, so none are left once freeing stops.
    timer = std::move(FConnectionsFreeTimer);
  }
  timer.reset();  // joins a firing in progress
  FreeWaitingConnections();
}

// ---------------------------------------------------------------------------------------
// TlumWSServer_Base: activation

TlumWSServer_Base::TlumWSServer_Base() { SetNotifyEvents(neNoSync); }

TlumWSServer_Base::~TlumWSServer_Base() {
  // Marking destroying first makes handlers still running return at once. Waiting for FThreadCount
  // to reach zero keeps a detached Start or Stop worker from calling SetActive while the timers
  // are torn down.
  SetDestroying();
  {
    std::unique_lock lock(FThreadsLock);
    FThreadsDone.wait(lock, [this] { return FThreadCount == 0; });
  }
  StopWatchDog();
  StopHeartBeat();
  std::lock_guard lock(FTimersLock);
  FHeartBeatTimer.reset();
  FHeartBeatTimeoutTimer.reset();
}

void TlumWSServer_Base::DestroyComponent() {
  SetDestroying();
  {
    std::unique_lock lock(FThreadsLock);
    FThreadsDone.wait(lock, [this] { return FThreadCount == 0; });
    // Only the first call goes on. FComponentDestroyed is set under FThreadsLock, which RunThread
    // also checks, so no new worker starts after this point.
    if (FComponentDestroyed) return;
    FComponentDestroyed = true;
  }
  StopWatchDog();
  StopHeartBeat();
  {
    // Both timers are moved out under the lock and destroyed at the end of this block, outside it.
    std::unique_ptr<TlumTimer> a, b;
    {
      std::lock_guard lock(FTimersLock);
      a = std::move(FHeartBeatTimer);
      b = std::move(FHeartBeatTimeoutTimer);
    }
  }
  StopConnectionsFreeTimer();
  FreeConnections();
}

void TlumWSServer_Base::SetActive(bool Value) {
  if (IsDesigning() || IsLoading()) {
    SetFActive(Value);
    return;
  }
  // Acts only on a change, so Start while active does nothing. Starting runs DoStart, then the
  // heartbeat, freeing and watchdog; stopping undoes them in reverse, so the secret is cleared
  // last.
  const bool active = GetActive();
  if (Value && !active) {
    DoStart();
    StartHeartBeat();
    StartConnectionsFreeTimer();
    // The watchdog setting is copied at activation, so changing FWatchDog.Enabled later does not
    // reach a running server.
    FWatchDogEnabled = FWatchDog.Enabled;
    if (FWatchDogEnabled) StartWatchDog();
  } else if (!Value && active) {
    FWatchDogEnabled = false;
    StopWatchDog();
    StopConnectionsFreeTimer();
    StopHeartBeat();
    DoStop();
  }
}

// Each activation gets a new random 32-digit hex secret. NewGuidHex32 throws std::system_error
// when no randomness is available.
void TlumWSServer_Base::DoStart() { FWatchDogMonitorSecret = platform::NewGuidHex32(); }

void TlumWSServer_Base::DoStop() { FWatchDogMonitorSecret.clear(); }

// The worker is counted under FThreadsLock before its thread starts, so the destructor's wait
// always sees it. Once FComponentDestroyed is set, the work is dropped without running.
void TlumWSServer_Base::RunThread(std::function<void()> aWork) {
  {
    std::lock_guard lock(FThreadsLock);
    if (FComponentDestroyed) return;
    ++FThreadCount;
  }
  std::thread([this, work = std::move(aWork)] {
    try {
      work();
    } catch (...) {
      // Nobody waits for these threads: their errors have nowhere to go.
    }
    std::lock_guard lock(FThreadsLock);
    // The count is decremented and the waiters are notified under the same lock, so a waiter
    // cannot miss the last worker's exit.
    if (--FThreadCount == 0) FThreadsDone.notify_all();
  }).detach();
}

void TlumWSServer_Base::Start() {
  RunThread([this] {
    // Holding FCS makes Start and Stop workers take turns, so two activations never interleave.
    std::lock_guard hold(FCS);
    SetActive(true);
  });
}

void TlumWSServer_Base::Stop() {
  RunThread([this] {
    std::lock_guard hold(FCS);
    SetActive(false);
  });
}

void TlumWSServer_Base::ReStart() {
  RunThread([this] {
    // Stop only starts another worker, so this one polls GetActive every millisecond until it
    // reads false. Destroying ends the wait and skips the Start.
    if (GetActive()) {
      Stop();
      while (GetActive() && !IsDestroying()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    if (!IsDestroying()) Start();
  });
}

// ---------------------------------------------------------------------------------------
// TlumWSServer_Base: registry

int TlumWSServer_Base::Count() {
  // ShareList and UnShareList bracket a shared hold of the connection list.
  TList* list = ShareList();
  const int n = list->Count();
  UnShareList();
  return n;
}

TlumWSServer_Base::TConnection* TlumWSServer_Base::Connections(int aIndex) {
  TList* list = ShareList();
  // An index outside 0 to Count()-1 gives null, and no reference is added to the connection
  // returned.
  TConnection* c = aIndex >= 0 && aIndex < list->Count()
                       ? static_cast<TConnection*>(list->Items(aIndex))
                       : nullptr;
  UnShareList();
  return c;
}

void TlumWSServer_Base::ForEachConnection(const std::function<void(TConnection*)>& aVisit) {
  TList* list = ShareList();
  try {
    // The visitor runs while the shared hold is kept. A throw releases the hold before it
    // propagates.
    for (void* p : *list) aVisit(static_cast<TConnection*>(p));
  } catch (...) {
    UnShareList();
    throw;
  }
  UnShareList();
}

TlumWSServer_Base::TConnection* TlumWSServer_Base::ConnectionsByGUID(std::string_view aGuid) {
  LockList();
  // The lookup is exact, letter case included, unlike the Include and Exclude filters of
  // broadcasts.
  auto it = FGuidIndex.find(aGuid);
  TConnection* c = it != FGuidIndex.end() ? it->second : nullptr;
  UnLockList();
  return c;
}

TlumWSServer_Base::TConnection* TlumWSServer_Base::AcquireByGUID(std::string_view aGuid) {
  LockList();
  auto it = FGuidIndex.find(aGuid);
  TConnection* c = it != FGuidIndex.end() ? it->second : nullptr;
  // The reference is added under the list lock, so the caller owns one Release, as WriteTo
  // discharges through TRef.
  if (c != nullptr) c->AddRef();
  UnLockList();
  return c;
}

void TlumWSServer_Base::AddConnection(TConnection* aConnection) {
  TList* list = LockList();
  try {
    list->Add(aConnection);
    // A key already present views another object's text: replace the entry whole.
    const std::string& guid = aConnection->Guid();
    // When a second connection arrives with the same GUID, the index names the newer one, while
    // both stay in the list.
    auto [it, added] = FGuidIndex.try_emplace(guid, aConnection);
    if (!added) {
      FGuidIndex.erase(it);
      FGuidIndex.emplace(guid, aConnection);
    }
  } catch (...) {
    UnLockList();
    throw;
  }
  UnLockList();
}

void TlumWSServer_Base::RemoveConnection(TConnection* aConnection) {
  const std::string& guid = aConnection->Guid();
  TList* list = LockList();
  // The index names the listed object; the list is then searched by address, newest first.
  // (Comparing every entry's GUID here made each close cost a call per connection, under
  // the exclusive lock: closing thousands at once queued every worker behind it.)
  auto it = FGuidIndex.find(guid);
  // When the GUID is not indexed, the connection's own address is searched instead. The index
  // entry is erased only when the list held the object.
  TConnection* listed = it != FGuidIndex.end() ? it->second : aConnection;
  const int index = list->IndexOfItem(listed, FromEnd);
  if (index >= 0) {
    list->Delete(index);
    if (it != FGuidIndex.end()) FGuidIndex.erase(it);
  }
  UnLockList();
}

void TlumWSServer_Base::FreeConnections() {
  std::vector<TConnection*> all;
  TList* list = LockList();
  for (void* p : *list) all.push_back(static_cast<TConnection*>(p));
  list->Clear();
  // The list and the index are emptied together, so no lookup finds a connection that is about to
  // be freed.
  FGuidIndex.clear();
  UnLockList();
  // Freed outside the lock: a destructor must never wait on the list.
  for (TConnection* c : all) c->Free();
}

bool TlumWSServer_Base::WriteTo(std::string_view aGuid,
                                const std::function<void(TConnection*)>& aWrite,
                                const std::function<bool(TlumClusterHooks*)>& aRemote) {
  // A local connection gets aWrite while a reference is held. When none is found, aRemote is
  // tried, but only when a cluster exists and aRemote is set. A write that throws a std::exception
  // is reported through NotifyError, which also closes the connection, and gives false.
  TConnection* c = AcquireByGUID(aGuid);
  if (c == nullptr) {
    TlumClusterHooks* cluster = Cluster();
    return cluster != nullptr && aRemote && aRemote(cluster);
  }
  TRef hold(c);
  // A connection that is disabled or already disconnected is not written to, and the call gives
  // false.
  if (!c->Enabled() || c->Disconnected()) return false;
  try {
    aWrite(c);
    return true;
  } catch (const std::exception& e) {
    NotifyError(c, e.what());
    return false;
  }
}

bool TlumWSServer_Base::WriteData(std::string_view aGuid, std::string_view aMessage) {
  // Text goes out whole, with size 0 and stmNone, and the remote path sends it as bytes with the
  // binary flag false.
  return WriteTo(aGuid, [&](TConnection* c) { c->WriteData(aMessage, 0, stmNone); },
                 [&](TlumClusterHooks* k) {
                   return k->ToRemoteGuid(aGuid, false, false, AsBytes(aMessage), 0, stmNone);
                 });
}

bool TlumWSServer_Base::WriteData(std::string_view aGuid, TBytesView aStream, int aSize,
                                  TwsStreaming aStreaming) {
  return WriteTo(aGuid, [&](TConnection* c) { c->WriteData(aStream, aSize, aStreaming); },
                 [&](TlumClusterHooks* k) {
                   return k->ToRemoteGuid(aGuid, false, true, aStream, aSize, aStreaming);
                 });
}

void TlumWSServer_Base::Broadcast(std::string_view aMessage, std::string_view aChannel,
                                  std::string_view aProtocol, std::string_view Exclude,
                                  std::string_view Include) {
  // Local connections are served first; Published then passes the message on through the cluster
  // hooks.
  DoBroadcast(bkText, aMessage, {}, aChannel, aProtocol, Exclude, Include, 0, stmNone);
  if (TlumClusterHooks* k = Cluster())
    k->Published(false, AsBytes(aMessage), aChannel, aProtocol, Exclude, Include, 0, stmNone);
}

void TlumWSServer_Base::Broadcast(TBytesView aStream, std::string_view aChannel,
                                  std::string_view aProtocol, std::string_view Exclude,
                                  std::string_view Include, int aSize, TwsStreaming aStreaming) {
  DoBroadcast(bkStream, {}, aStream, aChannel, aProtocol, Exclude, Include, aSize, aStreaming);
  if (TlumClusterHooks* k = Cluster())
    k->Published(true, aStream, aChannel, aProtocol, Exclude, Include, aSize, aStreaming);
}

void TlumWSServer_Base::DeliverBroadcast(bool aBinary, TBytesView aPayload,
                                         std::string_view aChannel, std::string_view aProtocol,
                                         std::string_view Exclude, std::string_view Include,
                                         std::string_view aSkip, int aSize,
                                         TwsStreaming aStreaming) {
  if (IsDestroying()) return;
  // Text arriving from the cluster is viewed back as text, with size and streaming forced to 0 and
  // stmNone. aSkip leaves out connections subscribed to that channel.
  DoBroadcast(aBinary ? bkStream : bkText, AsText(aPayload), aPayload, aChannel, aProtocol,
              Exclude, Include, aBinary ? aSize : 0, aBinary ? aStreaming : stmNone, aSkip);
}

bool TlumWSServer_Base::DeliverToGuid(std::string_view aGuid, bool aPost, bool aBinary,
                                      TBytesView aPayload, int aSize, TwsStreaming aStreaming) {
  if (IsDestroying()) return false;
  // Without aPost the payload is written to the connection. With aPost it is handled as though the
  // connection had sent it; an empty payload is skipped but still counts as delivered.
  if (!aPost) {
    if (aBinary)
      return WriteTo(aGuid, [&](TConnection* c) { c->WriteData(aPayload, aSize, aStreaming); });
    return WriteTo(aGuid, [&](TConnection* c) { c->WriteData(AsText(aPayload), 0, stmNone); });
  }
  TConnection* target = AcquireByGUID(aGuid);
  if (target == nullptr) return false;
  TRef hold(target);
  if (!aPayload.empty()) OnConnectionMessage(target, std::string(AsText(aPayload)));
  return true;
}

void TlumWSServer_Base::DoBroadcast(TBroadcastKind aKind, std::string_view aMessage,
                                    TBytesView aStream, std::string_view aChannel,
                                    std::string_view aProtocol, std::string_view Exclude,
                                    std::string_view Include, int aSize,
                                    TwsStreaming aStreaming, std::string_view aSkip) {
  // Exclude wins over Include: Include "A,B" with Exclude "B" reaches only A. Selecting takes
  // references under the list lock, and writing happens after the unlock, so slow writes do not
  // hold the list and no selected connection is freed mid-write.
  const auto exclude = GuidSet(Exclude);
  const auto include = GuidSet(Include);
  std::vector<TConnection*> selected;
  TList* list = LockList();
  for (void* p : *list) {
    auto* c = static_cast<TConnection*>(p);
    try {
      // A heartbeat considers every connection: it closes the ones that cannot carry it.
      if (aKind != bkHeartBeat && !(c->Enabled() && !c->Disconnected())) continue;
      if (!exclude.empty() || !include.empty()) {
        const std::string guid = UpperAscii(c->Guid());
        if (exclude.count(guid) != 0) continue;
        if (!include.empty() && include.count(guid) == 0) continue;
      }
      c->AddRef();
      selected.push_back(c);
    } catch (const std::exception& e) {
      // A connection whose checks throw is left out and reported.
      NotifyException(c, std::current_exception());
    }
  }
  UnLockList();

  // A whole message goes out as one frame per encoding, shared by every connection that
  // frames it the same way: framed and compressed once, however many subscribers.
  const bool wholeStream = aSize <= 0 || static_cast<std::size_t>(aSize) >= aStream.size();
  // For example, aSize 0, or at least the stream's length, with stmNone sends one shared frame;
  // aSize 100 on a 1000-byte stream goes through each connection's own WriteData.
  const bool whole =
      aStreaming == stmNone && (aKind == bkText || (aKind == bkStream && wholeStream));
  const TOpcode opCode = aKind == bkText ? opText : opBinary;
  const TBytesView payload = aKind == bkText ? AsBytes(aMessage) : aStream;
  std::vector<std::pair<TlumFrameEncoding, TlumSharedFrame>> frames;
  // Keeps one built frame per encoding, found by a linear search. It is used only within this loop
  // on one thread, so it needs no lock.
  const TConnection::TlumSharedFrameSource frameFor = [&](const TlumFrameEncoding& aEncoding) {
    for (const auto& f : frames)
      if (f.first == aEncoding) return f.second;
    frames.emplace_back(aEncoding, TConnection::BuildSharedFrame(payload, opCode, aEncoding));
    return frames.back().second;
  };
  for (TConnection* c : selected) {
    TRef hold(c);
    try {
      if (aKind == bkHeartBeat) {
        if (c->Disconnected() || !c->Enabled()) {
          c->DisconnectPeer();
          continue;
        }
        bool handled = false;
        // The handler may set handled to take over the heartbeat; the choice is stored on the
        // connection, and otherwise aMessage becomes the ping payload.
        if (OnBeforeHeartBeat && !IsDestroying()) OnBeforeHeartBeat(this, c, handled);
        c->SetCustomHeartBeat(handled);
        if (!handled) c->Ping(aMessage);
        continue;
      }
      // A connection must match the broadcast's protocol under SameText and be subscribed to
      // aChannel.
      if (!SameText(c->Protocol(), aProtocol) || !c->Subscribed(aChannel)) continue;
      if (!aSkip.empty() && c->Subscribed(aSkip)) continue;
      // Falls back to a per-connection WriteData when WriteSharedFrame returns false.
      if (whole && c->WriteSharedFrame(opCode, frameFor)) {
        metrics::MessageOut(payload.size());
        continue;
      }
      if (aKind == bkText) {
        c->WriteData(aMessage, 0, stmNone);
      } else {
        c->WriteData(aStream, aSize, aStreaming);
      }
    } catch (const std::exception& e) {
      // One failing connection must not keep the others from their message.
      NotifyError(c, e.what());
    }
  }
}

void TlumWSServer_Base::DisconnectAll() {
  std::vector<TConnection*> selected;
  // Active, connected connections are picked with references under the shared hold and
  // disconnected after it is released.
  TList* list = ShareList();
  for (void* p : *list) {
    auto* c = static_cast<TConnection*>(p);
    if (c->Active() && !c->Disconnected()) {
      c->AddRef();
      selected.push_back(c);
    }
  }
  UnShareList();
  for (TConnection* c : selected) {
    TRef hold(c);
    try {
      c->DisconnectPeer();
    } catch (const std::exception&) {
      // Already gone: nothing left to end.
    }
  }
}

// ---------------------------------------------------------------------------------------
// TlumWSServer_Base: connection handlers

void TlumWSServer_Base::OnConnectionUpdate(TlumWSConnection* Connection, int aType) {
  // Only update type 1 is handled. A connection speaking a specification that FSpecifications
  // turns off is disconnected before any event.
  if (IsDestroying() || aType != 1) return;
  const TwsSpecification spec = Connection->Specification();
  if ((spec == spRFC6455 && !FSpecifications.RFC6455) ||
      (spec == spHixie76 && !FSpecifications.Drafts.Hixie76)) {
    Connection->Disconnect();
    return;
  }
  // A disabled connection gets no cluster registration, no cache entry and no connect event.
  if (!Connection->Enabled()) return;
  if (TlumClusterHooks* k = Cluster()) {
    Connection->SetChannelWatcher(k);
    k->ConnectionUp(Connection);
  }
  if (FOptimizations.Connections.Enabled) {
    auto* item = new TConnectionCache::TItem();
    item->SetConnection(Connection);
    ConnectionCache().AddItem(item);
  }
  NotifyConnect(Connection);
}

void TlumWSServer_Base::OnConnectionMessage(TlumWSConnection* Connection, const std::string& Text) {
  if (IsDestroying()) return;
  try {
    // Metrics and the stored last message are updated before the event is raised. Any throw, std
    // or not, becomes NotifyError, which also closes the connection.
    metrics::MessageIn(Text.size());
    Connection->SetMsgReceived(Text);
    NotifyMessage(Connection, Text);
  } catch (const std::exception& e) {
    NotifyError(Connection, e.what());
  } catch (...) {
    // A handler may throw anything; the connection goes on as after any other error.
    NotifyError(Connection, "Unknown exception");
  }
}

void TlumWSServer_Base::OnConnectionBinary(TlumWSConnection* Connection, TBytesView Data) {
  if (IsDestroying()) return;
  try {
    metrics::MessageIn(Data.size());
    // The data is copied because the view lives only for this call.
    Connection->MsgBinaryReceived().assign(Data.begin(), Data.end());
    NotifyBinary(Connection, Data);
  } catch (const std::exception& e) {
    NotifyError(Connection, e.what());
  } catch (...) {
    // A handler may throw anything; the connection goes on as after any other error.
    NotifyError(Connection, "Unknown exception");
  }
}

void TlumWSServer_Base::OnConnectionFragmented(TlumWSConnection* Connection, TBytesView Data,
                                               TOpcode OpCode, bool Continuation) {
  if (IsDestroying()) return;
  try {
    NotifyFragmented(Connection, Data, OpCode, Continuation);
  } catch (const std::exception& e) {
    NotifyError(Connection, e.what());
  } catch (...) {
    // A handler may throw anything; the connection goes on as after any other error.
    NotifyError(Connection, "Unknown exception");
  }
}

void TlumWSServer_Base::OnConnectionDisconnect(TlumWSConnection* Connection, int /*Code*/) {
  // The connection leaves the list first, so broadcasts stop selecting it. Its channel and cache
  // entries are then dropped by GUID, and NotifyDisconnect hands it to DoReleaseConnection. While
  // destroying, none of these steps run.
  if (IsDestroying()) return;
  try {
    if (auto* c = dynamic_cast<TConnection*>(Connection)) RemoveConnection(c);
  } catch (const std::exception&) {
    // The notification below runs even when the list refused.
  }
  const std::string& guid = Connection->Guid();
  if (FOptimizations.Channels.Enabled) FChannels.DeleteItem(guid);
  if (FOptimizations.Connections.Enabled) ConnectionCache().DeleteItem(guid);
  NotifyDisconnect(Connection);
}

}  // namespace quillon
