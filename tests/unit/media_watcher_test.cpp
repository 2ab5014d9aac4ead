#include "media/media_watcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/startup.h"
#include "backends/sim/shell_sim.h"
#include "config/context.h"
#include "core/app_state.h"
#include "media/artwork_url.h"
#include "support/manual_clock.h"
#include "support/scoped_env.h"

namespace orvelle {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::sim::SimApp;
using Bytes = std::vector<std::uint8_t>;

const Bytes kPng = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

// ---- artwork_data_url ----

Bytes bytes_of(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

TEST(ArtworkDataUrl, TypeFromTheContentAndTheWholeImageInBase64) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::optional<std::string> url;
  };
  Bytes bmp = bytes_of(std::string_view("BM\0\0\0\0\0\0\0\0\0\0\0\0\x28\0\0\0", 18));
  Bytes text_bm = bmp;
  text_bm[14] = 'x';
  const Case cases[] = {
      {"PNG", kPng, "data:image/png;base64,iVBORw0KGgo="},
      {"PNG signature only", {0x89, 'P', 'N', 'G'}, "data:image/png;base64,iVBORw=="},
      {"0x89 without PNG", {0x89, 'P', 'N', 'X'}, std::nullopt},
      {"GIF89a", bytes_of("GIF89a"), "data:image/gif;base64,R0lGODlh"},
      {"GIF87a", bytes_of("GIF87a"), "data:image/gif;base64,R0lGODdh"},
      {"GIF alone", bytes_of("GIF"), std::nullopt},
      {"RIFF in 11 bytes", bytes_of("RIFF1234567"), std::nullopt},
      {"WEBP", bytes_of(std::string_view("RIFF\0\0\0\0WEBP", 12)),
       "data:image/webp;base64,UklGRgAAAABXRUJQ"},
      {"RIFF of a sound", bytes_of(std::string_view("RIFF\0\0\0\0WAVE", 12)), std::nullopt},
      {"JPEG", {0xff, 0xd8, 0xff}, "data:image/jpeg;base64,/9j/"},
      {"BMP", bmp, "data:image/bmp;base64,Qk0AAAAAAAAAAAAAAAAoAAAA"},
      {"a text beginning with BM", text_bm, std::nullopt},
      {"a text page", bytes_of("<!DOCTYPE html><html>Sign in</html>"), std::nullopt},
      {"SVG", bytes_of("<svg xmlns=\"http://www.w3.org/2000/svg\"/>"), std::nullopt},
      {"a key file", bytes_of("-----BEGIN OPENSSH PRIVATE KEY-----"), std::nullopt},
      {"empty", {}, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(artwork_data_url(c.bytes), c.url) << c.name;
}

// A plain encoder to check GLib's output against, at sizes around its buffer bounds.
std::string reference_base64(const Bytes& bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t left = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t group = bytes[i] << 16;
    if (left > 1) group |= bytes[i + 1] << 8;
    if (left > 2) group |= bytes[i + 2];
    for (std::size_t k = 0; k < 4; ++k)
      out += k <= left ? kAlphabet[(group >> (18 - 6 * k)) & 63] : '=';
  }
  return out;
}

TEST(ArtworkDataUrl, LargeImagesComeOutWholeOnOneLine) {
  for (std::size_t size : {1u, 2u, 4u, 5u, 56u, 57u, 58u, 1000u, 65537u, 5u * 1024 * 1024 + 1}) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i)
      bytes[i] = static_cast<std::uint8_t>(i * 131 + i / 7);
    std::copy_n(kPng.begin(), std::min(size, std::size_t{4}), bytes.begin());
    if (size < 4) continue;  // not even a PNG signature
    EXPECT_EQ(artwork_data_url(bytes), "data:image/png;base64," + reference_base64(bytes)) << size;
  }
}

// ---- The watcher's passes ----

// Everything the watcher did with its source and its time, in order.
struct CallLog {
  std::vector<std::string> calls;
  bool source_destroyed = false;
};

