// Fallible operations return a value or an error with a human-readable description.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace orvelle {

struct Error {
  std::string message;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error{std::move(message)});
}

}  // namespace orvelle
