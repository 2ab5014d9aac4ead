// One owner for every C handle: a unique_ptr whose deleter is the library's free function,
// named in the type (`CHandle<CURL, curl_easy_cleanup>`).
#pragma once

#include <memory>

namespace orvelle {

template <auto Free>
struct FreeWith {
  template <class T>
  void operator()(T* handle) const {
    Free(handle);
  }
};

template <class T, auto Free>
using CHandle = std::unique_ptr<T, FreeWith<Free>>;

}  // namespace orvelle
