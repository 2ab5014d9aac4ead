// A value behind a mutex of its own. The lock remembers when a holder unwound abnormally
// (an exception left its scope while it held the lock); taking it afterwards throws
// LockPoisoned, so a half-written value is never used.
#pragma once

#include <exception>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace orvelle {

struct LockPoisoned : std::runtime_error {
  LockPoisoned()
      : std::runtime_error("a lock was poisoned by a thread that failed while holding it") {}
};

template <class T>
class Guarded {
 public:
  class Ref {
   public:
    Ref(Ref&&) = delete;
    Ref& operator=(Ref&&) = delete;
    ~Ref() {
      if (std::uncaught_exceptions() > exceptions_at_entry_) owner_.poisoned_ = true;
    }
    T& operator*() { return owner_.value_; }
    T* operator->() { return &owner_.value_; }

   private:
    friend class Guarded;
    explicit Ref(Guarded& owner)
        : owner_(owner), lock_(owner.mutex_), exceptions_at_entry_(std::uncaught_exceptions()) {
      if (owner_.poisoned_) throw LockPoisoned();
    }
    Guarded& owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_entry_;
  };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Holds the lock until the returned reference goes out of scope.
  [[nodiscard]] Ref lock() { return Ref(*this); }

  // A copy taken under the lock.
  T get() { return *lock(); }
  void set(T value) { *lock() = std::move(value); }

 private:
  std::mutex mutex_;
  T value_{};
  bool poisoned_ = false;  // only read and written under mutex_
};

}  // namespace orvelle
