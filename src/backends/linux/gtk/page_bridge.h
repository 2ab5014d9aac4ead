// The page side of the shell: the application's own origin, the per-run bridge key, the
// script that gives the application's pages `nativeBridge`, the checks every page call passes
// before it reaches the program, and the script that hands an event to the page's listeners.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/backend_support.h"
#include "platform/context.h"
#include "util/result.h"

namespace orvelle::platform::gtk {

inline constexpr char kPageScheme[] = "orvelle";
inline constexpr char kAppOrigin[] = "orvelle://localhost";
// The name of the script message handler the bridge posts its calls to.
inline constexpr char kBridgeHandler[] = "orvelle";
inline constexpr std::size_t kMaxCallArgsBytes = 1024 * 1024;

// Whether `uri` belongs to the application's own origin (orvelle://localhost, no port, no
// user).
bool is_app_origin(std::string_view uri);

// A window record's url resolved against the application's origin ("index.html" →
// "orvelle://localhost/index.html").
Result<std::string> resolve_page_url(std::string_view url);

// 128 random bits from the kernel, as 32 hex digits.
Result<std::string> make_bridge_key();

bool is_granted(const std::vector<Grant>& grants, std::string_view window_label,
                std::string_view group, std::string_view command);

// The user script injected at document start into the top frame of the application's pages.
// The key stays inside the script's closure, where the page's own scripts cannot read it.
std::string bridge_script(std::string_view bridge_key, std::string_view window_label,
                          bool may_listen);

// What a page posted to the bridge's message handler; a field that was not a string is none.
struct BridgeMessage {
  std::optional<std::string> key;
  std::optional<std::string> command;
  std::optional<std::string> args_json;
};

struct BridgeCall {
  std::string command;
  nlohmann::json args;
};

// A page call the program may see: it carries this run's key, comes from a page of the
// application's origin, and has arguments that are a JSON object of at most 1 MiB.
Result<BridgeCall> accept_bridge_call(const BridgeMessage& message, std::string_view bridge_key,
                                      std::string_view page_uri);

// The text the bridge's reply carries: {"ok":<result>} or {"error":"<text>"}. A result that
// is not JSON becomes an error.
std::string bridge_reply(std::string_view command, const Result<std::string>& answer);

// The script that hands an event to the page's listeners. The checked payload is one JSON
// value, and so also a JavaScript expression that can stand in the script as it is.
std::string event_dispatch_script(const CheckedEvent& event);

}  // namespace orvelle::platform::gtk
