// TlumTCPConnection_Base: reference count, locks, GUID identity.
#include "connection/lumTCP_Classes.h"

#include "platform/win32/Guid.h"

namespace quillon {

TlumTCPConnection_Base::TlumTCPConnection_Base() = default;

TlumTCPConnection_Base::~TlumTCPConnection_Base() = default;

// The flag is stored before Release because dropping the creator's reference may destroy the
// object; the release store pairs with the acquire load in Freed.
void TlumTCPConnection_Base::Free() {
  FFreed.store(true, std::memory_order_release);
  Release();
}

void TlumTCPConnection_Base::DoEnterCS() { FCS.Acquire(); }

// Index 1 and 0 have their own locks, and 2 to 5 map to FCSArrayMore slots 0 to 3 (index 4 gives
// slot 2); any other index throws std::out_of_range.
TlumCriticalSection& TlumTCPConnection_Base::IndexedCS(int aIndex) {
  if (aIndex == 1) return FCSTexts;
  if (aIndex == 0) return FCSSubscriptions.Get();
  if (aIndex < 0 || aIndex >= 6) throw std::out_of_range("lock index");
  return FCSArrayMore.Get()[static_cast<std::size_t>(aIndex - 2)];
}

void TlumTCPConnection_Base::DoEnterCS(int aIndex) { IndexedCS(aIndex).Acquire(); }

void TlumTCPConnection_Base::DoLeaveCS() { FCS.Release(); }

void TlumTCPConnection_Base::DoLeaveCS(int aIndex) { IndexedCS(aIndex).Release(); }

const std::string& TlumTCPConnection_Base::GetGuid() {
  // Any thread may ask first; the text never changes afterwards.
  std::call_once(FGuidOnce, [this] { FGuid = platform::NewGuidHex32(); });
  return FGuid;
}

// Copies the text while holding the lock, so the caller never keeps a reference that another
// thread may overwrite.
std::string TlumTCPConnection_Base::MsgReceived() {
  std::lock_guard hold(FCSTexts);
  return Rare().MsgReceived;
}

void TlumTCPConnection_Base::SetMsgReceived(std::string Value) {
  std::lock_guard hold(FCSTexts);
  FRare.Get().MsgReceived = std::move(Value);
}

}  // namespace quillon