// Logs each wait for a request and each sleep on the test clock (whose waits end at once: with a
// queued request, or else at their deadline); after `passes` waits for a request it drops the
// last sender, so that the next wait finds the channel disconnected.
void log_waits(testing::ManualClock& clock, std::shared_ptr<CallLog> log,
               Sender<MediaCommand> sender, int passes) {
  auto last_sender = std::make_shared<std::optional<Sender<MediaCommand>>>(std::move(sender));
  clock.on_wait([log = std::move(log), last_sender, passes](Clock::duration until_deadline,
                                                            bool for_something) mutable {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(until_deadline).count();
    log->calls.push_back((for_something ? "wait " : "sleep ") + std::to_string(ms));
    if (for_something && passes-- == 0) last_sender->reset();
  });
}

long long elapsed_ms(testing::ManualClock& clock) {
  return clock.since_start(clock.now()).count();
}

Track track(const std::string& key) {
  return Track{.title = "Title " + key, .key = key};
}

// A source that plays a script: each poll answers the next entry (the last one repeats), and
// the cover id of the same index; the first `on_its_way` cover reads find it still on its way,
// the others the next answer (none when the script has none left); while the cover id is
// `no_cover_id`, the player publishes no cover at all; a request toggles the playing flag it
// reports.
struct SourceScript {
  std::vector<std::optional<Track>> polls;
  std::vector<std::optional<Bytes>> covers;
  std::vector<std::string> cover_ids = {};
  std::size_t on_its_way = 0;
  std::optional<std::string> no_cover_id = std::nullopt;
};

class ScriptedSource final : public MediaSource {
 public:
  ScriptedSource(SourceScript script, std::shared_ptr<CallLog> log, testing::ManualClock& clock)
      : script_(std::move(script)), log_(std::move(log)), clock_(clock) {}
  ~ScriptedSource() override { log_->source_destroyed = true; }

  std::optional<Track> current_track() override {
    log_->calls.push_back("poll@" + std::to_string(elapsed_ms(clock_)));
    if (!script_.cover_ids.empty()) {
      cover_id_ = script_.cover_ids[std::min(polls_, script_.cover_ids.size() - 1)];
    }
    if (script_.polls.empty()) return std::nullopt;
    auto polled = script_.polls[std::min(polls_++, script_.polls.size() - 1)];
    if (polled) polled->playing = playing_;
    return polled;
  }
  std::optional<Bytes> artwork_bytes(const Track& track) override {
    log_->calls.push_back("cover " + track.key);
    missing_ = cover_id_ == script_.no_cover_id;
    if (missing_) return std::nullopt;
    pending_ = script_.on_its_way > 0;
    if (pending_) {
      --script_.on_its_way;
      return std::nullopt;
    }
    if (reads_ >= script_.covers.size()) return std::nullopt;
    return script_.covers[reads_++];
  }
  bool artwork_pending() override { return pending_; }
  bool artwork_missing() override { return missing_; }
  std::string artwork_id() override { return cover_id_; }
  void send_control(const std::optional<Track>& previous, MediaCommand command) override {
    log_->calls.push_back("control " + std::to_string(static_cast<int>(command)) + " after " +
                          (previous ? previous->key : "-") + "@" +
                          std::to_string(elapsed_ms(clock_)));
    playing_ = !playing_;
  }

 private:
  SourceScript script_;
  std::shared_ptr<CallLog> log_;
  testing::ManualClock& clock_;
  std::size_t polls_ = 0;
  std::size_t reads_ = 0;
  bool playing_ = true;
  bool pending_ = false;
  bool missing_ = false;
  std::string cover_id_;
};

