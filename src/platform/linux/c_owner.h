// One owner type for C handles: a unique_ptr whose deleter calls the library's release function,
// so `COwner<GVariant, g_variant_unref>` owns one reference and releases it when it goes.
#pragma once

#include <memory>

namespace orvelle::platform::linux_backend {

template <auto Release>
struct ReleaseWith {
  template <class T>
  void operator()(T* handle) const {
    Release(handle);
  }
};

template <class T, auto Release>
using COwner = std::unique_ptr<T, ReleaseWith<Release>>;

}  // namespace orvelle::platform::linux_backend
