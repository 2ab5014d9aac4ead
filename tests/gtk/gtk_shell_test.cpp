// The GTK/WebKitGTK shell against a real X server, window manager and web engine: pages served
// from the application's origin, the page bridge, events, dialogs, windows and the event loop.
#include "backends/linux/gtk/shell_gtk.h"

#include <arpa/inet.h>
#include <brotli/encode.h>
#include <cairo-xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "backends/linux/gdbus_handles.h"
#include "backends/linux/gtk/page_bridge.h"
#include "backends/linux/gtk/tray_gtk.h"
#include "backends/linux/gtk/window_gtk.h"
#include "config/icons.h"
#include "platform/invoke.h"
#include "platform/runtime.h"
#include "platform/tray.h"
#include "support/gtk_page.h"
#include "support/process.h"
#include "support/scoped_env.h"
#include "support/shell_contract.h"
#include "util/channel.h"

// Last: Xlib's macros (None, Bool, Status, …) would clash with the names in the headers above.
#include <GL/glx.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace orvelle::platform::gtk {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// How long any wait may take before the test gives up on it. Never a pace: every wait ends as
// soon as what it waits for happens.
constexpr auto kPatience = 30s;

// ---- The test page ----

constexpr char kIndexHtml[] = R"HTML(<!doctype html>
<html>
<head>
<meta charset="utf-8">
<title>Test page</title>
<link rel="stylesheet" href="style.css">
<script src="data.js"></script>
</head>
<body>
<iframe src="frame.html"></iframe>
<script>
  const record = (what, details) =>
      nativeBridge.core.invoke("record", Object.assign({ what, where: location.search }, details));
  if (window.nativeBridge) {
    const recordEvent = (event) => record("event", { event: event.event, payload: event.payload });
    Promise.all([nativeBridge.event.listen("tick", recordEvent),
                 nativeBridge.event.listen("tock", recordEvent)])
        .then(() => "ok", (error) => String(error))
        .then((listen) => record("ready", { listen }));
  }
</script>
</body>
</html>
)HTML";
// Served as frame.html for the iframe in index.html; the bridge test reads its text "frame" to
// know the frame really loaded before checking that it has no bridge.
constexpr char kFrameHtml[] = "<!doctype html><p>frame</p>";
// PageScheme reads this colour back as "rgb(18, 52, 86)", the decimal form of 0x12, 0x34, 0x56,
// which proves the stylesheet was fetched and applied.
constexpr char kStyleCss[] = "body { margin: 0; background: #123456; }\n";
// PageScheme checks window.dataLoaded to prove the script reference was served and run.
constexpr char kDataJs[] = "window.dataLoaded = true;\n";

// Page assets are kept brotli-compressed in the Context, and the scheme tests expect the plain
// text back. The encoder runs at quality 9 with a 2^22-byte window in text mode.
std::vector<std::uint8_t> brotli(std::string_view text) {
  // The buffer is the encoder's worst-case output size plus 64 spare bytes.
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 64);
  // On entry `size` is the room in `out`; BrotliEncoderCompress overwrites it with the bytes
  // actually written.
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(9, 22, BROTLI_MODE_TEXT, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                    out.data()));
  // Trims the buffer to the compressed bytes alone.
  out.resize(size);
  return out;
}

using orvelle::testing::window_record;

// Every window label in `may_listen` gets the event grant (emit, emit_to, listen, unlisten); a
// window left out gets none. ListeningNeedsTheEventListenGrantOfTheWindow relies on this, granting
// "main" but not "other".
Context test_context(std::vector<WindowConfig> windows,
                     std::vector<std::string> may_listen = {"main"}) {
  Context context;
  context.identity = {.product_name = "Sample",
                      .version = "1.2.3",
                      .identifier = "com.example.gtkshell",
                      .package_name = "sample"};
  context.windows = std::move(windows);
  // Every test page reads the bridge as window.nativeBridge, and the bridge tests expect `typeof
  // nativeBridge` to be "object" in the top frame.
  context.global_bridge = true;
  // One grant per label, so granting two windows takes two entries, as the event tests pass.
  for (auto& label : may_listen) {
    context.grants.push_back({.window_label = label,
                              .group = "event",
                              .commands = {"emit", "emit_to", "listen", "unlisten"}});
  }
  // Keys are absolute paths; "/nested/" is absent on purpose, and PageScheme expects it to fall
  // back to index.html.
  context.page_assets = {{"/index.html", brotli(kIndexHtml)},
                         {"/frame.html", brotli(kFrameHtml)},
                         {"/style.css", brotli(kStyleCss)},
                         {"/data.js", brotli(kDataJs)}};
  return context;
}

// ---- A running shell driven from a worker ----

// Page commands of the test program. "record" hands what the page sends to the test.
InvokeHandler test_commands(Sender<json> records) {
  // Returns true when it handled the command and false otherwise; a false makes the page see
  // "Command <name> not found". The sender is copied into the lambda so records reach
  // Session::next_record.
  return [records](App& app, Invoke& call) {
    const auto& command = call.command();
    // "record" forwards the page's argument object as sent, such as
    // {"what":"ready","where":"?main","listen":"ok"}, and answers JSON null.
    if (command == "record") {
      records.send(call.args());
      call.resolve("null");
    } else if (command == "snapshot") {
      // A fixed JSON text, which the bridge test expects back as {"ok": {...}} whatever arguments
      // are passed, "undefined" included.
      call.resolve(R"({"track":{"title":"Song"},"playing":true})");
    } else if (command == "control") {
      // A missing or non-string `action` yields the error text the bridge tests compare, for
      // example "invalid args `action` for command `control`: invalid type: integer `5`, expected
      // a string".
      auto action = call.string_arg("action");
      if (!action) {
        call.reject(action.error().message);
      } else {
        // Dumping turns the string into JSON text: toggle becomes "\"toggle\"", which the page
        // receives as the string "toggle".
        call.resolve(json(*action).dump());
      }
    } else if (command == "size") {
      // Answers with the length of `pad` as a decimal number; with no `pad` the default empty
      // string gives "0".
      call.resolve(std::to_string(call.args().value("pad", std::string()).size()));
    } else if (command == "later") {
      // Answered from another thread, after the dispatcher has returned.
      app.runtime().spawn([call = std::move(call)]() mutable { call.resolve(R"("later")"); });
    } else {
      // Unknown commands fall through to the shell's own handling.
      return false;
    }
    return true;
  };
}

// Owns one built GtkApp and the channel that carries "record" messages from pages to the worker.
// The constructor may leave it without an app, so tests check it with operator bool before calling
// run or app(). Methods marked "Worker" are called only from the scenario, off the main thread.
class Session {
 public:
  // The channel is made first so the default handler can capture its sender. When the builder
  // already has an invoke_handler, nothing ever sends records and next_record can only time out.
  explicit Session(Context context, ShellBuilder builder = {}) {
    auto [sender, receiver] = make_channel<json>();
    records_.emplace(std::move(receiver));
    if (!builder.invoke_handler) builder.invoke_handler = test_commands(sender);
    auto built = GtkApp::build(std::move(builder), std::move(context));
    // A failed build is reported but not thrown; app_ then stays null.
    EXPECT_TRUE(built.has_value()) << built.error().message;
    if (built) app_ = std::move(*built);
  }

  // Dereferences app_ without a check; valid only once operator bool is true.
  GtkApp& app() { return *app_; }
  explicit operator bool() const { return app_ != nullptr; }

  // Runs the loop on this thread and `scenario` on a worker, from Ready on; see run_scenario.
  int run(std::function<void(Session&)> scenario, std::function<void(RunEvent&)> on_event = {}) {
    // Returns the loop's exit code, which is the value passed to app().exit. Run events go both to
    // the log and to `on_event`.
    return orvelle::testing::run_scenario(
        *app_, [this, scenario] { scenario(*this); }, log_.recorder(std::move(on_event)));
  }

  // Worker: the next thing the page sent with "record"; `patience` is longer while a page
  // starts.
  json next_record(std::chrono::seconds patience = kPatience) {
    // On timeout the test fails and a null json is returned; wait_ready and the restart test stop
    // their loops on that null.
    return receive(*records_, "page record", patience);
  }

  // Worker: waits for the "ready" record of every window in `labels` (each a page that starts);
  // their listen outcomes.
  std::map<std::string, std::string> wait_ready(std::vector<std::string> labels) {
    // Only the number of labels is used, not their names, so any window's "ready" counts toward
    // it. Records that are not "ready" are read and dropped, and a second "ready" from the same
    // window does not raise the count.
    std::map<std::string, std::string> outcomes;
    while (outcomes.size() < labels.size()) {
      // Uses the longer page-start patience because each awaited record comes from a page that is
      // still loading.
      json record = next_record(testing::kPageStartPatience);
      if (record.is_null()) break;
      if (record.value("what", "") == "ready") {
        // "where" is location.search: "?main" becomes key "main", and "index.html?main&again"
        // becomes "main&again".
        outcomes[record.value("where", "?").substr(1)] = record.value("listen", "");
      }
    }
    return outcomes;
  }

  // Worker: runs `body` as an async function in the page of window `label`; the JSON of its
  // result.
  Result<json> in_page(const std::string& label, std::string body) {
    // run_in_page takes the shared app and waits at most kPatience for the page's answer.
    return testing::run_in_page(app_, label, std::move(body), kPatience);
  }

 private:
  // Waits on `from` until the deadline; on timeout or a closed channel it fails the test and
  // returns a default T, so callers go on and report their own mismatches.
  template <class T>
  T receive(Receiver<T>& from, const char* what, std::chrono::seconds patience) {
    auto got = from.receive_until(std::chrono::steady_clock::now() + patience);
    // receive_until yields a variant; only the T alternative means a value arrived.
    if (auto* value = std::get_if<T>(&got)) return std::move(*value);
    ADD_FAILURE() << "no " << what << " arrived";
    return T{};
  }

