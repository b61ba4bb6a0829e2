// TlumWSConnection: queues, public writes, pings, subscriptions.
#include "connection/lumWebSocket_Classes.h"

#include <cstring>
#include <thread>

#include "cluster/lumMetrics.h"
#include "connection/lumWebSocket_Extensions.h"
#include "connection/lumWebSocket_RequestLines.h"

namespace quillon {

namespace {

// Splits at every comma; no trimming, empty items count.
std::vector<std::string_view> SplitCommas(std::string_view s) {
  // npos as the length takes the rest, so "a,,b" gives "a", "", "b", a trailing comma adds an
  // empty item, and an empty input gives one empty item.
  std::vector<std::string_view> out;
  for (;;) {
    const auto comma = s.find(',');
    out.push_back(s.substr(0, comma));
    if (comma == std::string_view::npos) return out;
    s.remove_prefix(comma + 1);
  }
}

}  // namespace

// ---- TlumQueueList ----

TlumQueueList::~TlumQueueList() { FreeObjects(); }

// The list holds untyped pointers, so each is cast back before deletion; clearing the list
// afterwards stops a second delete.
void TlumQueueList::FreeObjects() {
  TLocked hold(*this);
  for (void* p : FList) delete static_cast<TlumQueueObject*>(p);
  FList.Clear();
}

// Each pointer moves into a unique_ptr and the list is cleared under the same lock, so ownership
// passes to the caller exactly once.
std::vector<std::unique_ptr<TlumQueueObject>> TlumQueueList::TakeObjects() {
  TLocked hold(*this);
  std::vector<std::unique_ptr<TlumQueueObject>> out;
  out.reserve(FList.Count());
  for (void* p : FList) out.emplace_back(static_cast<TlumQueueObject*>(p));
  FList.Clear();
  return out;
}

int TlumQueueList::Count() {
  TLocked hold(*this);
  return FList.Count();
}

// ---- TlumWSConnection ----

TlumWSConnection::TlumWSConnection() : FExtensions(std::make_unique<TlumWSExtensions>()) {}

TlumWSConnection::~TlumWSConnection() = default;

namespace {
// Each line as its length (4 bytes) and its bytes, after the count of lines (4 bytes).
char* PackLines(char* aOut, std::vector<std::string>& aLines) {
  // For lines "ab" and "c" this writes 4 + (4+2) + (4+1) = 15 bytes, matching PackedSize. Swapping
  // with an empty vector frees the lines' memory, and the returned end lets a second call continue
  // the buffer.
  const auto count = static_cast<std::uint32_t>(aLines.size());
  std::memcpy(aOut, &count, sizeof count);
  aOut += sizeof count;
  for (const std::string& line : aLines) {
    const auto size = static_cast<std::uint32_t>(line.size());
    std::memcpy(aOut, &size, sizeof size);
    aOut += sizeof size;
    std::memcpy(aOut, line.data(), line.size());
    aOut += line.size();
  }
  std::vector<std::string>().swap(aLines);
  return aOut;
}

// Reads the PackLines layout back and returns the position after the last line, so the next list
// can be read from there.
const char* UnpackLines(const char* aIn, std::vector<std::string>& aLines) {
  auto take = [&aIn] {
    std::uint32_t n = 0;
    std::memcpy(&n, aIn, sizeof n);
    aIn += sizeof n;
    return n;
  };
  const std::uint32_t count = take();
  aLines.clear();
  aLines.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t size = take();
    aLines.emplace_back(aIn, size);
    aIn += size;
  }
  return aIn;
}

std::size_t PackedSize(const std::vector<std::string>& aLines) {
  std::size_t bytes = 4;
  for (const std::string& line : aLines) bytes += 4 + line.size();
  return bytes;
}
}  // namespace

void TlumWSConnection::PackHeaders() {
  std::lock_guard hold(FCSTexts);
  // Checked under the lock so a second call does nothing instead of packing vectors that were
  // already emptied.
  if (FHeadersPacked.load(std::memory_order_relaxed)) return;
  // Answer lines that can be made again from the request are not kept.
  FResponseRebuilt = CanRebuildHeadersResponse();
  if (FResponseRebuilt) std::vector<std::string>().swap(FHeadersResponse);
  auto packed = std::make_unique<char[]>(PackedSize(FHeadersRequest) + PackedSize(FHeadersResponse));
  PackLines(PackLines(packed.get(), FHeadersRequest), FHeadersResponse);
  FPackedHeaders = std::move(packed);
  // Set with release only after the buffer is in place, so a reader that sees the flag through the
  // acquire load in UnpackHeaders also sees the buffer.
  FHeadersPacked.store(true, std::memory_order_release);
}

