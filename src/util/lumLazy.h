// A member that exists only once something is put in it: until then its owner holds one
// pointer. Per-connection state that most connections never use lives in these, so an idle
// connection stays small.
#pragma once

#include <atomic>

namespace quillon {

template <class T>
class TlumLazy {
 public:
  TlumLazy() = default;
  ~TlumLazy() { delete FObject.load(std::memory_order_acquire); }
  TlumLazy(const TlumLazy&) = delete;
  TlumLazy& operator=(const TlumLazy&) = delete;

  // The object, or null while it has not been made.
  T* Peek() const { return FObject.load(std::memory_order_acquire); }
  // The object, made on the first call; any thread (two first callers get the same one).
  T& Get() {
    T* current = FObject.load(std::memory_order_acquire);
    if (current != nullptr) return *current;
    T* made = new T();
    if (FObject.compare_exchange_strong(current, made, std::memory_order_acq_rel,
                                        std::memory_order_acquire)) {
      return *made;
    }
    delete made;
    return *current;
  }

 private:
  std::atomic<T*> FObject{nullptr};
};

}  // namespace quillon