  std::shared_ptr<GtkApp> app_;
  std::optional<Receiver<json>> records_;
  orvelle::testing::RunEventLog log_;
};

// A page call made the way the page makes it; {"ok": result} or {"error": text}.
std::string call_body(const std::string& command, const std::string& args_js) {
  // The command is quoted through JSON so it is a valid JavaScript string literal; `args_js` goes
  // in unquoted, so tests can pass objects, arrays, numbers or undefined. Example: ("control", "{
  // action: 5 }") gives invoke("control", { action: 5 }).
  return "try { return { ok: await nativeBridge.core.invoke(" + json(command).dump() + ", " +
         args_js + ") }; } catch (error) { return { error: String(error) }; }";
}

// ---- Pure rules ----

TEST(PageRules, OnlyOrvelleLocalhostIsTheApplicationsOrigin) {
  // Only scheme "orvelle" with host exactly "localhost" counts, compared without regard to case; a
  // port, user info, a longer host or another scheme makes it foreign.
  const struct {
    const char* uri;
    bool app;
  } cases[] = {
      {"orvelle://localhost/index.html", true},
      {"orvelle://localhost", true},
      {"ORVELLE://LOCALHOST/app.js?x=1#y", true},
      {"orvelle://localhost:8080/index.html", false},
      {"orvelle://user@localhost/index.html", false},
      {"orvelle://localhost.evil.example/index.html", false},
      {"orvelle://other/index.html", false},
      {"http://localhost/index.html", false},
      {"data:text/html,<p>x</p>", false},
      {"about:blank", false},
      {"", false},
  };
  // The URI is printed with any failure to name the row.
  for (const auto& row : cases)
    EXPECT_EQ(is_app_origin(row.uri), row.app) << row.uri;
  // A relative path and a rooted one both resolve under the application's origin, with the query
  // kept.
  EXPECT_EQ(resolve_page_url("index.html").value(), "orvelle://localhost/index.html");
  EXPECT_EQ(resolve_page_url("/deep/page.html?q").value(), "orvelle://localhost/deep/page.html?q");
}

// accept_bridge_call judges each message against the run's key and the sending page; the outcome
// is either the accepted command or the error text.
TEST(PageRules, PageCallsMustCarryTheKeyComeFromTheAppAndHoldAJsonObject) {
  const std::string key = make_bridge_key().value();
  const std::string app_page = "orvelle://localhost/index.html";
  // `{"pad":""}` is 10 bytes, so a pad of kMaxCallArgsBytes - 10 characters makes the arguments
  // exactly the limit; one more byte, the trailing space below, exceeds it.
  const std::string at_limit = "{\"pad\":\"" + std::string(kMaxCallArgsBytes - 10, 'x') + "\"}";
  const struct {
    const char* name;
    BridgeMessage message;
    std::string page;
    // The expected command on success, or the exact error message on refusal.
    std::string outcome;  // the command, or the error
  } cases[] = {
      {"good", {key, "snapshot", "{}"}, app_page, "snapshot"},
      {"args at 1 MiB", {key, "size", at_limit}, app_page, "size"},
      {"args over 1 MiB",
       {key, "size", at_limit + " "},
       app_page,
       "the arguments of command size are larger than 1 MiB"},
      {"no key",
       {std::nullopt, "snapshot", "{}"},
       app_page,
       "the call did not come through this page's bridge"},
      {"wrong key",
       {std::string(32, '0'), "snapshot", "{}"},
       app_page,
       "the call did not come through this page's bridge"},
      {"key prefix",
       {key.substr(0, 31), "snapshot", "{}"},
       app_page,
       "the call did not come through this page's bridge"},
      {"other origin",
       {key, "snapshot", "{}"},
       "http://127.0.0.1/",
       "commands are served only to the application's pages"},
      {"no command", {key, std::nullopt, "{}"}, app_page, "the call names no command"},
      {"malformed",
       {key, "control", "{\"action\":"},
       app_page,
       "the arguments of command control are not JSON"},
      {"array",
       {key, "control", "[1]"},
       app_page,
       "the arguments of command control are not a JSON object"},
      {"no args",
       {key, "control", std::nullopt},
       app_page,
       "the call of command control has no arguments"},
  };
  // Compares the command when accepted and the error message when refused, naming the row on
  // failure.
  for (const auto& row : cases) {
    auto call = accept_bridge_call(row.message, key, row.page);
    EXPECT_EQ(call ? call->command : call.error().message, row.outcome) << row.name;
  }
  // Deep nesting is only data: it is parsed, judged and dropped without exhausting the stack.
  auto deep = accept_bridge_call({key, "x", std::string(500000, '[')}, key, app_page);
  EXPECT_FALSE(deep.has_value());
}

// ---- Pages ----

TEST(PageScheme, ServesTheDecodedFilesWithTheirContentTypes) {
  // A single hidden "main" window loading index.html?main.
  Session session(test_context({window_record("main")}));
  ASSERT_TRUE(session);
  const int code = session.run([](Session& s) {
    // Waits for the page's "ready" so that fetch runs inside a loaded page of the origin.
    s.wait_ready({"main"});
    const struct {
      const char* path;
      std::string body;
      const char* type;
    } cases[] = {
        {"/index.html", kIndexHtml, "text/html"},
        {"/style.css", kStyleCss, "text/css"},
        {"/data.js", kDataJs, "text/javascript"},
        {"/nested/", kIndexHtml, "text/html"},  // fallback to the index
    };
    for (const auto& row : cases) {
      // The fetch runs in the page, so the request goes through the custom scheme just as the
      // page's own loads do.
      auto got = s.in_page("main", std::string("const r = await fetch(") + json(row.path).dump() +
                                       "); return { type: r.headers.get('content-type'), "
                                       "body: await r.text() };");
      ASSERT_TRUE(got.has_value()) << got.error().message;
      // The expected bodies are the uncompressed constants, so this also proves the scheme decoded
      // the brotli assets.
      EXPECT_EQ((*got)["body"], row.body) << row.path;
      EXPECT_EQ((*got)["type"], row.type) << row.path;
    }
    // The page's own references were served too.
    EXPECT_EQ(s.in_page("main",
                        "return [window.dataLoaded === true, "
                        "getComputedStyle(document.body).backgroundColor];")
                  .value(),
              json::parse(R"JSON([true, "rgb(18, 52, 86)"])JSON"));
    // The same scheme under another host is another origin and gets nothing.
    EXPECT_EQ(s.in_page("main",
                        "try { await fetch('orvelle://elsewhere/style.css'); return 'served'; } "
                        "catch (error) { return 'refused'; }")
                  .value(),
              "refused");
    // Exit code 0 ends the loop, and run returns that code.
    s.app().exit(0);
  });
  EXPECT_EQ(code, 0);
}

// Each row is called as the page calls it, and the outcome is checked in the {"ok"} or {"error"}
// shape built by call_body.
TEST(PageBridge, CallsReachTheProgramAndItsAnswersReachThePage) {
  Session session(test_context({window_record("main")}));
  ASSERT_TRUE(session);
  session.run([](Session& s) {
    s.wait_ready({"main"});
    // Bytes left for the pad so the arguments total exactly kMaxCallArgsBytes; each 'x' is one
    // byte, so `room` passes and `room + 1` is refused.
    const std::size_t room = kMaxCallArgsBytes - std::string(R"({"pad":""})").size();
    const struct {
      std::string command;
      std::string args_js;
      json outcome;
    } cases[] = {
        {"snapshot", "{}", {{"ok", {{"track", {{"title", "Song"}}}, {"playing", true}}}}},
        {"snapshot", "undefined", {{"ok", {{"track", {{"title", "Song"}}}, {"playing", true}}}}},
        {"control", R"({ action: "toggle" })", {{"ok", "toggle"}}},
        {"control",
         "{ action: 5 }",
         {{"error",
           "invalid args `action` for command `control`: invalid type: integer `5`, expected a "
           "string"}}},
        {"control",
         "{}",
         {{"error",
           "invalid args `action` for command `control`: command control missing required key "
           "action"}}},
        {"nope", "{}", {{"error", "Command nope not found"}}},
        {"control",
         "[1, 2]",
         {{"error", "the arguments of command control are not a JSON object"}}},
        {"later", "{}", {{"ok", "later"}}},
        {"size", "{ pad: 'x'.repeat(" + std::to_string(room) + ") }", {{"ok", room}}},
        {"size",
         "{ pad: 'x'.repeat(" + std::to_string(room + 1) + ") }",
         {{"error", "the arguments of command size are larger than 1 MiB"}}},
    };
    // ASSERT only guards the page round trip; a refused command still arrives as {"error": ...}
    // and is compared like any outcome.
    for (const auto& row : cases) {
      auto got = s.in_page("main", call_body(row.command, row.args_js));
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(*got, row.outcome) << row.command << " " << row.args_js.substr(0, 40);
    }
    s.app().exit(0);
  });
}

