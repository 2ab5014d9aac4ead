// JSON text of a value whose strings may come from another program, a file or the user, and so
// need not be valid UTF-8.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace orvelle {

// Invalid UTF-8 sequences come out as U+FFFD instead of making the writer throw. Non-ASCII
// characters are written as they are. `indent` as nlohmann's dump: -1 for one line.
template <class Json>
std::string json_text(const Json& value, int indent = -1) {
  return value.dump(indent, ' ', /*ensure_ascii=*/false, Json::error_handler_t::replace);
}

}  // namespace orvelle