// UnpackHeaders tests the flag without the lock; testing again here keeps two threads from both
// unpacking. Rebuilding comes after the request lines are back because it reads them.
void TlumWSConnection::UnpackHeadersSlow() {
  std::lock_guard hold(FCSTexts);
  if (!FHeadersPacked.load(std::memory_order_relaxed)) return;
  UnpackLines(UnpackLines(FPackedHeaders.get(), FHeadersRequest), FHeadersResponse);
  FPackedHeaders.reset();
  if (FResponseRebuilt) RebuildHeadersResponse();
  FHeadersPacked.store(false, std::memory_order_release);
}

// qmNone gives null, which callers take as "send now"; the other levels make their queue on first
// use.
TlumQueueList* TlumWSConnection::QueueFor(TwsQueueMsgLevels aLevel) {
  switch (aLevel) {
    case qmLevel0: return &FQueueLevel0.Get();
    case qmLevel1: return &FQueueLevel1.Get();
    case qmLevel2: return &FQueueLevel2.Get();
    case qmNone: break;
  }
  return nullptr;
}

TlumQueueList& TlumWSConnection::QueueLevel(int aLevel) {
  return *QueueFor(static_cast<TwsQueueMsgLevels>(qmLevel0 + aLevel));
}

void TlumWSConnection::SetExtensions(const TlumWSExtensions& Value) { FExtensions->Assign(Value); }

// Counted whether the message is sent or held back. The entry copies the text, since the view may
// not outlive the call, and the list owns the entry after release.
void TlumWSConnection::WriteData(std::string_view aText, int aSize, TwsStreaming aStreaming) {
  metrics::MessageOut(aText.size());
  if (TlumQueueList* queue = QueueFor(FQueueOptions.Text().Level())) {
    auto entry = std::make_unique<TlumQueueObject>();
    entry->OpCode = opText;
    entry->Text = aText;
    entry->Size = aSize;
    entry->Streaming = aStreaming;
    queue->Add(entry.release());
    return;
  }
  DoWriteData(aText, aSize, aStreaming);
}

// SetStream copies the bytes for the same reason.
void TlumWSConnection::WriteData(TBytesView aStream, int aSize, TwsStreaming aStreaming) {
  metrics::MessageOut(aStream.size());
  if (TlumQueueList* queue = QueueFor(FQueueOptions.Binary().Level())) {
    auto entry = std::make_unique<TlumQueueObject>();
    entry->OpCode = opBinary;
    entry->SetStream(aStream);
    entry->Size = aSize;
    entry->Streaming = aStreaming;
    queue->Add(entry.release());
    return;
  }
  DoWriteData(aStream, aSize, aStreaming);
}