// Messages are posted straight to WebKit's "orvelle" message handler, bypassing nativeBridge, with
// no key, a wrong key, a non-string key or a bare string.
TEST(PageBridge, MessagesWithoutThisRunsKeyNeverReachTheProgram) {
  Session session(test_context({window_record("main")}));
  ASSERT_TRUE(session);
  session.run([](Session& s) {
    s.wait_ready({"main"});
    const char* forged[] = {
        R"({ cmd: "record", args: '{"what":"forged"}' })",
        R"({ key: "00000000000000000000000000000000", cmd: "record", args: '{"what":"forged"}' })",
        R"({ key: 42, cmd: "record", args: '{"what":"forged"}' })",
        R"("record")",
    };
    // The handler's reply is JSON text; the page parses it, or reports what was thrown.
    for (const char* message : forged) {
      auto got = s.in_page(
          "main", std::string("try { const reply = await "
                              "window.webkit.messageHandlers.orvelle.postMessage(") +
                      message +
                      "); return JSON.parse(reply); } catch (e) { return { thrown: String(e) }; }");
      // Each forgery must be answered, not dropped, with the same bridge error.
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(*got, json({{"error", "the call did not come through this page's bridge"}}))
          << message;
    }
    // The next record the program sees is the genuine one that follows.
    ASSERT_TRUE(s.in_page("main", call_body("record", R"({ what: "genuine" })")).has_value());
    // No forged "record" reached the channel, so the first record the worker reads is the genuine
    // one.
    EXPECT_EQ(s.next_record().value("what", ""), "genuine");
    // Only the top frame of the page has the bridge.
    EXPECT_EQ(
        s.in_page("main",
                  "const frame = document.querySelector('iframe');"
                  "if (frame.contentDocument.readyState !== 'complete')"
                  "  await new Promise((done) => frame.addEventListener('load', done));"
                  "return [typeof window.nativeBridge, typeof frame.contentWindow.nativeBridge,"
                  "        frame.contentDocument.body.textContent];")
            .value(),
        json::parse(R"(["object", "undefined", "frame"])"));
    // Ends the loop once all checks are done.
    s.app().exit(0);
  });
}

// "other" lacks the event grant, so its listen promises reject; index.html records the rejection
// text as its `listen` outcome.
TEST(PageBridge, ListeningNeedsTheEventListenGrantOfTheWindow) {
  Session session(test_context({window_record("main"), window_record("other")}, {"main"}));
  ASSERT_TRUE(session);
  session.run([](Session& s) {
    // Both windows start and report "ready"; the outcome map says how each one's listen ended.
    auto outcomes = s.wait_ready({"main", "other"});
    EXPECT_EQ(outcomes["main"], "ok");
    EXPECT_EQ(outcomes["other"], "event.listen not allowed for window other");
    s.app().exit(0);
  });
}

// Both windows listen to "tick", so each emit yields two records, one per page.
TEST(Events, EmitsFromAWorkerReachEveryPageInOrder) {
  // Both windows are visible, since a page nobody sees runs no event, and both have the event
  // grant.
  Session session(test_context(
      {window_record("main", /*visible=*/true), window_record("second", /*visible=*/true)},
      {"main", "second"}));
  ASSERT_TRUE(session);
  session.run([](Session& s) {
    s.wait_ready({"main", "second"});
    // Names are checked against the allowed characters before anything reaches a page.
    EXPECT_EQ(s.app().emit("tick tock", "{}").error().message,
              "invalid event name \"tick tock\": only letters, digits, '-', '/', ':' and '_' are "
              "allowed");
    EXPECT_EQ(s.app().emit("tick", "{\"n\":").error().message,
              "the payload of event tick is not JSON");
    // A payload that is valid JavaScript but not JSON is refused as well.
    EXPECT_EQ(s.app().emit("tick", "1); alert(1); (2").error().message,
              "the payload of event tick is not JSON");
    // 100 emits from the worker thread, each carrying its sequence number.
    constexpr int kCount = 100;
    for (int n = 0; n < kCount; ++n) {
      ASSERT_TRUE(s.app().emit("tick", json({{"n", n}, {"text", "a\u2028b"}}).dump()).has_value());
    }
    std::map<std::string, std::vector<int>> seen;
    // Records from the two pages interleave freely, so they are grouped by page and the order is
    // checked within each.
    for (int i = 0; i < 2 * kCount; ++i) {
      json record = s.next_record();
      ASSERT_EQ(record.value("what", ""), "event");
      EXPECT_EQ(record["event"], "tick");
      EXPECT_EQ(record["payload"]["text"], "a\u2028b");
      // Keys are location.search as sent, "?main" and "?second".
      seen[record["where"]].push_back(record["payload"]["n"]);
    }
    // The expected order, 0 through 99.
    std::vector<int> in_order(kCount);
    for (int n = 0; n < kCount; ++n)
      in_order[n] = n;
    EXPECT_EQ(seen["?main"], in_order);
    EXPECT_EQ(seen["?second"], in_order);
    s.app().exit(0);
  });
}

// A page nobody sees runs no event while unseen, and is then given the latest of each event, in
// the order they were last emitted: hidden with its window, or covered (its content hidden).
TEST(Events, APageNotSeenIsGivenTheLatestOfEachEventOnceSeen) {
  // A way of making the page unseen (`seen` false) and seen again (`seen` true).
  struct Unseen {
    const char* how;
    std::function<Result<>(Window&, bool seen)> set;
  };
  // The two ways: hiding the whole window, or hiding only its content while the window stays up.
  const Unseen ways[] = {
      {"window hidden",
       [](Window& window, bool seen) { return seen ? window.show() : window.hide(); }},
      {"content hidden",
       [](Window& window, bool seen) { return window.set_content_visible(seen); }},
  };
  // A fresh session per way, so events from the first pass never reach the second.
  for (const auto& way : ways) {
    SCOPED_TRACE(way.how);
    Session session(test_context({window_record("main", /*visible=*/true)}));
    ASSERT_TRUE(session);
    session.run([&](Session& s) {
      s.wait_ready({"main"});
      auto window = s.app().get_window("main");
      ASSERT_TRUE(window);
      // Unseen before any emit, so none of the five can run while the page is seen.
      ASSERT_TRUE(way.set(*window, false).has_value());
      // Sequence tick1, tock1, tick2, tock2, tick3. The latest of each name is tock2 (4th emit)
      // and tick3 (5th emit), so once seen the page gets tock2 and then tick3.
      for (const auto& [name, n] :
           {std::pair{"tick", 1}, {"tock", 1}, {"tick", 2}, {"tock", 2}, {"tick", 3}}) {
        ASSERT_TRUE(s.app().emit(name, json({{"n", n}}).dump()).has_value());
      }
      // Run after the emits, the probe's record comes first when none of them was run.
      ASSERT_TRUE(s.in_page("main", R"(await record("probe", {}); return true;)").has_value());
      // The probe comes first only if none of the five emits ran while unseen.
      EXPECT_EQ(s.next_record().value("what", ""), "probe");

      // Showing the page again is what delivers the held events.
      ASSERT_TRUE(way.set(*window, true).has_value());
      std::vector<std::pair<std::string, int>> seen;
      // Exactly two records are read, matching the two latest events.
      for (int i = 0; i < 2; ++i) {
        json record = s.next_record();
        seen.emplace_back(record.value("event", ""), record["payload"].value("n", 0));
      }
      EXPECT_EQ(seen, (std::vector<std::pair<std::string, int>>{{"tock", 2}, {"tick", 3}}));
      // Seen, every event is run again, each in turn.
      ASSERT_TRUE(s.app().emit("tick", json({{"n", 4}}).dump()).has_value());
      ASSERT_TRUE(s.app().emit("tick", json({{"n", 5}}).dump()).has_value());
      // Seen again, events are no longer coalesced: 4 and 5 both arrive, in order.
      EXPECT_EQ(s.next_record()["payload"].value("n", 0), 4);
      EXPECT_EQ(s.next_record()["payload"].value("n", 0), 5);
      s.app().exit(0);
    });
  }
}

// A web process that dies (killed as the kernel's out-of-memory killer kills) is replaced: the
// page is loaded again and given the latest of each event, in the order they were last emitted,
// one emitted while no web process ran included. (A second death soon after is the real
// program's test: the scenario here has a minute in all.)
TEST(Events, APageWhoseWebProcessDiedIsLoadedAgainWithTheLatestOfEachEvent) {
  // A visible window, so events are run as they come.
  Session session(test_context({window_record("main", /*visible=*/true)}));
  ASSERT_TRUE(session);
  ::testing::internal::CaptureStderr();
  // stderr is captured across the whole run because the shell reports the web process's end there.
  session.run([](Session& s) {
    s.wait_ready({"main"});
    // Each event is awaited before the next, so the first page has run all three before it is
    // killed.
    for (const auto& [name, n] : {std::pair{"tick", 1}, {"tock", 1}, {"tick", 2}}) {
      ASSERT_TRUE(s.app().emit(name, json({{"n", n}}).dump()).has_value());
      EXPECT_EQ(s.next_record().value("event", ""), name);
    }

    // Exactly one web process is expected, so the kill hits the page under test.
    const auto pids = testing::web_processes();
    ASSERT_EQ(pids.size(), 1u);
    // SIGKILL cannot be caught, as with the kernel's out-of-memory killer.
    ASSERT_EQ(::kill(pids.front(), SIGKILL), 0);
    // Emitted around the time of the death, so it may find no web process running. The latest
    // events are then tick2 (3rd emit) and tock2 (4th emit, replacing tock1), in that order.
    ASSERT_TRUE(s.app().emit("tock", json({{"n", 2}}).dump()).has_value());
    // The new page's "ready", and the events it was given, in order.
    std::vector<std::pair<std::string, int>> seen;
    // Loops until the new page's "ready" and two events have come; before "ready" the wait is
    // longer because a page is loading, and a null record (timeout) ends the loop.
    bool ready = false;
    while (!ready || seen.size() < 2) {
      json record = s.next_record(ready ? kPatience : testing::kPageStartPatience);
      if (record.is_null()) break;
      if (record.value("what", "") == "ready") {
        EXPECT_EQ(record.value("listen", ""), "ok");
        ready = true;
      } else {
        seen.emplace_back(record.value("event", ""), record["payload"].value("n", 0));
      }
    }
    // tock1 must not appear, since tock2 superseded it.
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, int>>{{"tick", 2}, {"tock", 2}}));
    // The new page takes events as the first one did.
    ASSERT_TRUE(s.app().emit("tick", json({{"n", 3}}).dump()).has_value());
    // The reloaded page runs a fresh emit right away, as the first page did.
    EXPECT_EQ(s.next_record()["payload"].value("n", 0), 3);
    s.app().exit(0);
  });
  // The shell's line is tagged "[wallpaper]" and ends with a newline.
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(errors.find("[wallpaper] the page's web process ended (it crashed or was killed); "
                        "loading the page again\n"),
            std::string::npos)
      << errors;
}

