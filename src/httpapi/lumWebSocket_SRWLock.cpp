/*
 * Builds a slim reader/writer lock inside the object's own byte storage, then forwards every
 * acquire, release and try call to the platform functions through that storage; the try calls turn
 * a nonzero result into true.
 */
#include "httpapi/lumWebSocket_SRWLock.h"

#include <new>

#include "platform/win32/SRWLock.h"

namespace quillon {

TlumSRWLock::TlumSRWLock() {
  static_assert(sizeof(SRWLOCK) == sizeof(fHandle));
  static_assert(alignof(SRWLOCK) <= alignof(std::uint64_t));
  // Placement new starts a lock object's lifetime in the byte array, so Handle can legally point
  // at it.
  InitializeSRWLock(::new (static_cast<void*>(fHandle)) SRWLOCK{});
}

// Launder is needed because the lock lives in a byte array, not a declared lock member.
SRWLOCK* TlumSRWLock::Handle() { return std::launder(reinterpret_cast<SRWLOCK*>(fHandle)); }

void TlumSRWLock::AcquireShared() { AcquireSRWLockShared(Handle()); }
void TlumSRWLock::ReleaseShared() { ReleaseSRWLockShared(Handle()); }
void TlumSRWLock::AcquireExclusive() { AcquireSRWLockExclusive(Handle()); }
void TlumSRWLock::ReleaseExclusive() { ReleaseSRWLockExclusive(Handle()); }
bool TlumSRWLock::TryAcquireShared() { return TryAcquireSRWLockShared(Handle()) != 0; }
bool TlumSRWLock::TryAcquireExclusive() { return TryAcquireSRWLockExclusive(Handle()) != 0; }

}  // namespace quillon
