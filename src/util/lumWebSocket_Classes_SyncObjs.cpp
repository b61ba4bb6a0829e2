// TlumCriticalSection and TlumThreadList.
#include "util/lumWebSocket_Classes_SyncObjs.h"

#include <new>

#include "platform/win32/CriticalSection.h"

namespace quillon {

// The CRITICAL_SECTION is built with placement new inside the FSection byte array. The
// static_asserts stop the build if it would not fit in that room or would need stricter alignment
// than the array gives.
TlumCriticalSection::TlumCriticalSection() {
  static_assert(sizeof(CRITICAL_SECTION) <= sizeof(FSection));
  static_assert(alignof(CRITICAL_SECTION) <= alignof(pthread_mutex_t));
  InitializeCriticalSection(::new (static_cast<void*>(FSection)) CRITICAL_SECTION);
}

TlumCriticalSection::~TlumCriticalSection() {
  DeleteCriticalSection(Section());
  // Because placement new created the object, no compiler-generated destructor runs for it. It is
  // ended by hand, after DeleteCriticalSection has released what the platform holds for it.
  Section()->~CRITICAL_SECTION();
}

CRITICAL_SECTION* TlumCriticalSection::Section() {
  // std::launder is needed to reach the object that placement new created inside the byte array
  // through a pointer of the array's own address.
  return std::launder(reinterpret_cast<CRITICAL_SECTION*>(FSection));
}

void TlumCriticalSection::Acquire() { EnterCriticalSection(Section()); }

void TlumCriticalSection::Release() { LeaveCriticalSection(Section()); }

bool TlumCriticalSection::TryAcquire() { return TryEnterCriticalSection(Section()) != 0; }

TlumThreadList::TlumThreadList() = default;

TlumThreadList::~TlumThreadList() {
  // Clearing under the lock means a thread that still holds the lock from LockList finishes before
  // the list is emptied.
  TLocked hold(*this);
  FList.Clear();
}

TList* TlumThreadList::LockList() {
  // Returns with the lock still held. Each LockList must be paired with exactly one UnlockList.
  // The same thread may call the list's own operations in between, since the lock is re-entrant.
  FLock.Acquire();
  return &FList;
}

void TlumThreadList::UnlockList() { FLock.Release(); }

void TlumThreadList::Add(void* Item) {
  TLocked hold(*this);
  // dupAccept skips the linear IndexOf search. For example, with dupIgnore, adding pointer p twice
  // leaves one p. With dupError, the second add throws, and TLocked releases the lock as the
  // exception unwinds.
  if (FDuplicates != dupAccept && FList.IndexOf(Item) >= 0) {
    if (FDuplicates == dupError) throw EListError::Duplicate(Item);
    return;
  }
  FList.Add(Item);
}

void TlumThreadList::Delete(int Index) {
  TLocked hold(*this);
  FList.Delete(Index);
}

void TlumThreadList::RemoveItem(void* Item, TDirection Direction) {
  TLocked hold(*this);
  FList.RemoveItem(Item, Direction);
}

void TlumThreadList::Clear() {
  TLocked hold(*this);
  FList.Clear();
}

TDuplicates TlumThreadList::Duplicates() {
  TLocked hold(*this);
  return FDuplicates;
}

void TlumThreadList::SetDuplicates(TDuplicates Value) {
  TLocked hold(*this);
  FDuplicates = Value;
}

// Under the lock: an unlocked read of the count would race with writers.
bool TlumThreadList::IsEmpty() {
  TLocked hold(*this);
  return FList.IsEmpty();
}

}  // namespace quillon