// A listening socket on the loopback address; tells whether anybody connected.
class LoopbackServer {
 public:
  LoopbackServer() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), size), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size), 0);
    port_ = ntohs(address.sin_port);
  }
  // Closes the listening socket; the port is released with it.
  ~LoopbackServer() { ::close(fd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  // On the non-blocking socket, accept returns -1 at once when no connection is queued, so this
  // tells whether any connection had arrived by the time of the call. An accepted one is closed
  // immediately.
  bool was_contacted() const {
    const int peer = ::accept(fd_, nullptr, nullptr);
    if (peer < 0) return false;
    ::close(peer);
    return true;
  }

 private:
  int fd_;
  int port_ = 0;
};

// Records every navigation WebKit asks the shell about, in any web view.
class NavigationWatch {
 public:
  // Taking a reference on the WebKitWebView class registers it and its signals, so the lookup
  // succeeds before any web view exists. An emission hook then sees decide-policy on every web
  // view.
  NavigationWatch() {
    // The signal exists once the class does, which may be before the first web view.
    class_ = g_type_class_ref(WEBKIT_TYPE_WEB_VIEW);
    signal_ = g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW);
    // `this` is the hook's data, so the watch must outlive the hook; copying is deleted for that
    // reason.
    hook_ = g_signal_add_emission_hook(signal_, 0, &NavigationWatch::seen, this, nullptr);
  }
  // The hook is removed before the class reference is dropped.
  ~NavigationWatch() {
    g_signal_remove_emission_hook(signal_, hook_);
    g_type_class_unref(class_);
  }
  NavigationWatch(const NavigationWatch&) = delete;
  NavigationWatch& operator=(const NavigationWatch&) = delete;

  // Worker: waits until WebKit asked about `uri`.
  bool wait_for(const std::string& uri) {
    // Reads requested URIs in order and skips the ones it is not waiting for; each read waits up
    // to kPatience, and a timeout gives false.
    for (;;) {
      auto got = receiver_.receive_until(std::chrono::steady_clock::now() + kPatience);
      auto* asked = std::get_if<std::string>(&got);
      if (!asked) return false;
      if (*asked == uri) return true;
    }
  }

 private:
  // Runs on the main thread whenever decide-policy is emitted. The signal's arguments are the view
  // (0), the decision (1) and its type (2). Only navigation and new-window decisions carry a
  // navigation action; response decisions are skipped.
  static gboolean seen(GSignalInvocationHint*, guint, const GValue* values, gpointer data) {
    auto* watch = static_cast<NavigationWatch*>(data);
    auto type = static_cast<WebKitPolicyDecisionType>(g_value_get_enum(&values[2]));
    auto* decision = g_value_get_object(&values[1]);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION ||
        type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      auto* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      // The requested URI crosses the channel to the waiting worker thread.
      watch->sender_.send(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
    }
    // Returning TRUE keeps the hook in place; GLib removes an emission hook that returns FALSE.
    return TRUE;
  }

  // Declared before the two references because members are initialised in declaration order; the
  // references must bind to an already made pair.
  std::pair<Sender<std::string>, Receiver<std::string>> channel_ = make_channel<std::string>();
  Sender<std::string>& sender_ = channel_.first;
  Receiver<std::string>& receiver_ = channel_.second;
  gpointer class_ = nullptr;
  guint signal_ = 0;
  gulong hook_ = 0;
};

// Each foreign target is requested through location.href and then refused, leaving the original
// page and its bridge in place.
TEST(Navigation, OtherOriginsAreRefused) {
  // Both are made before the session, so the hook is in place before the first web view asks
  // anything.
  LoopbackServer server;
  NavigationWatch watch;
  Session session(test_context({window_record("main")}));
  ASSERT_TRUE(session);
  session.run([&](Session& s) {
    s.wait_ready({"main"});
    // A real HTTP server on loopback, a data URL, and the application's scheme under another host.
    const std::string targets[] = {server.url(), "data:text/html,<p>elsewhere</p>",
                                   "orvelle://elsewhere/index.html"};
    for (const auto& target : targets) {
      // Setting location.href returns at once; the navigation itself is decided later.
      ASSERT_TRUE(s.in_page("main", "location.href = " + json(target).dump() + "; return true;"));
      // Waiting until WebKit asked about the target makes the checks below run after the decision,
      // not before it.
      ASSERT_TRUE(watch.wait_for(target)) << target;
      // Still our page, with its bridge, and nothing went out to the other origin.
      auto still = s.in_page("main", "return [location.href, typeof nativeBridge];");
      ASSERT_TRUE(still.has_value()) << still.error().message;
      // Both the page's own view of its address and the web view's, read on the main thread as GTK
      // requires, stay at index.html?main.
      EXPECT_EQ(*still, json({"orvelle://localhost/index.html?main", "object"})) << target;
      EXPECT_EQ(s.app().run_on_main_and_wait([&s] {
        return std::string(webkit_web_view_get_uri(s.app().web_window("main")->web_view()));
      }),
                "orvelle://localhost/index.html?main");
    }
    // The non-blocking accept shows no request reached the loopback server.
    EXPECT_FALSE(server.was_contacted());
    // A navigation inside the application's origin is allowed: the page loads again.
    ASSERT_TRUE(s.in_page("main", "location.href = 'index.html?main&again'; return true;"));
    // The reloaded page reports "ready" from "?main&again", which wait_ready files under
    // "main&again".
    EXPECT_EQ(s.wait_ready({"main&again"}).size(), 1u);
    s.app().exit(0);
  });
}

// ---- Dialogs ----

// Answers every message dialog that appears, as a person would once it is on screen.
enum class Answer { Press, Escape, CloseWindow, LeaveOpen };

// Hooks "show" on every GtkWidget and acts only on message dialogs. For each one it records title,
// text, type and button labels, tells the worker, then answers from an idle callback unless told
// to leave it open.
class DialogAnswerer {
 public:
  struct Seen {
    std::string title;
    std::string text;
    GtkMessageType type;
    std::vector<std::string> buttons;
  };

  explicit DialogAnswerer(Answer answer, std::string button_text = {})
      : answer_(answer), button_text_(std::move(button_text)) {
    // As in NavigationWatch, the class reference lets the "show" signal be looked up and hooked
    // before any widget exists.
    class_ = g_type_class_ref(GTK_TYPE_WIDGET);
    signal_ = g_signal_lookup("show", GTK_TYPE_WIDGET);
    hook_ = g_signal_add_emission_hook(signal_, 0, &DialogAnswerer::shown, this, nullptr);
  }
  ~DialogAnswerer() {
    g_signal_remove_emission_hook(signal_, hook_);
    g_type_class_unref(class_);
  }
  DialogAnswerer(const DialogAnswerer&) = delete;
  DialogAnswerer& operator=(const DialogAnswerer&) = delete;

  std::optional<Seen> seen() const { return seen_; }  // after the loop
  // Worker: waits until a dialog is on screen.
  bool wait_shown() {
    // True when a dialog's "show" sent its token before kPatience ran out. Each shown dialog sends
    // one, so a further call waits for the next dialog.
    return std::holds_alternative<bool>(
        shown_.second.receive_until(std::chrono::steady_clock::now() + kPatience));
  }

 private:
  // Walks containers recursively with gtk_container_forall, which includes internal children,
  // collecting buttons in tree order.
  static void collect_buttons(GtkWidget* widget, gpointer data) {
    auto* buttons = static_cast<std::vector<GtkButton*>*>(data);
    if (GTK_IS_BUTTON(widget)) {
      buttons->push_back(GTK_BUTTON(widget));
    } else if (GTK_IS_CONTAINER(widget)) {
      gtk_container_forall(GTK_CONTAINER(widget), collect_buttons, data);
    }
  }
  static std::vector<GtkButton*> buttons_of(GtkWidget* dialog) {
    std::vector<GtkButton*> buttons;
    gtk_container_forall(GTK_CONTAINER(dialog), collect_buttons, &buttons);
    return buttons;
  }

  // Runs on the main thread for every widget shown; values[0] is that widget. Returns TRUE always,
  // so the hook stays for later dialogs.
  static gboolean shown(GSignalInvocationHint*, guint, const GValue* values, gpointer data) {
    auto* self = static_cast<DialogAnswerer*>(data);
    auto* widget = GTK_WIDGET(g_value_get_object(&values[0]));
    if (!GTK_IS_MESSAGE_DIALOG(widget)) return TRUE;
    GtkMessageType type;
    char* raw_text = nullptr;
    // g_object_get hands back a newly allocated copy of "text"; GCharPtr frees it.
    g_object_get(widget, "message-type", &type, "text", &raw_text, nullptr);
    GCharPtr text(raw_text);
    Seen seen{.title = gtk_window_get_title(GTK_WINDOW(widget)), .text = text.get(), .type = type};
    // Buttons without a label are left out; the order found here is what the tests expect, decline
    // before accept.
    for (auto* button : buttons_of(widget)) {
      if (const char* label = gtk_button_get_label(button)) seen.buttons.emplace_back(label);
    }
    // Each dialog overwrites the last, so seen() reports the last dialog shown.
    self->seen_ = seen;
    self->shown_.first.send(true);
    if (self->answer_ == Answer::LeaveOpen) return TRUE;
    // The answer is deferred to an idle callback so "show" completes first. The pair holds a new
    // reference to the dialog so it stays alive until then; destroy_user_data frees the pair and
    // drops that reference.
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, &DialogAnswerer::answer,
                    give_user_data(std::pair(self, retain(widget))),
                    destroy_user_data<std::pair<DialogAnswerer*, GObjectRef<GtkWidget>>>);
    return TRUE;
  }

  // Runs once on the main thread, then removes itself.
  static gboolean answer(gpointer data) {
    auto& [self, widget] = *static_cast<std::pair<DialogAnswerer*, GObjectRef<GtkWidget>>*>(data);
    // Closes the dialog as its window's close request would, with no button pressed.
    if (self->answer_ == Answer::CloseWindow) {
      gtk_window_close(GTK_WINDOW(widget.get()));
    } else if (self->answer_ == Answer::Escape) {
      // What an Escape press on the dialog runs: its key binding.
      gtk_bindings_activate(G_OBJECT(widget.get()), GDK_KEY_Escape, GdkModifierType{});
    } else {
      // Presses the first button whose label equals the wanted text, mnemonic underscore included;
      // if none matches, nothing is pressed.
      for (auto* button : buttons_of(widget.get())) {
        const char* label = gtk_button_get_label(button);
        if (label != nullptr && self->button_text_ == label) {
          gtk_button_clicked(button);  // the dialog and its buttons go now
          break;
        }
      }
    }
    return G_SOURCE_REMOVE;
  }

  // These fields, except seen_, are set in the constructor and only read afterwards.
  const Answer answer_;
  const std::string button_text_;
  // Carries one true per dialog shown, from the main thread to the worker.
  std::pair<Sender<bool>, Receiver<bool>> shown_ = make_channel<bool>();
  gpointer class_ = nullptr;
  guint signal_ = 0;
  gulong hook_ = 0;
  // Written by `shown` on the main thread, so it is read only after the loop has ended.
  std::optional<Seen> seen_;  // main thread
};