class Watcher : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = SimApp::build(assemble_shell(), build_context()).value();
    state_ = app_->state<AppState>().value();
  }

  // A table of scripted runs: what each pass asked of the source, and the events it sent.
  struct PassCase {
    const char* name;
    SourceScript script;
    int passes;
    std::string calls;
    std::vector<std::string> events;
  };
  template <std::size_t N>
  void expect_passes(const PassCase (&cases)[N]) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      run(c.script, c.passes);
      EXPECT_EQ(passes(), c.calls);
      EXPECT_EQ(events(), c.events);
      EXPECT_TRUE(log_->source_destroyed);
    }
  }
  // Runs `passes` passes over `script`, with `requests` queued before the first; then the
  // channel is disconnected and the watcher ends.
  void run(SourceScript script, int passes, std::vector<MediaCommand> requests = {}) {
    log_ = std::make_shared<CallLog>();
    app_->clear_emitted();
    auto [sender, receiver] = make_channel<MediaCommand>();
    for (auto request : requests)
      sender.send(request);
    testing::ManualClock clock;
    log_waits(clock, log_, std::move(sender), passes);
    refreshes_.clear();
    run_media_watcher(
        std::move(receiver), app_, platform::RunMode::Normal,
        [&] { return std::make_unique<ScriptedSource>(std::move(script), log_, clock); }, clock,
        [this](platform::App& app) {
          EXPECT_EQ(&app, app_.get());
          const auto stored = state_->track.get();
          refreshes_.push_back((stored ? stored->key : "-") + " after " +
                               std::to_string(app_->emitted().size()) + " events");
        });
  }

  // The calls with the waits left out; "|" where a pass began.
  std::string passes() const {
    std::string out;
    for (const auto& call : log_->calls) {
      if (call.starts_with("wait")) {
        out += "|";
      } else if (!call.starts_with("sleep")) {
        out += (out.ends_with("|") ? "" : " ") + call.substr(0, call.find('@'));
      }
    }
    return out;
  }

  // The events in short: "np A" (now-playing with key A), "np -" (null), "art A" (a cover),
  // "art A none" (a cover given up on).
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const auto& event : app_->emitted()) {
      const json payload = json::parse(event.payload);
      if (event.name == "now-playing") {
        out.push_back("np " + (payload.is_null() ? "-" : payload["key"].get<std::string>()));
      } else {
        out.push_back("art " + payload["key"].get<std::string>() +
                      (payload["url"].is_null() ? " none" : ""));
      }
    }
    return out;
  }

  testing::ScopedEnv env_;
  std::shared_ptr<SimApp> app_;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<CallLog> log_;
  // Each time a pass called its refresh: the stored track's key ("-" for none) and how many
  // events had been sent by then.
  std::vector<std::string> refreshes_;
};

TEST_F(Watcher, EveryPassEndsWithTheRefreshOverWhatItStoredAndSent) {
  const std::optional<Track> none;
  // The pass that finds the channel disconnected refreshes nothing.
  run({{track("A"), none, track("B")}, {kPng}}, 3, {MediaCommand::Next});
  EXPECT_EQ(refreshes_,
            (std::vector<std::string>{"A after 2 events", "- after 3 events", "B after 4 events"}));
}

