/*
 * Builds the bridge between the application's pages and the program. A per-run key from kernel
 * random bytes is inlined into an injected script's closure. Each page message is then checked by
 * accept_bridge_call against that key, the page's origin and the argument limits before it becomes
 * a BridgeCall. Answers travel back as script text: bridge_reply wraps a command's result as
 * {"ok":...} or {"error":...}, which the script's invoke parses to resolve or reject its promise.
 * event_dispatch_script calls the dispatcher that the bridge script defined on window.
 */
#include "backends/linux/gtk/page_bridge.h"

#include <glib.h>
#include <sys/random.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "backends/linux/gtk/c_handles.h"
#include "util/json_text.h"

namespace orvelle::platform::gtk {

namespace {

using nlohmann::json;

// Texts from configuration or errors may hold any bytes: never let JSON encoding throw.
std::string json_string(std::string_view text) {
  // The result is a quoted JSON string literal, which is also a valid JavaScript string, so
  // bridge_script and bridge_reply can splice it straight into their text.
  return json_text(json(std::string(text)));
}

// Compares every byte, so the time taken tells nothing about how much of a guess was right.
bool same_secret(std::string_view given, std::string_view expected) {
  // Returning early on a length mismatch reveals only the length, and every key from
  // make_bridge_key has the same 32 characters.
  if (given.size() != expected.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < given.size(); ++i) {
    // The XOR is zero only where two bytes match; OR-ing it in keeps any mismatch, so the loop
    // never stops early.
    difference |= static_cast<unsigned char>(given[i] ^ expected[i]);
  }
  return difference == 0;
}

// The bridge. `key` and the listeners live only in this closure; the functions the page needs
// are captured before any page script runs, so replacing them later cannot reach the key.
constexpr char kBridgeScriptBody[] = R"JS(
  const handler = window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers[handlerName];
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const freeze = Object.freeze;
  const defineProperty = Object.defineProperty;
  const PromiseType = Promise;
  const namePattern = /^[A-Za-z0-9\-\/:_]+$/;
  const listeners = new Map();
  const report = (error) => {
    if (typeof reportError === "function") reportError(error);
    else setTimeout(() => { throw error; });
  };
  const errorText = (error) =>
      String(error !== null && typeof error === "object" && "message" in error ? error.message : error);

  const invoke = (cmd, args) => new PromiseType((resolve, reject) => {
    let text;
    try {
      text = stringify(args === undefined ? {} : args);
    } catch (error) {
      reject(errorText(error));
      return;
    }
    post({ key, cmd: String(cmd), args: text === undefined ? "" : text }).then((reply) => {
      const answer = parse(reply);
      if (answer.error !== undefined) reject(answer.error);
      else resolve(answer.ok);
    }, (error) => reject(errorText(error)));
  });

  const listen = (event, handler) => new PromiseType((resolve, reject) => {
    if (!mayListen) {
      reject("event.listen not allowed for window " + windowLabel);
      return;
    }
    if (typeof event !== "string" || !namePattern.test(event)) {
      reject("invalid event name " + stringify(String(event)) +
             ": only letters, digits, '-', '/', ':' and '_' are allowed");
      return;
    }
    if (typeof handler !== "function") {
      reject("the handler for event " + event + " is not a function");
      return;
    }
    let list = listeners.get(event);
    if (list === undefined) {
      list = [];
      listeners.set(event, list);
    }
    list.push(handler);
    resolve();
  });

  const dispatch = (event, payload) => {
    const list = listeners.get(event);
    if (list === undefined) return;
    for (const handler of list.slice()) {
      try {
        handler({ event, payload });
      } catch (error) {
        report(error);
      }
    }
  };

  defineProperty(window, "nativeBridge", {
    value: freeze({ core: freeze({ invoke }), event: freeze({ listen }) }),
    enumerable: true,
  });
  defineProperty(window, dispatcherName, { value: dispatch });
})();
)JS";

// The bridge script defines this name on window with only a value, so the page cannot overwrite it
// or list it. event_dispatch_script calls it by the same name.
constexpr char kDispatcherName[] = "__orvelleDispatch";

}  // namespace

bool is_app_origin(std::string_view uri) {
  // g_uri_parse needs a NUL-terminated string, hence the copy; text that does not parse as a URI
  // fails the check.
  GUriRef parsed(g_uri_parse(std::string(uri).c_str(), G_URI_FLAGS_NONE, nullptr));
  if (!parsed) return false;
  const char* scheme = g_uri_get_scheme(parsed.get());
  const char* host = g_uri_get_host(parsed.get());
  return scheme != nullptr && g_ascii_strcasecmp(scheme, kPageScheme) == 0 && host != nullptr &&
         g_ascii_strcasecmp(host, "localhost") == 0 && g_uri_get_port(parsed.get()) == -1 &&
         g_uri_get_userinfo(parsed.get()) == nullptr;
}