// Each row gives the dialog, how it is answered, whether the call blocks, and what the shell must
// report and show.
TEST(Dialogs, AnswerWithTheButtonPressedAndDeclineWhenClosed) {
  // The accept label keeps GTK's mnemonic underscore, and the answerer compares labels with it in
  // place.
  const DialogButtons install{.accept = "Install_now", .decline = "Later"};
  const struct {
    const char* name;
    MessageDialog dialog;
    Answer answer;
    std::string press;
    bool blocking;
    bool accepted;
    std::vector<std::string> buttons;
    GtkMessageType type;
    std::string title;
  } cases[] = {
      {"OK",
       {.text = "Ready."},
       Answer::Press,
       "OK",
       true,
       true,
       {"OK"},
       GTK_MESSAGE_INFO,
       "Sample"},
      {"accept",
       {.title = "Update", .text = "Install?", .kind = MessageKind::Warning, .buttons = install},
       Answer::Press,
       "Install_now",
       true,
       true,
       {"Later", "Install_now"},
       GTK_MESSAGE_WARNING,
       "Update"},
      {"decline",
       {.title = "Update", .text = "Install?", .kind = MessageKind::Error, .buttons = install},
       Answer::Press,
       "Later",
       true,
       false,
       {"Later", "Install_now"},
       GTK_MESSAGE_ERROR,
       "Update"},
      {"escape",
       {.text = "Install?", .buttons = install},
       Answer::Escape,
       "",
       true,
       false,
       {"Later", "Install_now"},
       GTK_MESSAGE_INFO,
       "Sample"},
      {"window closed",
       {.text = "Ready."},
       Answer::CloseWindow,
       "",
       true,
       false,
       {"OK"},
       GTK_MESSAGE_INFO,
       "Sample"},
      {"not waiting",
       {.text = "Install?", .buttons = install},
       Answer::Press,
       "Install_now",
       false,
       true,
       {"Later", "Install_now"},
       GTK_MESSAGE_INFO,
       "Sample"},
  };
  // A fresh answerer and session per row, so nothing from one dialog carries into the next.
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    // Made before the session so its hook is in place before any dialog can show.
    DialogAnswerer answerer(row.answer, row.press);
    Session session(test_context({window_record("main")}));
    ASSERT_TRUE(session);
    std::optional<bool> accepted;
    bool closed_on_main = false;
    session.run([&](Session& s) {
      if (row.blocking) {
        // Blocks the worker until the dialog is answered; the main loop keeps running meanwhile.
        accepted = s.app().dialogs().show_blocking(row.dialog);
      } else {
        // The non-blocking form answers through a callback; a promise carries the choice to the
        // worker, and the flag records whether the callback ran on the main thread.
        std::promise<bool> closed;
        auto answer = closed.get_future();
        ASSERT_TRUE(s.app()
                        .dialogs()
                        .show(row.dialog,
                              [&](bool chosen) {
                                closed_on_main = s.app().is_main_thread();
                                closed.set_value(chosen);
                              })
                        .has_value());
        // The callback must come within kPatience.
        ASSERT_EQ(answer.wait_for(kPatience), std::future_status::ready);
        accepted = answer.get();
      }
      s.app().exit(0);
    });
    // An empty optional here means the scenario ended before any answer came.
    EXPECT_EQ(accepted, row.accepted);
    if (!row.blocking) {
      EXPECT_TRUE(closed_on_main);
    }
    auto seen = answerer.seen();
    ASSERT_TRUE(seen.has_value());
    // Without a title the dialog takes the product name "Sample"; without a kind it is
    // GTK_MESSAGE_INFO; and the default buttons are one "OK".
    EXPECT_EQ(seen->buttons, row.buttons);
    EXPECT_EQ(seen->type, row.type);
    EXPECT_EQ(seen->title, row.title);
    EXPECT_EQ(seen->text, row.dialog.text);
  }
}

// ---- Tray ----

TEST(Tray, TheShellsTrayIconIsOnTheSessionBus) {
  // No windows: only the tray is exercised, and the loop is never run.
  Session session(
      Context{.identity = {.product_name = "Sample", .identifier = "com.example.tray"}});
  ASSERT_TRUE(session);
  Tray& tray = session.app().tray();
  // A menu of one enabled "quit" item, which build_icon requires.
  auto menu = tray.make_menu({tray.make_item("quit", "Quit", true).value()}).value();
  auto built = tray.build_icon(
      {.id = "main", .icon_png = tray_icon_png(), .tooltip = "Sample", .menu = menu});
  ASSERT_TRUE(built.has_value()) << built.error().message;
  // The cast reaches the GTK tray's bus name for the icon "main"; a reference dynamic_cast throws
  // std::bad_cast if the tray is of another type.
  auto name = dynamic_cast<gtk::DesktopTray&>(tray).bus_name("main");
  ASSERT_TRUE(name.has_value());
  // Asked of the bus itself, which answers without this thread's loop.
  GError* error = nullptr;
  // A separate synchronous connection, so the question goes to the bus daemon and needs no
  // dispatching on this thread.
  GObjectRef<GDBusConnection> bus = adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
  ASSERT_TRUE(bus) << take_message(error);
  // NameHasOwner answers true only while some connection owns the name; the timeout -1 means the
  // default.
  GVariantRef owned(g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "NameHasOwner", g_variant_new("(s)", name->c_str()), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error));
  ASSERT_TRUE(owned) << take_message(error);
  gboolean has_owner = false;
  g_variant_get(owned.get(), "(b)", &has_owner);
  EXPECT_TRUE(has_owner);
}

// ---- Windows ----

using DisplayPtr = Handle<Display, XCloseDisplay>;

// Another X client on the same server.
DisplayPtr other_client() {
  // XOpenDisplay(nullptr) opens the server named by DISPLAY, as a connection of its own, so
  // requests made through it come from another client than GTK.
  DisplayPtr display(XOpenDisplay(nullptr));
  EXPECT_TRUE(display) << "cannot open the display";
  return display;
}

// Waits until `done` holds, reading the client's events as they come.
bool wait_x(Display* display, const std::function<bool()>& done) {
  // Checks `done`, drains the events already queued, checks again, and otherwise sleeps in poll on
  // the connection's socket until data arrives or the deadline passes. Returns false only at the
  // deadline.
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!done()) {
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
    }
    if (done()) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    pollfd wake{.fd = ConnectionNumber(display), .events = POLLIN};
    ::poll(&wake, 1, static_cast<int>(left.count()));
  }
  return true;
}

// Reads up to 64 32-bit items from offset 0. Xlib returns format-32 data as an array of C longs,
// so reading it as unsigned long is right even where long has 64 bits. Other formats yield an
// empty vector.
std::vector<unsigned long> long_property(Display* display, ::Window window, const char* name) {
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  std::vector<unsigned long> values;
  if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 64, False,
                         AnyPropertyType, &type, &format, &count, &after, &data) == Success &&
      data != nullptr && format == 32) {
    auto* longs = reinterpret_cast<unsigned long*>(data);
    values.assign(longs, longs + count);
  }
  // Xlib allocates `data` even for some failed reads, so it is freed whenever set.
  if (data != nullptr) XFree(data);
  return values;
}

// True when `state` is among the atoms listed in _NET_WM_STATE; a missing property reads as empty,
// and so as false.
bool has_state(Display* display, ::Window window, const char* state) {
  const Atom wanted = XInternAtom(display, state, False);
  for (auto atom : long_property(display, window, "_NET_WM_STATE")) {
    if (atom == wanted) return true;
  }
  return false;
}