TEST_F(Watcher, CoversAreReadOncePerTrackAndGivenUpAfterFiveFailures) {
  const auto A = track("A");
  const auto B = track("B");
  const std::optional<Track> none;
  const std::optional<Bytes> no_cover;
  const PassCase cases[] = {
      {"nothing plays", {{none}, {}}, 3, "|poll|poll|poll|", {"np -", "np -", "np -"}},
      {"a cover that can never be read",
       {{A}, {}},
       7,
       "|poll cover A|poll cover A|poll cover A|poll cover A|poll cover A|poll|poll|",
       {"np A", "np A", "np A", "np A", "art A none", "np A", "np A", "np A"}},
      {"read at the third attempt",
       {{A}, {no_cover, no_cover, kPng}},
       4,
       "|poll cover A|poll cover A|poll cover A|poll|",
       {"np A", "np A", "art A", "np A", "np A"}},
      {"the same track back after a gap",
       {{A, none, none, A, A}, {kPng}},
       5,
       "|poll cover A|poll|poll|poll|poll|",
       {"art A", "np A", "np -", "np -", "np A", "np A"}},
      {"a gap keeps the count of failed reads",
       {{A, A, none, A, A, A, A}, {}},
       7,
       "|poll cover A|poll cover A|poll|poll cover A|poll cover A|poll cover A|poll|",
       {"np A", "np A", "np -", "np A", "np A", "art A none", "np A", "np A"}},
      {"A, B, then A again",
       {{A, B, A}, {kPng, kPng, kPng}},
       3,
       "|poll cover A|poll cover B|poll cover A|",
       {"art A", "np A", "art B", "np B", "art A", "np A"}},
      {"a new track starts counting afresh",
       {{A, A, A, A, B}, {}},
       9,
       "|poll cover A|poll cover A|poll cover A|poll cover A|poll cover B|poll cover B|poll "
       "cover B|poll cover B|poll cover B|",
       {"np A", "np A", "np A", "np A", "np B", "np B", "np B", "np B", "art B none", "np B"}},
      {"a cover on its way is no failed read",
       {{A}, {no_cover, kPng}, {}, 6},
       9,
       "|poll cover A|poll cover A|poll cover A|poll cover A|poll cover A|poll cover A|poll "
       "cover A|poll cover A|poll|",
       {"np A", "np A", "np A", "np A", "np A", "np A", "np A", "art A", "np A", "np A"}},
      {"another cover of the same track is read afresh",
       {{A}, {}, {"", "", "", "", "", "", "x"}},
       8,
       "|poll cover A|poll cover A|poll cover A|poll cover A|poll cover A|poll|poll cover "
       "A|poll cover A|",
       {"np A", "np A", "np A", "np A", "art A none", "np A", "np A", "np A", "np A"}},
      {"a cover read, then another one published",
       {{A}, {kPng, kPng}, {"x", "x", "y"}},
       4,
       "|poll cover A|poll|poll cover A|poll|",
       {"art A", "np A", "np A", "art A", "np A", "np A"}},
  };
  expect_passes(cases);
}

// The previous track's cover never shows under a new track's title: a track whose player
// publishes no cover, or one that is no picture, is sent without one in the pass of its title.
TEST_F(Watcher, ATrackWithoutACoverIsSentWithoutOneAtOnce) {
  const auto A = track("A");
  const auto B = track("B");
  const Bytes html = bytes_of("<html>Sign in to continue</html>");
  const PassCase cases[] = {
      {"no cover published",
       {{A}, {}, {""}, 0, ""},
       3,
       "|poll cover A|poll|poll|",
       {"art A none", "np A", "np A", "np A"}},
      {"a cover published later still comes",
       {{A}, {kPng}, {"", "", "x"}, 0, ""},
       4,
       "|poll cover A|poll|poll cover A|poll|",
       {"art A none", "np A", "np A", "art A", "np A", "np A"}},
      {"handed over to a player without a cover",
       {{A, B}, {kPng}, {"a", "", ""}, 0, ""},
       3,
       "|poll cover A|poll cover B|poll|",
       {"art A", "np A", "art B none", "np B", "np B"}},
      {"bytes that are no picture",
       {{A, A, B}, {html, kPng}, {"a", "a", "b"}},
       3,
       "|poll cover A|poll|poll cover B|",
       {"art A none", "np A", "np A", "art B", "np B"}},
      // A read that fails for now is still tried again: only "no cover" is taken at its word.
      {"a failed read after a track without a cover",
       {{A, B}, {std::nullopt, kPng}, {"", "b"}, 0, ""},
       3,
       "|poll cover A|poll cover B|poll cover B|",
       {"art A none", "np A", "np B", "art B", "np B"}},
  };
  expect_passes(cases);
}

TEST_F(Watcher, NothingPlayingStoresNoneAndNeverAnArtwork) {
  state_->track.set(track("old"));
  run({{std::nullopt}, {}}, 2);
  EXPECT_EQ(state_->track.get(), std::nullopt);
  EXPECT_EQ(state_->artwork.get(), std::nullopt);
  EXPECT_EQ(app_->emitted().back().payload, "null");
}

