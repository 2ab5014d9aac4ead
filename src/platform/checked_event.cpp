/*
 * Validates an event's name and payload at one point, so a CheckedEvent exists only for input that
 * passed both tests.
 */
#include "platform/checked_event.h"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

namespace orvelle::platform {

Result<CheckedEvent> check_event(std::string_view name, std::string payload_json) {
  // The unsigned char parameter keeps isalnum defined for bytes above 127; an empty name fails, as
  // does "a b".
  const bool valid_name = !name.empty() && std::ranges::all_of(name, [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_';
  });
  if (!valid_name) {
    return fail("invalid event name \"" + std::string(name) +
                "\": only letters, digits, '-', '/', ':' and '_' are allowed");
  }
  // accept only parses and builds no value; "{}" and "1" pass, "{" or "1 2" fail.
  if (!nlohmann::json::accept(payload_json)) {
    return fail("the payload of event " + std::string(name) + " is not JSON");
  }
  return CheckedEvent(std::string(name), std::move(payload_json));
}

}  // namespace orvelle::platform