// Two records, one with every flag away from its default and one plain, each checked in what the
// window manager sees through another client.
TEST(Windows, RecordFlagsReachTheWindowManager) {
  const struct {
    WindowConfig record;
  } cases[] = {
      {{.label = "wallpaper",
        .url = "index.html?wallpaper",
        .visible = false,
        .focus = false,
        .decorations = false,
        .resizable = false,
        .shadow = false,
        .skip_taskbar = true,
        .visible_on_all_workspaces = true}},
      {{.label = "plain", .url = "index.html?plain", .title = "Plain", .visible = true}},
  };
  // A fresh session per record, so one window's settings cannot leak into the other's checks.
  for (const auto& [record] : cases) {
    SCOPED_TRACE(record.label);
    Session session(test_context({record}));
    ASSERT_TRUE(session);
    session.run([&](Session& s) {
      auto window = s.app().get_window(record.label);
      ASSERT_TRUE(window);
      EXPECT_EQ(window->is_visible(), record.visible);
      const auto handle = static_cast<::Window>(window->native_handle().value());
      auto x = other_client();
      ASSERT_TRUE(x);
      // A hidden record must exist on the server but be unmapped until shown.
      if (!record.visible) {
        XWindowAttributes attributes;
        ASSERT_TRUE(XGetWindowAttributes(x.get(), handle, &attributes));
        EXPECT_EQ(attributes.map_state, IsUnmapped);
      }
      ASSERT_TRUE(window->show().has_value());
      // Everything GTK told the server is there once the server has answered GTK.
      ASSERT_TRUE(s.app().run_on_main_and_wait([] {
        // A round trip on GDK's own connection: once it returns, every request GTK made before it
        // has reached the server.
        gdk_display_sync(gdk_display_get_default());
        return true;
      }));
      EXPECT_EQ(window->is_visible(), true);

      const auto motif = long_property(x.get(), handle, "_MOTIF_WM_HINTS");
      // _MOTIF_WM_HINTS holds flags, functions and decorations. Flag bit 2 says the decorations
      // field is set, and 0 there means none; for example {2, 0, 0, ...} is undecorated.
      const bool undecorated = motif.size() >= 3 && (motif[0] & 2) != 0 && motif[2] == 0;
      EXPECT_EQ(undecorated, !record.decorations);

      XSizeHints hints{};
      long supplied = 0;
      ASSERT_TRUE(XGetWMNormalHints(x.get(), handle, &hints, &supplied));
      // Fixed size means both minimum and maximum sizes are given and are equal.
      const bool fixed_size = (hints.flags & PMinSize) && (hints.flags & PMaxSize) &&
                              hints.min_width == hints.max_width &&
                              hints.min_height == hints.max_height;
      EXPECT_EQ(fixed_size, !record.resizable);

      Handle<XWMHints, XFree> wm_hints(XGetWMHints(x.get(), handle));
      ASSERT_TRUE(wm_hints);
      // The input hint set to false means the window does not take focus.
      EXPECT_EQ((wm_hints->flags & InputHint) && wm_hints->input, record.focus);

      EXPECT_EQ(has_state(x.get(), handle, "_NET_WM_STATE_SKIP_TASKBAR"), record.skip_taskbar);
      // Skipping the taskbar is expected to skip the pager as well.
      EXPECT_EQ(has_state(x.get(), handle, "_NET_WM_STATE_SKIP_PAGER"), record.skip_taskbar);
      const auto desktop = long_property(x.get(), handle, "_NET_WM_DESKTOP");
      // Either the sticky state or a _NET_WM_DESKTOP of 0xFFFFFFFF, which EWMH defines as all
      // desktops; the mask keeps only the 32 bits the property carries, for wider longs.
      const bool everywhere = has_state(x.get(), handle, "_NET_WM_STATE_STICKY") ||
                              (!desktop.empty() && (desktop[0] & 0xFFFFFFFFul) == 0xFFFFFFFFul);
      EXPECT_EQ(everywhere, record.visible_on_all_workspaces);
      s.app().exit(0);
    });
  }
}

// The set-up hook runs right after the windows are made, before the loop has dispatched anything:
// no page has committed or painted yet, so what is set there is what shows first.
TEST(Windows, ShowTheirBackgroundColourBeforeThePagePaints) {
  // Channels 0x21, 0x43, 0x65 must come back unchanged from both the view and the window.
  const RgbColor color{.red = 0x21, .green = 0x43, .blue = 0x65};
  auto record = window_record("painted", /*visible=*/true);
  record.background_color = color;
  // As the 8-bit colour it is drawn with; fully opaque.
  const auto drawn = [](const GdkRGBA& c) -> std::optional<RgbColor> {
    if (c.alpha != 1.0) return std::nullopt;
    const auto channel = [](double v) { return static_cast<std::uint8_t>(std::lround(v * 255)); };
    return RgbColor{.red = channel(c.red), .green = channel(c.green), .blue = channel(c.blue)};
  };
  std::optional<GdkRGBA> view_color;
  std::optional<GdkRGBA> window_color;
  // Starts true so the check below passes only if the hook ran and saw no committed page.
  bool committed_before = true;
  ShellBuilder builder;
  // Reads the state at set-up time; the loop has not run yet, so these values are what first
  // shows.
  builder.setup = [&](App& app) -> Result<> {
    auto window = static_cast<GtkApp&>(app).web_window("painted");
    if (!window) return fail("no window");
    // A page counts as committed once the view has a URI and is no longer loading.
    committed_before = webkit_web_view_get_uri(window->web_view()) != nullptr &&
                       !webkit_web_view_is_loading(window->web_view());
    GdkRGBA color;
    webkit_web_view_get_background_color(window->web_view(), &color);
    view_color = color;
    GtkStyleContext* style = gtk_widget_get_style_context(GTK_WIDGET(window->gtk_window()));
    GdkRGBA* background = nullptr;
    // gtk_style_context_get returns a newly allocated GdkRGBA, freed right after the copy is
    // taken.
    gtk_style_context_get(style, gtk_style_context_get_state(style), "background-color",
                          &background, nullptr);
    if (background != nullptr) window_color = *background;
    gdk_rgba_free(background);
    return {};
  };
  // Only `setup` is set, so the default test commands still serve the page.
  Session session(test_context({record}), std::move(builder));
  ASSERT_TRUE(session);
  // The scenario only ends the loop; every check runs after it.
  session.run([](Session& s) { s.app().exit(0); });

  EXPECT_FALSE(committed_before);
  ASSERT_TRUE(view_color.has_value());
  EXPECT_EQ(drawn(*view_color), color) << gdk_rgba_to_string(&*view_color);
  ASSERT_TRUE(window_color.has_value());
  EXPECT_EQ(drawn(*window_color), color) << gdk_rgba_to_string(&*window_color);
}

// The test's X server has one 1920x1080 screen at scale 1, so physical and logical pixels
// coincide; the monitor checks below state that.
TEST(Windows, SizePositionAndMonitorAreInPhysicalPixels) {
  WindowConfig record{.label = "main",
                      .url = "index.html?main",
                      .width = 1280,
                      .height = 800,
                      .visible = false,
                      .focus = false,
                      .decorations = false,
                      .resizable = false};
  Session session(test_context({record}));
  ASSERT_TRUE(session);
  session.run([&](Session& s) {
    auto window = s.app().get_window("main");
    ASSERT_TRUE(window);
    // The monitor is a result holding an optional, and both layers must be present.
    auto monitor = window->primary_monitor();
    ASSERT_TRUE(monitor.has_value() && monitor->has_value());
    EXPECT_EQ((*monitor)->position, (PhysicalPosition{0, 0}));
    EXPECT_EQ((*monitor)->size, (PhysicalSize{1920, 1080}));
    EXPECT_EQ((*monitor)->scale_factor, 1.0);
    const auto handle = static_cast<::Window>(window->native_handle().value());
    auto x = other_client();
    ASSERT_TRUE(x);
    // Configure events for the window then reach the other client and wake wait_x's poll.
    XSelectInput(x.get(), handle, StructureNotifyMask);
    ASSERT_TRUE(window->show().has_value());
    // Both size and position are set after showing, so the window manager places the mapped
    // window.
    ASSERT_TRUE(window->set_size({1920, 1080}).has_value());
    ASSERT_TRUE(window->set_position({0, 0}).has_value());
    // Where the window is on the screen and how large, as another client sees it.
    const auto geometry = [&] {
      ::Window root, child;
      int x_at = 0, y_at = 0;
      unsigned w = 0, h = 0, border, depth;
      // XGetGeometry gives the size and a position relative to the parent, which may be a frame;
      // XTranslateCoordinates turns the window's origin into root, or screen, coordinates.
      if (XGetGeometry(x.get(), handle, &root, &x_at, &y_at, &w, &h, &border, &depth)) {
        XTranslateCoordinates(x.get(), handle, root, 0, 0, &x_at, &y_at, &child);
      }
      // As "x,y wxh", for example "100,50 640x360".
      return std::to_string(x_at) + "," + std::to_string(y_at) + " " + std::to_string(w) + "x" +
             std::to_string(h);
    };
    // The wait's result is unused; on timeout the EXPECT below shows the last geometry seen.
    wait_x(x.get(), [&] { return geometry() == "0,0 1920x1080"; });
    EXPECT_EQ(geometry(), "0,0 1920x1080");
    ASSERT_TRUE(window->set_size({640, 360}).has_value());
    ASSERT_TRUE(window->set_position({100, 50}).has_value());
    wait_x(x.get(), [&] { return geometry() == "100,50 640x360"; });
    EXPECT_EQ(geometry(), "100,50 640x360");
    s.app().exit(0);
  });
}

// The page counts the animation frames it is given; `frames` answers how many so far, once the
// page's visibility is `visibility`.
constexpr char kCountFrames[] = R"JS(
  if (window.frames_seen === undefined) {
    window.frames_seen = 0;
    const next = () => { window.frames_seen++; requestAnimationFrame(next); };
    requestAnimationFrame(next);
  }
)JS";

// Page statements that count frames and wait until the page's visibility is `visibility`.
std::string counting_until(const std::string& visibility) {
  // kCountFrames starts counting only on its first run. The loop waits for visibilitychange until
  // the state matches, because one event may report another state.
  return std::string(kCountFrames) +
         "while (document.visibilityState !== " + json(visibility).dump() +
         ") await new Promise((seen) => document.addEventListener('visibilitychange', seen, "
         "{ once: true }));\n";
}