TEST_F(Watcher, StoresAndSendsTheTrackInDeclarationOrderAndItsCover) {
  Track playing{.player = "Spotify",
                .title = "Say \"Hi\" \xc3\xa9\xff",  // ends with a byte that is not UTF-8
                .artist = "A\\B",
                .album = "",
                .playing = true,
                .position_ms = 63500,
                .duration_ms = 18446744073709551615u,
                .key = "Spotify|Say"};
  run({{playing}, {kPng}}, 1);

  const auto emitted = app_->emitted();
  ASSERT_EQ(emitted.size(), 2u);
  EXPECT_EQ(emitted[0].name, "artwork");
  EXPECT_EQ(emitted[0].payload,
            R"({"key":"Spotify|Say","url":"data:image/png;base64,iVBORw0KGgo="})");
  EXPECT_EQ(emitted[1].name, "now-playing");
  EXPECT_EQ(emitted[1].payload,
            "{\"player\":\"Spotify\",\"title\":\"Say \\\"Hi\\\" \xc3\xa9\xef\xbf\xbd\","
            "\"artist\":\"A\\\\B\",\"album\":\"\",\"playing\":true,\"positionMs\":63500,"
            "\"durationMs\":18446744073709551615,\"key\":\"Spotify|Say\"}");
  EXPECT_EQ(state_->track.get(), playing);
  EXPECT_EQ(state_->artwork.get(),
            (Artwork{.key = "Spotify|Say", .url = "data:image/png;base64,iVBORw0KGgo="}));
}

TEST_F(Watcher, ARequestIsCarriedOutAndPolled200MsLater) {
  run({{track("A")}, {kPng}}, 2, {MediaCommand::PlayPause});
  EXPECT_EQ(log_->calls,
            (std::vector<std::string>{"wait 1000", "control 0 after -@0", "sleep 200", "poll@200",
                                      "cover A", "wait 1000", "poll@1200", "wait 1000"}));
  // The pass of the request sends the state it brought about.
  EXPECT_FALSE(json::parse(app_->emitted()[1].payload)["playing"].get<bool>());
}

TEST_F(Watcher, QueuedRequestsAreTakenOnePerPass) {
  run({{track("A"), track("B"), track("C")}, {kPng, kPng, kPng}}, 4,
      {MediaCommand::PlayPause, MediaCommand::Next, MediaCommand::Previous});
  EXPECT_EQ(log_->calls, (std::vector<std::string>{
                             "wait 1000", "control 0 after -@0", "sleep 200", "poll@200", "cover A",
                             "wait 1000", "control 1 after A@200", "sleep 200", "poll@400",
                             "cover B", "wait 1000", "control 2 after B@400", "sleep 200",
                             "poll@600", "cover C", "wait 1000", "poll@1600", "wait 1000"}));
  EXPECT_EQ(events(),
            (std::vector<std::string>{"art A", "np A", "art B", "np B", "art C", "np C", "np C"}));
}

// A source whose first poll waits, as one waits for players that do not answer, until it is
// told to give way (or for half a minute, far longer than any test needs).
class WaitingSource final : public MediaSource {
 public:
  std::optional<Track> current_track() override {
    std::unique_lock lock(mutex_);
    if (polls_++ > 0) return track("A");
    waiting_ = true;
    changed_.notify_all();
    const bool gave_way = changed_.wait_for(lock, 30s, [&] { return wanted_ && wanted_(); });
    calls_.push_back(gave_way ? "gave way" : "waited out");
    return std::nullopt;
  }
  std::optional<Bytes> artwork_bytes(const Track&) override { return std::nullopt; }
  void send_control(const std::optional<Track>&, MediaCommand command) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("control " + std::to_string(static_cast<int>(command)));
  }
  std::function<void()> give_way_when(std::function<bool()> wanted) override {
    std::lock_guard lock(mutex_);
    wanted_ = std::move(wanted);
    return [this] {
      std::lock_guard lock(mutex_);
      changed_.notify_all();
    };
  }

  bool wait_until_waiting() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [&] { return waiting_; });
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::function<bool()> wanted_;
  std::size_t polls_ = 0;
  bool waiting_ = false;
  std::vector<std::string> calls_;
};