// Clearing first keeps an earlier message from passing as the answer, and the clock starts before
// the write. With aTimeOut 50 it polls every millisecond until text arrives or 50 ms have passed;
// a timeout of zero or less returns empty at once.
std::string TlumWSConnection::WriteAndWaitData(std::string_view aText, int aTimeOut) {
  SetMsgReceived({});
  const auto start = std::chrono::steady_clock::now();
  WriteData(aText, 0, stmNone);
  if (aTimeOut <= 0) return {};
  const auto deadline = start + std::chrono::milliseconds(aTimeOut);
  for (;;) {
    std::string text = MsgReceived();
    if (!text.empty()) return text;
    if (std::chrono::steady_clock::now() >= deadline) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void TlumWSConnection::QueuePing(std::string_view aText) {
  TlumQueueList* queue = QueueFor(FQueueOptions.Ping().Level());
  if (queue == nullptr) return;
  auto entry = std::make_unique<TlumQueueObject>();
  entry->OpCode = opPing;
  entry->Text = aText;
  queue->Add(entry.release());
}

void TlumWSConnection::Ping(std::string_view aText) {
  if (FQueueOptions.Ping().Level() != qmNone) {
    QueuePing(aText);
    return;
  }
  DoPing(aText);
}

// Pong is not cleared first, so an earlier pong with the same text ends the wait at once; a
// timeout of zero or less returns false.
bool TlumWSConnection::Ping(std::string_view aText, int aTimeOut) {
  const auto start = std::chrono::steady_clock::now();
  Ping(aText);
  if (aTimeOut <= 0) return false;
  const auto deadline = start + std::chrono::milliseconds(aTimeOut);
  for (;;) {
    if (Pong() == aText) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Only a ping that finds FFirstPing still zero, the "never" value, stores it; LastPing is
// overwritten on every ping.
void TlumWSConnection::DoPing(std::string_view /*aText*/) {
  const TwsTime now = std::chrono::system_clock::now();
  TwsTime::rep zero = 0;
  FFirstPing.compare_exchange_strong(zero, now.time_since_epoch().count(),
                                     std::memory_order_relaxed);
  StoreTime(FLastPing, now);
}

std::string TlumWSConnection::Pong() {
  std::lock_guard hold(FCSTexts);
  return WSRare().Pong;
}

void TlumWSConnection::SetPong(std::string Value) {
  std::lock_guard hold(FCSTexts);
  FWSRare.Get().Pong = std::move(Value);
}

void TlumWSConnection::Disconnect(int /*aCloseCode*/) { SetDisconnected(true); }

// Marking the connection first frees held-back messages before the close is written.
void TlumWSConnection::Close(int aCloseCode) {
  SetDisconnected(true);
  WriteClose(aCloseCode);
}

void TlumWSConnection::WriteClose(int /*aCloseCode*/) { SetDisconnected(true); }

// exchange returns the earlier value, so only the thread that flips the flag to true frees the
// queues; Peek skips levels that were never made. Setting false only clears the flag.
void TlumWSConnection::SetDisconnected(bool Value) {
  if (Value) {
    // Only the first marking frees the held-back messages.
    if (!FDisconnected.exchange(true, std::memory_order_acq_rel)) {
      for (TlumLazy<TlumQueueList>* level : {&FQueueLevel0, &FQueueLevel1, &FQueueLevel2})
        if (TlumQueueList* queue = level->Peek()) queue->FreeObjects();
    }
    return;
  }
  FDisconnected.store(false, std::memory_order_release);
}

void TlumWSConnection::DoSubscribe(std::string_view aChannels) {
  // For "a,b,a", a and b are added, and the second a, matched by SameText, is skipped without any
  // notice.
  for (std::string_view name : SplitCommas(aChannels)) {
    {
      std::lock_guard hold(IndexedCS(0));
      std::vector<std::string>& subscriptions = FWSRare.Get().Subscriptions;
      bool found = false;
      for (const std::string& s : subscriptions) {
        if (SameText(s, name)) {
          found = true;
          break;
        }
      }
      if (found) continue;
      subscriptions.emplace_back(name);
    }
    // The lock is released first, so the watcher and the event run outside it.
    if (FChannelWatcher != nullptr) FChannelWatcher->ChannelChanged(this, std::string(name), true);
    if (OnSubscription) OnSubscription(this, std::string(name));
  }
}

void TlumWSConnection::DoUnSubscribe(std::string_view aChannels) {
  for (std::string_view name : SplitCommas(aChannels)) {
    {
      std::lock_guard hold(IndexedCS(0));
      // No rare data means nothing was ever subscribed; only the first match is removed.
      TWSRare* rare = FWSRare.Peek();
      if (rare == nullptr) continue;
      auto it = rare->Subscriptions.begin();
      while (it != rare->Subscriptions.end() && !SameText(*it, name)) ++it;
      if (it == rare->Subscriptions.end()) continue;
      rare->Subscriptions.erase(it);
    }
    if (FChannelWatcher != nullptr) FChannelWatcher->ChannelChanged(this, std::string(name), false);
    if (OnUnSubscription) OnUnSubscription(this, std::string(name));
  }
}

// An empty channel counts as subscribed; otherwise any one listed name matching gives true, as
// "x,y" does when only y is held.
bool TlumWSConnection::Subscribed(std::string_view aChannel) {
  if (aChannel.empty()) return true;
  const auto names = SplitCommas(aChannel);
  std::lock_guard hold(IndexedCS(0));
  for (std::string_view name : names) {
    for (const std::string& s : WSRare().Subscriptions) {
      if (SameText(s, name)) return true;
    }
  }
  return false;
}

// Returns a copy so the caller can walk the list without holding the lock.
std::vector<std::string> TlumWSConnection::Subscriptions() {
  std::lock_guard hold(IndexedCS(0));
  return WSRare().Subscriptions;
}

}  // namespace quillon
