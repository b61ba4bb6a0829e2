// TlumSRWLock, a thin object over a slim reader/writer lock, and TlumSRWLockList, a
// pointer list guarded by one: exclusive to change, shared to read. Neither is
// re-entrant; the list's own operations take no lock, so callers bracket them.
#pragma once

#include <cstdint>

#include "util/lumList.h"

namespace quillon::platform {
struct SRWLOCK;
}  // namespace quillon::platform

namespace quillon {

// Calls the lock functions directly: they are linked in, nothing to resolve at run time.
// The lower-case aliases make it a SharedMutex for std::unique_lock / std::shared_lock.
class TlumSRWLock {
 public:
  TlumSRWLock();
  TlumSRWLock(const TlumSRWLock&) = delete;
  TlumSRWLock& operator=(const TlumSRWLock&) = delete;

  void AcquireShared();
  void ReleaseShared();
  void AcquireExclusive();
  void ReleaseExclusive();
  // Never wait; true when the lock was taken.
  bool TryAcquireShared();
  bool TryAcquireExclusive();

  void lock() { AcquireExclusive(); }
  void unlock() { ReleaseExclusive(); }
  bool try_lock() { return TryAcquireExclusive(); }
  void lock_shared() { AcquireShared(); }
  void unlock_shared() { ReleaseShared(); }
  bool try_lock_shared() { return TryAcquireShared(); }

 private:
  platform::SRWLOCK* Handle();
  // The platform's lock word, opaque here so that this header, which the public face
  // includes, names no platform type; the .cpp checks that it fits.
  alignas(std::uint64_t) unsigned char fHandle[sizeof(void*)];
};
static_assert(sizeof(TlumSRWLock) == sizeof(void*), "the lock is a single word");

// Does not own its items. LockList/ShareList return the list itself so that calls can be
// chained; release with UnLockList/UnShareList even when an operation throws.
class TlumSRWLockList : public TList {
 public:
  TlumSRWLockList* LockList() {
    FLock.AcquireExclusive();
    return this;
  }
  void UnLockList() { FLock.ReleaseExclusive(); }
  TlumSRWLockList* ShareList() {
    FLock.AcquireShared();
    return this;
  }
  void UnShareList() { FLock.ReleaseShared(); }

  TlumSRWLock& Lock() { return FLock; }

 private:
  TlumSRWLock FLock;
};

}  // namespace quillon