// A request sent while a poll waits for its source does not wait with it: the poll gives way, and
// the next pass carries the request out at once.
TEST_F(Watcher, APollThatWaitsGivesWayToARequest) {
  auto [sender, receiver] = make_channel<MediaCommand>();
  testing::ManualClock clock;
  auto owned = std::make_unique<WaitingSource>();
  WaitingSource& source = *owned;
  MediaWatcher watcher(app_, std::move(owned), clock, nullptr);
  std::jthread requester([&source, &sender] {
    if (source.wait_until_waiting()) sender.send(MediaCommand::PlayPause);
  });
  ASSERT_TRUE(watcher.pass(receiver));
  EXPECT_EQ(source.calls(), std::vector<std::string>{"gave way"});
  ASSERT_TRUE(watcher.pass(receiver));
  EXPECT_EQ(source.calls(), (std::vector<std::string>{"gave way", "control 0"}));
  EXPECT_EQ(events(), (std::vector<std::string>{"np -", "np A"}));
}

TEST_F(Watcher, ADisconnectedChannelEndsItWithoutAPollOrAnEvent) {
  run({{track("A")}, {kPng}}, 0);
  EXPECT_EQ(log_->calls, std::vector<std::string>{"wait 1000"});
  EXPECT_TRUE(log_->source_destroyed);
  EXPECT_TRUE(app_->emitted().empty());
  EXPECT_EQ(state_->track.get(), std::nullopt);
}

TEST_F(Watcher, EndsWhenTheApplicationIsGone) {
  std::weak_ptr<platform::App> gone = app_;
  app_.reset();
  ASSERT_TRUE(gone.expired());
  log_ = std::make_shared<CallLog>();
  auto [sender, receiver] = make_channel<MediaCommand>();
  testing::ManualClock clock;
  log_waits(clock, log_, sender, 100);
  bool refreshed = false;
  MediaWatcher watcher(
      gone, std::make_unique<ScriptedSource>(SourceScript{{track("A")}, {}}, log_, clock), clock,
      [&refreshed](platform::App&) { refreshed = true; });
  EXPECT_FALSE(watcher.pass(receiver));
  EXPECT_FALSE(refreshed);
  // Its sender still lives; the pass ended before anything could be stored or sent.
  EXPECT_EQ(log_->calls, (std::vector<std::string>{"wait 1000", "poll@1000", "cover A"}));
}

TEST_F(Watcher, DemoModeChoosesTheDemoCoversOverTheSessionSource) {
  testing::TempDir covers;
  testing::write_file(covers.path() / "01 - Song - Band.png", "cover");
  env_.set("ORVELLE_DEMO_COVERS", covers.path().string());
  env_.unset("ORVELLE_DEMO_TRACK");
  auto log = std::make_shared<CallLog>();
  testing::ManualClock clock;
  const MediaSourceFactory scripted = [&] {
    return std::make_unique<ScriptedSource>(SourceScript{{track("session")}, {}}, log, clock);
  };
  struct Case {
    const char* name;
    platform::RunMode mode;
    MediaSourceFactory session_source;
    std::optional<std::string> key;
  };
  const Case cases[] = {
      {"demo", platform::RunMode::Demo, scripted, "demo|0"},
      {"demo without a session source", platform::RunMode::Demo, {}, "demo|0"},
      {"session source", platform::RunMode::Normal, scripted, "session"},
      {"no session source", platform::RunMode::Normal, {}, std::nullopt},
      {"a factory that makes nothing", platform::RunMode::Normal, [] { return nullptr; },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = choose_media_source(c.mode, c.session_source, clock);
    auto polled = source->current_track();
    EXPECT_EQ(polled ? std::optional(polled->key) : std::nullopt, c.key);
  }
}

}  // namespace
}  // namespace orvelle