// A page that is not seen is given no animation frame, while its window stays mapped where it
// was (what covers it is still told by the windows above it); seen again, it draws again.
TEST(Windows, APageNotSeenIsGivenNoFrameWhileItsWindowStaysMapped) {
  WindowConfig record{.label = "main", .url = "index.html?main", .visible = true};
  Session session(test_context({record}));
  ASSERT_TRUE(session);
  session.run([&](Session& s) {
    // The page must have started before frames are counted in it.
    ASSERT_EQ(s.wait_ready({"main"}).size(), 1u);
    auto window = s.app().get_window("main");
    ASSERT_TRUE(window);
    // Seen: frames arrive.
    auto waited = s.in_page("main", std::string(kCountFrames) + R"JS(
      const start = window.frames_seen;
      while (window.frames_seen < start + 3) await new Promise((r) => requestAnimationFrame(r));
      return window.frames_seen;)JS");
    // Three frames prove the visible page is drawing.
    ASSERT_TRUE(waited.has_value()) << waited.error().message;

    // Hides only the content; the window itself stays mapped.
    ASSERT_TRUE(window->set_content_visible(false).has_value());
    // The count at the moment the page itself reports "hidden".
    auto hidden_at = s.in_page("main", counting_until("hidden") + "return window.frames_seen;");
    ASSERT_TRUE(hidden_at.has_value()) << hidden_at.error().message;
    // Twenty turns of the page's timers (a visible page draws several frames meanwhile): not one
    // frame.
    auto after = s.in_page("main", R"JS(
      for (let turn = 0; turn < 20; turn++) await new Promise((r) => setTimeout(r, 25));
      return window.frames_seen;)JS");
    ASSERT_TRUE(after.has_value()) << after.error().message;
    // No frame arrived during roughly 20 × 25 ms of timer turns while hidden.
    EXPECT_EQ(*after, *hidden_at);

    const auto handle = static_cast<::Window>(window->native_handle().value());
    auto x = other_client();
    ASSERT_TRUE(x);
    XWindowAttributes attributes;
    ASSERT_TRUE(XGetWindowAttributes(x.get(), handle, &attributes));
    // The window is still mapped and viewable to another client, and the shell still calls it
    // visible.
    EXPECT_EQ(attributes.map_state, IsViewable);
    EXPECT_EQ(window->is_visible(), true);

    ASSERT_TRUE(window->set_content_visible(true).has_value());
    // Seen again, a frame comes after the last one counted while hidden.
    auto seen_again = s.in_page("main", counting_until("visible") + R"JS(
      const start = window.frames_seen;
      while (window.frames_seen === start) await new Promise((r) => setTimeout(r, 10));
      return window.frames_seen;)JS");
    ASSERT_TRUE(seen_again.has_value()) << seen_again.error().message;
    // Greater than the count while hidden, so drawing resumed.
    EXPECT_GT(*seen_again, *after);
    s.app().exit(0);
  });
}

// ---- X errors ----

// The line written for an X error; empty for one that is dropped.
std::string x_error_lines(App& app, const std::function<void(Display* gdk)>& cause) {
  ::testing::internal::CaptureStderr();
  // On the main thread, as GDK's own requests are made: the error reaches the process's handler
  // during the round trip.
  EXPECT_TRUE(app.run_on_main_and_wait([&] {
    // Runs on the main thread with GDK's own connection; XSync forces a round trip, so any error
    // `cause` provokes reaches the handler before stderr is read.
    Display* gdk = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    cause(gdk);
    XSync(gdk, False);
    return true;
  }));
  // Empty when the error was expected and dropped; otherwise the shell's report.
  return ::testing::internal::GetCapturedStderr();
}

// A window of GDK's connection, drawn into through RENDER (as cairo draws the page).
struct OwnDrawing {
  // A 64x64 window on GDK's connection and a cairo Xlib surface drawing into it. It must be made
  // and reset on the main thread, since both use GDK's connection.
  explicit OwnDrawing(Display* gdk)
      : window(XCreateSimpleWindow(gdk, DefaultRootWindow(gdk), 0, 0, 64, 64, 0, 0, 0)),
        surface(cairo_xlib_surface_create(gdk, window, DefaultVisual(gdk, DefaultScreen(gdk)), 64,
                                          64)) {
    // On the server before another client hears of it.
    XSync(gdk, False);
  }
  // Only the surface is destroyed here; each window is destroyed by another client in the test.
  ~OwnDrawing() { cairo_surface_destroy(surface); }
  // Fills the surface and flushes it, so cairo sends its RENDER requests to the server.
  void paint() {
    cairo_t* cairo = cairo_create(surface);
    cairo_set_source_rgb(cairo, 0.2, 0.4, 0.6);
    cairo_paint(cairo);
    cairo_destroy(cairo);
    cairo_surface_flush(surface);
  }
  ::Window window;
  cairo_surface_t* surface;
};

// Another client destroys the window while a widget in it draws by the window's frame clock (as
// the web view does while its page animates): the window goes, is reported, and GTK is never
// left to take the widget off a clock that is already gone.
TEST(XErrors, AWindowDestroyedByAnotherClientWhileItsViewDrawsGoesWithoutComplaints) {
  // A second window keeps the shell from asking to end when the first goes.
  Session session(test_context({window_record("main", /*visible=*/true), window_record("other")}));
  // Two windows, so losing "main" leaves a window and the loop keeps running.
  ASSERT_TRUE(session);
  // Run events arrive in the event callback; the channel carries destroyed labels to the worker.
  auto channel = make_channel<std::string>();
  auto& destroyed = channel.first;
  auto& destructions = channel.second;
  ::testing::internal::CaptureStderr();
  session.run(
      [&](Session& s) {
        s.wait_ready({"main", "other"});
        // A tick callback on the view's frame clock; returning G_SOURCE_CONTINUE keeps it
        // registered until the window goes.
        ASSERT_TRUE(s.app().run_on_main_and_wait([&] {
          gtk_widget_add_tick_callback(
              GTK_WIDGET(s.app().web_window("main")->web_view()),
              [](GtkWidget*, GdkFrameClock*, gpointer) -> gboolean { return G_SOURCE_CONTINUE; },
              nullptr, nullptr);
          return true;
        }));
        auto x = other_client();
        ASSERT_TRUE(x);
        // The other client destroys the shell's own X window for "main".
        XDestroyWindow(x.get(),
                       static_cast<::Window>(s.app().get_window("main")->native_handle().value()));
        XSync(x.get(), False);
        // The shell must report WindowDestroyed for "main" within kPatience.
        auto got = destructions.receive_until(std::chrono::steady_clock::now() + kPatience);
        auto* label = std::get_if<std::string>(&got);
        ASSERT_TRUE(label) << "the destruction was never reported";
        EXPECT_EQ(*label, "main");
        s.app().exit(0);
      },
      [&destroyed](RunEvent& event) {
        // Forwards only WindowDestroyed events to the worker.
        if (auto* gone = std::get_if<run_event::WindowDestroyed>(&event))
          destroyed.send(gone->label);
      });
  // No GTK criticals, no complaint that the window was unexpectedly destroyed, and no X error line
  // may be printed.
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(errors.find("CRITICAL"), std::string::npos) << errors;
  EXPECT_EQ(errors.find("unexpectedly destroyed"), std::string::npos) << errors;
  EXPECT_EQ(errors.find("X error"), std::string::npos) << errors;
}

