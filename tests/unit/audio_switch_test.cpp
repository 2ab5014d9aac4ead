/*
 * Tests update_audio_capture, which works out from an AppState and a "shown" flag whether audio
 * capture is wanted. When that differs from audio_active, it stores the new value and sends it
 * through the sender kept in audio_control. apply sets each condition the decision reads, and
 * drain collects every value already waiting on the receiver. The cases cover each condition on
 * its own, repeated calls that change nothing, a sender stored late or whose receiver is gone, and
 * two threads calling at once.
 */
#include "audio/switch.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include "core/app_state.h"

namespace orvelle {
namespace {

// none clears the track entirely, unlike paused, which keeps a track whose playing flag is false.
enum class Playing { none, playing, paused };

// The defaults are the conditions under which capture is wanted whenever the window is shown.
struct Conditions {
  bool occluded = false;
  bool react = true;
  const char* background = "aurora";
  Playing track = Playing::playing;
};

void apply(AppState& state, const Conditions& c) {
  state.occluded.set(c.occluded);
  {
    // The settings lock is held only inside this block, so it is released before the track is set.
    auto settings = state.settings.lock();
    settings->react_to_music = c.react;
    settings->background = c.background;
  }
  if (c.track == Playing::none) {
    state.track.set(std::nullopt);
  } else {
    state.track.set(Track{.title = "Song", .playing = c.track == Playing::playing, .key = "k"});
  }
}

// Every value waiting on the receiving end.
std::vector<bool> drain(Receiver<bool>& receiver) {
  std::vector<bool> values;
  for (;;) {
    // A deadline of now returns at once. The first result that is not a bool ends the drain, so
    // only values already sent are collected.
    auto got = receiver.receive_until(std::chrono::steady_clock::now());
    if (auto* value = std::get_if<bool>(&got)) {
      values.push_back(*value);
    } else {
      return values;
    }
  }
}

TEST(AudioSwitch, SendsWhatIsWantedWhenItChanges) {
  const struct Case {
    const char* name;
    bool show;
    Conditions conditions;
    bool active_before;
    std::optional<bool> sent;
  } cases[] = {
      {"everything holds", true, {}, false, true},
      {"everything holds, already on", true, {}, true, std::nullopt},
      {"not shown", false, {}, true, false},
      {"not shown, already off", false, {}, false, std::nullopt},
      {"covered", true, {.occluded = true}, true, false},
      {"covered but not shown: off either way", false, {.occluded = true}, true, false},
      {"React to Music off", true, {.react = false}, true, false},
      {"solid background", true, {.background = "solid"}, true, false},
      {"Solid is not solid", true, {.background = "Solid"}, false, true},
      {"wave background", true, {.background = "wave"}, false, true},
      {"paused", true, {.track = Playing::paused}, true, false},
      {"nothing playing anywhere", true, {.track = Playing::none}, true, false},
      {"all false from the start",
       false,
       {.occluded = true, .react = false, .background = "solid", .track = Playing::none},
       false,
       std::nullopt},
  };
  for (const auto& c : cases) {
    AppState state(default_settings());
    auto [sender, receiver] = make_channel<bool>();
    state.audio_control.set(sender);
    state.audio_active.set(c.active_before);
    apply(state, c.conditions);

    update_audio_capture(state, c.show);

    const auto sent = drain(receiver);
    if (c.sent) {
      EXPECT_EQ(sent, std::vector<bool>{*c.sent}) << c.name;
      EXPECT_EQ(state.audio_active.get(), *c.sent) << c.name;
    } else {
      // When nothing is sent, audio_active must keep the value it had.
      EXPECT_TRUE(sent.empty()) << c.name;
      EXPECT_EQ(state.audio_active.get(), c.active_before) << c.name;
    }
  }
}

TEST(AudioSwitch, EachChangeIsSentOnce) {
  AppState state(default_settings());
  auto [sender, receiver] = make_channel<bool>();
  state.audio_control.set(sender);
  // A solid background makes capture unwanted. Three calls send nothing, which also shows
  // audio_active starts out false.
  apply(state, {.background = "solid"});
  for (int i = 0; i < 3; ++i)
    update_audio_capture(state, true);
  EXPECT_TRUE(drain(receiver).empty());
  // A change of background takes effect at the next refresh, and once.
  apply(state, {.background = "wave"});
  for (int i = 0; i < 3; ++i)
    update_audio_capture(state, true);
  apply(state, {.track = Playing::paused});
  update_audio_capture(state, true);
  apply(state, {});
  update_audio_capture(state, true);
  // The three sends are wave → true, paused → false and all conditions met → true; the repeated
  // refreshes add nothing.
  EXPECT_EQ(drain(receiver), (std::vector<bool>{true, false, true}));
}

TEST(AudioSwitch, BeforeTheAudioThreadRunsTheValueIsStoredAndSentToNobody) {
  AppState state(default_settings());
  apply(state, {});
  // With no sender stored yet, the wanted value is still recorded in audio_active.
  update_audio_capture(state, true);
  EXPECT_TRUE(state.audio_active.get());
  // The sender stored later hears only of later changes.
  auto [sender, receiver] = make_channel<bool>();
  state.audio_control.set(sender);
  update_audio_capture(state, true);
  EXPECT_TRUE(drain(receiver).empty());
  update_audio_capture(state, false);
  EXPECT_EQ(drain(receiver), std::vector<bool>{false});
}

TEST(AudioSwitch, AnAudioThreadThatHasEndedIsNotRetried) {
  AppState state(default_settings());
  {
    // The receiver is destroyed at the end of this block, so the stored sender has nobody to
    // reach. audio_active is still updated, and the repeated call sends nothing more.
    auto [sender, receiver] = make_channel<bool>();
    state.audio_control.set(sender);
  }
  apply(state, {});
  update_audio_capture(state, true);
  EXPECT_TRUE(state.audio_active.get());
  update_audio_capture(state, true);
  EXPECT_TRUE(state.audio_active.get());
}

TEST(AudioSwitch, TwoThreadsSwitchingAtOnceSendEveryChangeOnceAndInOrder) {
  AppState state(default_settings());
  auto [sender, receiver] = make_channel<bool>();
  state.audio_control.set(sender);
  apply(state, {});
  constexpr int kRounds = 2000;
  // Thread a asks for true, false, true… and thread b for the opposite, so each call tends to undo
  // the other thread's last one.
  auto flip = [&](bool first) {
    for (int i = 0; i < kRounds; ++i)
      update_audio_capture(state, (i % 2 == 0) == first);
  };
  {
    std::jthread a(flip, true);
    // Both jthreads join when this block ends, before the receiver is drained.
    std::jthread b(flip, false);
  }
  const auto sent = drain(receiver);
  ASSERT_FALSE(sent.empty());
  EXPECT_TRUE(sent.front());
  // Neighbouring values always differ and the last matches audio_active, so the comparison, store
  // and send act as one step even under contention.
  for (std::size_t i = 1; i < sent.size(); ++i)
    ASSERT_NE(sent[i], sent[i - 1]) << i;
  EXPECT_EQ(sent.back(), state.audio_active.get());
}

}  // namespace
}  // namespace orvelle