Result<std::string> resolve_page_url(std::string_view url) {
  GError* raw_error = nullptr;
  GCharPtr resolved(g_uri_resolve_relative((std::string(kAppOrigin) + "/").c_str(),
                                           std::string(url).c_str(), G_URI_FLAGS_NONE, &raw_error));
  // Taking ownership at once frees the error on both the success and the failure path.
  GErrorPtr error(raw_error);
  if (!resolved) {
    return fail("invalid window url \"" + std::string(url) +
                "\": " + (error ? error->message : "cannot resolve it"));
  }
  return std::string(resolved.get());
}

Result<std::string> make_bridge_key() {
  std::array<std::uint8_t, 16> bits{};
  std::size_t filled = 0;
  // getrandom may fill fewer bytes than asked; the loop keeps what it already has and asks only
  // for the rest.
  while (filled < bits.size()) {
    const ssize_t got = ::getrandom(bits.data() + filled, bits.size() - filled, 0);
    if (got < 0) {
      // A signal that interrupts the call is not a failure, so the same request is simply made
      // again.
      if (errno == EINTR) continue;
      return fail(std::string("cannot make the page bridge key: ") + std::strerror(errno));
    }
    filled += static_cast<std::size_t>(got);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key;
  for (auto byte : bits) {
    // Each byte gives two digits, high half first: 0x3f becomes "3f", so 16 bytes make 32
    // characters.
    key += kHex[byte >> 4];
    key += kHex[byte & 0xf];
  }
  return key;
}

bool is_granted(const std::vector<Grant>& grants, std::string_view window_label,
                std::string_view group, std::string_view command) {
  for (const auto& grant : grants) {
    // A grant counts only when both its window label and its group match exactly. Any matching
    // grant that lists the command is enough, and an empty list grants nothing.
    if (grant.window_label != window_label || grant.group != group) continue;
    for (const auto& granted : grant.commands) {
      if (granted == command) return true;
    }
  }
  return false;
}

std::string bridge_script(std::string_view bridge_key, std::string_view window_label,
                          bool may_listen) {
  // This prelude opens the arrow function that kBridgeScriptBody closes with "})();". The
  // constants it declares are the free names that the body reads.
  std::string script = "(() => {\n  \"use strict\";\n";
  script += "  const key = " + json_string(bridge_key) + ";\n";
  script += "  const windowLabel = " + json_string(window_label) + ";\n";
  // The flag is written as a bare boolean literal, not a string, so the body's !mayListen test
  // works on it directly.
  script += std::string("  const mayListen = ") + (may_listen ? "true" : "false") + ";\n";
  script += "  const handlerName = " + json_string(kBridgeHandler) + ";\n";
  script += "  const dispatcherName = " + json_string(kDispatcherName) + ";\n";
  script += kBridgeScriptBody;
  return script;
}

Result<BridgeCall> accept_bridge_call(const BridgeMessage& message, std::string_view bridge_key,
                                      std::string_view page_uri) {
  // The key is checked first, so a message without this run's key is refused before its origin or
  // command is looked at.
  if (!message.key || !same_secret(*message.key, bridge_key)) {
    return fail("the call did not come through this page's bridge");
  }
  if (!is_app_origin(page_uri)) return fail("commands are served only to the application's pages");
  if (!message.command || message.command->empty()) return fail("the call names no command");
  const std::string& command = *message.command;
  if (!message.args_json) return fail("the call of command " + command + " has no arguments");
  // The size is checked on the raw text before parsing, so an oversized text is never parsed. The
  // limit is 1048576 bytes.
  if (message.args_json->size() > kMaxCallArgsBytes) {
    return fail("the arguments of command " + command + " are larger than 1 MiB");
  }
  // With exceptions off, malformed text yields a discarded value instead of throwing.
  auto args = json::parse(*message.args_json, nullptr, /*allow_exceptions=*/false);
  if (args.is_discarded()) return fail("the arguments of command " + command + " are not JSON");
  // Valid JSON that is not an object, such as [] or 5, is refused too. The script sends "{}" when
  // a call passes no arguments.
  if (!args.is_object()) {
    return fail("the arguments of command " + command + " are not a JSON object");
  }
  return BridgeCall{command, std::move(args)};
}

std::string bridge_reply(std::string_view command, const Result<std::string>& answer) {
  // The page's invoke rejects with this message text.
  if (!answer) return "{\"error\":" + json_string(answer.error().message) + "}";
  // json::accept only validates; the text is then spliced in unchanged, so an answer "[1,2]" gives
  // {"ok":[1,2]}.
  if (!json::accept(*answer)) {
    return "{\"error\":" +
           json_string("command " + std::string(command) + " answered with malformed JSON") + "}";
  }
  return "{\"ok\":" + *answer + "}";
}

std::string event_dispatch_script(const CheckedEvent& event) {
  // The && guard makes the script do nothing on a page where the dispatcher was never defined. For
  // event "a/b" with payload 5 the text is window.__orvelleDispatch &&
  // window.__orvelleDispatch("a/b", 5);
  std::string script = "window." + std::string(kDispatcherName) + " && window." + kDispatcherName +
                       "(" + json_string(event.name()) + ", ";
  script += event.payload();
  script += ");";
  return script;
}

}  // namespace orvelle::platform::gtk
