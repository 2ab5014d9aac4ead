// Owners for C handles: every handle the program keeps has exactly one, from the moment it is
// made. `Handle` is the sole owner of a handle a release function lets go of; `RefPtr` a counted
// reference to a C object.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

namespace orvelle {

// Lets go of a handle with `Free`; the deleter of both owners below.
template <auto Free>
struct FreeWith {
  template <class T>
  void operator()(T* handle) const {
    Free(handle);
  }
};

// The sole owner of a C handle that `Free` lets go of.
template <class T, auto Free>
using Handle = std::unique_ptr<T, FreeWith<Free>>;

// A counted reference to a C object. Made from a pointer it adopts that reference (what a
// constructor or a *_ref call returned); retain() and copies take one more with `Ref`; the
// owner drops its own with `Unref`.
template <class T, auto Ref, auto Unref>
class RefPtr {
 public:
  RefPtr() = default;
  RefPtr(std::nullptr_t) {}
  explicit RefPtr(T* adopted) : handle_(adopted) {}
  static RefPtr retain(T* object) {
    if (object != nullptr) Ref(object);
    return RefPtr(object);
  }
  RefPtr(const RefPtr& other) : handle_(retain(other.get()).release()) {}
  RefPtr& operator=(const RefPtr& other) {
    if (this != &other) reset(retain(other.get()).release());
    return *this;
  }
  RefPtr(RefPtr&&) noexcept = default;
  RefPtr& operator=(RefPtr&&) noexcept = default;

  T* get() const { return handle_.get(); }
  explicit operator bool() const { return handle_ != nullptr; }
  // Hands the reference over to C code that takes it.
  T* release() { return handle_.release(); }
  void reset(T* adopted = nullptr) { handle_.reset(adopted); }

 private:
  Handle<T, Unref> handle_;
};

}  // namespace orvelle