// Expected errors, those from resources another client destroyed, print nothing; any other error
// prints one line per kind, however often it recurs.
TEST(XErrors, ResourcesThatAnotherClientDestroyedAreExpectedOtherErrorsAreReportedOnce) {
  Session session(test_context({window_record("main")}));
  ASSERT_TRUE(session);
  session.run([&](Session& s) {
    auto x = other_client();
    ASSERT_TRUE(x);
    // XSync makes sure the destruction has reached the server before the shell's connection acts
    // on the window.
    const auto destroyed_by_other = [&](::Window window) {
      XDestroyWindow(x.get(), window);
      XSync(x.get(), False);
    };
    // A window of ours destroyed from outside, then drawn into: its picture is created anew
    // (RENDER CreatePicture: BadDrawable), or the one made before is used (BadPicture).
    std::optional<OwnDrawing> fresh;
    // Made without painting, so the paint below creates its picture against a window that is
    // already gone (BadDrawable).
    ASSERT_TRUE(s.app().run_on_main_and_wait([&] {
      fresh.emplace(gdk_x11_display_get_xdisplay(gdk_display_get_default()));
      return true;
    }));
    destroyed_by_other(fresh->window);
    // An empty string means the error was dropped with no line.
    EXPECT_EQ(x_error_lines(s.app(), [&](Display*) { fresh->paint(); }), "");

    std::optional<OwnDrawing> drawn;
    // Painted once while the window exists, so the later paint reuses a picture whose window is
    // gone (BadPicture).
    ASSERT_TRUE(s.app().run_on_main_and_wait([&] {
      drawn.emplace(gdk_x11_display_get_xdisplay(gdk_display_get_default()));
      drawn->paint();
      return true;
    }));
    destroyed_by_other(drawn->window);
    EXPECT_EQ(x_error_lines(s.app(), [&](Display*) { drawn->paint(); }), "");
    // Core drawing into it.
    EXPECT_EQ(x_error_lines(s.app(),
                            [&](Display* gdk) {
                              // Core X drawing into the destroyed window must be dropped too.
                              GC gc = XCreateGC(gdk, DefaultRootWindow(gdk), 0, nullptr);
                              XFillRectangle(gdk, drawn->window, gc, 0, 0, 8, 8);
                              XFreeGC(gdk, gc);
                            }),
              "");

    // A message to another client's window that it destroyed meanwhile, as GTK's tray icon
    // sends its dock request to a tray that restarts.
    const ::Window tray =
        XCreateSimpleWindow(x.get(), DefaultRootWindow(x.get()), 0, 0, 8, 8, 0, 0, 0);
    // A window of the other client that the other client then destroys.
    destroyed_by_other(tray);
    EXPECT_EQ(x_error_lines(s.app(),
                            [&](Display* gdk) {
                              // A format-32 client message, sent as a dock request would be, to a
                              // window that no longer exists.
                              XEvent message{};
                              message.xclient.type = ClientMessage;
                              message.xclient.window = tray;
                              message.xclient.format = 32;
                              XSendEvent(gdk, tray, False, NoEventMask, &message);
                            }),
              "");

    // A GLX window of ours whose window another client destroyed, destroyed in turn.
    ::Window under_glx = 0;
    // Set on the main thread and read by the destroy call below, also on the main thread.
    GLXWindow glx_window = 0;
    // Returns false when no GLX window config exists, which fails the ASSERT with its message.
    ASSERT_TRUE(s.app().run_on_main_and_wait([&] {
      Display* gdk = gdk_x11_display_get_xdisplay(gdk_display_get_default());
      // A None-terminated attribute list asking for configs that can draw to windows.
      const int wanted[] = {GLX_DRAWABLE_TYPE, GLX_WINDOW_BIT, None};
      int count = 0;
      GLXFBConfig* configs = glXChooseFBConfig(gdk, DefaultScreen(gdk), wanted, &count);
      if (configs == nullptr || count == 0) return false;
      XVisualInfo* visual = glXGetVisualFromFBConfig(gdk, configs[0]);
      XSetWindowAttributes attributes{};
      // The window may use another visual than its parent, so it needs its own colormap and border
      // pixel; without both, X refuses the creation with BadMatch.
      attributes.colormap = XCreateColormap(gdk, DefaultRootWindow(gdk), visual->visual, AllocNone);
      under_glx =
          XCreateWindow(gdk, DefaultRootWindow(gdk), 0, 0, 8, 8, 0, visual->depth, InputOutput,
                        visual->visual, CWColormap | CWBorderPixel, &attributes);
      glx_window = glXCreateWindow(gdk, configs[0], under_glx, nullptr);
      XFree(visual);
      XFree(configs);
      XSync(gdk, False);
      return true;
    })) << "no GLX window could be made";
    destroyed_by_other(under_glx);
    // Destroying the GLX window after its X window is gone must print nothing.
    EXPECT_EQ(x_error_lines(s.app(), [&](Display* gdk) { glXDestroyWindow(gdk, glx_window); }), "");

    // Errors of other kinds: one line for each kind, however often it comes.
    const ::Window theirs =
        XCreateSimpleWindow(x.get(), DefaultRootWindow(x.get()), 0, 0, 8, 8, 0, 0, 0);
    // A window the other client made and destroyed, so mapping it is not an expected loss.
    destroyed_by_other(theirs);
    // Mapping an unknown window is a BadWindow error of the kind that is reported.
    const auto map_theirs = [&](Display* gdk) { XMapWindow(gdk, theirs); };
    // The first such error prints one line starting with "[wallpaper] X error: BadWindow".
    const std::string lines = x_error_lines(s.app(), map_theirs);
    EXPECT_TRUE(lines.starts_with("[wallpaper] X error: BadWindow")) << lines;
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
    // The same kind again prints nothing.
    EXPECT_EQ(x_error_lines(s.app(), map_theirs), "");
    // A different kind, raised twice in one round trip, still prints only one line.
    const std::string other_kind = x_error_lines(s.app(), [&](Display* gdk) {
      const Atom no_such_atom = 0x7fffffff;
      XDeleteProperty(gdk, DefaultRootWindow(gdk), no_such_atom);
      XDeleteProperty(gdk, DefaultRootWindow(gdk), no_such_atom);
    });
    EXPECT_TRUE(other_kind.starts_with("[wallpaper] X error: BadAtom")) << other_kind;
    EXPECT_EQ(std::count(other_kind.begin(), other_kind.end(), '\n'), 1) << other_kind;

    // The cairo surfaces belong to GDK's connection, so they are destroyed on the main thread
    // before the loop ends.
    ASSERT_TRUE(s.app().run_on_main_and_wait([&] {
      fresh.reset();
      drawn.reset();
      return true;
    }));
    s.app().exit(0);
  });
}

// ---- The shell's contract ----

// A second start of this test program, from `cwd`: in the child process, the environment below
// makes it build the shell as a second start of the contract's shell, which must end the process
// with 0 inside the build.
constexpr char kSecondStartVariable[] = "ORVELLE_TEST_SECOND_START";

// The shared contract suite uses the same context as the tests above.
Context contract_context(std::vector<WindowConfig> windows) {
  return test_context(std::move(windows));
}

// gtest sets up global environments in every run of this binary, the parent included. Only a child
// started with the variable builds the shell as a second start; exit 3 means the build returned an
// app, 4 that it failed, and 0 can only come from the build ending the process itself.
class SecondStartChild : public ::testing::Environment {
 public:
  void SetUp() override {
    if (std::getenv(kSecondStartVariable) == nullptr) return;
    ShellBuilder builder;
    // A second start must hand over and end, so this handler is never reached in the child.
    builder.single_instance = [](App&, std::vector<std::string>, std::string) {};
    auto app = GtkApp::build(std::move(builder), contract_context({window_record("main")}));
    // _Exit ends at once, without destructors or atexit handlers.
    std::_Exit(app ? 3 : 4);
  }
};
// Registered during static initialisation; gtest owns environments it is given, hence the release.
[[maybe_unused]] auto* const kSecondStartChild =
    ::testing::AddGlobalTestEnvironment(std::make_unique<SecondStartChild>().release());

orvelle::testing::SecondStart start_second(std::vector<std::string> extra_args,
                                           const std::string& cwd, bool with_display) {
  // /proc/self/exe names this test binary, so the child runs the same code.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // gtest sets environments up only when some test is selected: the cheapest one is.
  std::vector<std::string> args = {
      self, "--gtest_filter=PageRules.OnlyOrvelleLocalhostIsTheApplicationsOrigin"};
  // Extra arguments follow the filter; the running instance receives the whole argument list,
  // program path included.
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  // The variable turns the child into a second start; `cwd` is the folder it starts in.
  testing::CommandOptions options{.extra_env = {std::string(kSecondStartVariable) + "=1"},
                                  .cwd = cwd};
  // Without a display, both the X and the Wayland variables are removed from the child's
  // environment.
  if (!with_display) options.unset_env = {"DISPLAY", "WAYLAND_DISPLAY"};
  auto ended = testing::run_command(args, options);
  // Exit code, the full argument list, and the child's output for failure messages.
  return {ended.exit_code, args, std::move(ended.output)};
}

// Adapts the GTK shell to the ShellContract typed suite: building with an end-process hook,
// contexts, outside destruction of a window, dialog waiting and second starts.
struct GtkBackend {
  // The contract supplies its own end_process, passed to the build in place of ending the real
  // process.
  Result<AppHandle> build(ShellBuilder builder, Context context, EndProcess end_process) {
    auto app = GtkApp::build(std::move(builder), std::move(context),
                             {.end_process = std::move(end_process)});
    // A failed build returns its error unchanged.
    if (!app) return std::unexpected(app.error());
    return AppHandle(std::move(*app));
  }
  Context context(std::vector<WindowConfig> windows) {
    return contract_context(std::move(windows));
  }
  // Another X client destroys the window, as a desktop shell that hosted it would by ending.
  void destroy_from_outside(App& app, const std::string& label) {
    // The window must exist, and its native handle is the X window another client destroys.
    auto window = app.get_window(label);
    ASSERT_TRUE(window);
    const auto handle = static_cast<::Window>(window->native_handle().value());
    auto x = other_client();
    ASSERT_TRUE(x);
    XDestroyWindow(x.get(), handle);
    XSync(x.get(), False);
  }
  // The contract answers its dialogs itself, so this answerer only reports that one is shown.
  bool wait_dialog_open(App&) { return dialogs.wait_shown(); }
  orvelle::testing::SecondStart second_start(App&, std::vector<std::string> args, std::string cwd) {
    return start_second(std::move(args), cwd, /*with_display=*/true);
  }

  // Lives as long as the backend, so its show hook covers every dialog the contract opens.
  DialogAnswerer dialogs{Answer::LeaveOpen};
};

// Only the running instance needs a display: a second start hands over without one.
TEST(SecondStart, HandsOverWithoutADisplay) {
  // Carries the handed-over arguments from the main thread to the worker.
  auto [sender, receiver] = make_channel<std::vector<std::string>>();
  ShellBuilder builder;
  // The running instance's handler gets the second start's arguments and sends them to the worker.
  builder.single_instance = [sender](App&, std::vector<std::string> args, std::string) {
    sender.send(std::move(args));
  };
  // The running instance has a display and a single "main" window.
  Session session(contract_context({window_record("main")}), std::move(builder));
  ASSERT_TRUE(session);
  testing::TempDir folder;
  session.run([&](Session& s) {
    // Started with DISPLAY and WAYLAND_DISPLAY removed, from an empty temporary folder.
    const auto second = start_second({"--no-display"}, folder.path().string(), false);
    // Exit code 0 means the second start handed over and ended inside the build.
    ASSERT_EQ(second.code, 0) << second.output;
    auto got = receiver.receive_until(std::chrono::steady_clock::now() + kPatience);
    auto* handed = std::get_if<std::vector<std::string>>(&got);
    ASSERT_TRUE(handed) << "nothing was handed over";
    // The whole argument list arrives unchanged, program path and gtest filter included.
    EXPECT_EQ(*handed, second.args);
    s.app().exit(0);
  });
}

}  // namespace
}  // namespace orvelle::platform::gtk

namespace orvelle::testing {
// Runs every ShellContract test against GtkBackend under the prefix "Gtk".
INSTANTIATE_TYPED_TEST_SUITE_P(Gtk, ShellContract, platform::gtk::GtkBackend);
}  // namespace orvelle::testing
