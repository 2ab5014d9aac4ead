// What every global-shortcut service does, as one test body run against each backend.
//
// A backend fixture `B` provides:
//   platform::GlobalShortcuts& service();
//   void hold_elsewhere(const platform::HotKey& key);  // another program takes the combination
//   void press(const platform::HotKey& key);           // a user presses and releases it
//   // Waits until `count` presses and releases of registered combinations have been delivered
//   // (or the patience runs out) and returns every one delivered so far.
//   std::vector<Delivered> delivered(std::size_t count);
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <ostream>
#include <vector>

#include "platform/shortcuts.h"

namespace orvelle::testing {

struct Delivered {
  platform::HotKey key;
  platform::ShortcutState state;
  bool operator==(const Delivered&) const = default;
};

inline void PrintTo(const Delivered& delivered, std::ostream* out) {
  *out << delivered.key.modifiers << "+" << delivered.key.key
       << (delivered.state == platform::ShortcutState::Pressed ? " pressed" : " released");
}

template <class Backend>
class GlobalShortcutsContract : public ::testing::Test {
 protected:
  Backend backend_;
};

TYPED_TEST_SUITE_P(GlobalShortcutsContract);

namespace contract {
namespace mod = platform::modifier;
inline const platform::HotKey kNext{mod::control | mod::alt | mod::super, "BracketRight"};
inline const platform::HotKey kPlay{mod::control | mod::alt | mod::super, "KeyP"};
inline const platform::HotKey kOther{mod::control | mod::shift, "F7"};
}  // namespace contract

TYPED_TEST_P(GlobalShortcutsContract, APressOfARegisteredCombinationArrivesWithItsRelease) {
  using platform::ShortcutState;
  auto& service = this->backend_.service();
  ASSERT_TRUE(service.register_hotkey(contract::kNext).has_value());
  ASSERT_TRUE(service.register_hotkey(contract::kPlay).has_value());
  this->backend_.press(contract::kOther);  // not registered: never delivered
  this->backend_.press(contract::kNext);
  EXPECT_EQ(this->backend_.delivered(2),
            (std::vector<Delivered>{{contract::kNext, ShortcutState::Pressed},
                                    {contract::kNext, ShortcutState::Released}}));
}

TYPED_TEST_P(GlobalShortcutsContract, RegisteringTwiceOrWhatAnotherProgramHoldsFails) {
  auto& service = this->backend_.service();
  ASSERT_TRUE(service.register_hotkey(contract::kNext).has_value());
  auto again = service.register_hotkey(contract::kNext);
  ASSERT_FALSE(again.has_value());
  EXPECT_NE(again.error().message.find("already registered"), std::string::npos);

  this->backend_.hold_elsewhere(contract::kPlay);
  auto held = service.register_hotkey(contract::kPlay);
  ASSERT_FALSE(held.has_value());
  EXPECT_FALSE(held.error().message.empty());
  EXPECT_EQ(service.registered(), std::vector{contract::kNext});
}

TYPED_TEST_P(GlobalShortcutsContract, UnregisterAllStopsDeliveryAndAllowsRegisteringAgain) {
  using platform::ShortcutState;
  auto& service = this->backend_.service();
  ASSERT_TRUE(service.register_hotkey(contract::kNext).has_value());
  ASSERT_TRUE(service.unregister_all().has_value());
  EXPECT_TRUE(service.registered().empty());
  this->backend_.hold_elsewhere(contract::kNext);  // given back: another program may take it
  this->backend_.press(contract::kNext);           // no longer ours: not delivered
  ASSERT_TRUE(service.register_hotkey(contract::kPlay).has_value());
  this->backend_.press(contract::kPlay);
  EXPECT_EQ(this->backend_.delivered(2),
            (std::vector<Delivered>{{contract::kPlay, ShortcutState::Pressed},
                                    {contract::kPlay, ShortcutState::Released}}));
}

REGISTER_TYPED_TEST_SUITE_P(GlobalShortcutsContract,
                            APressOfARegisteredCombinationArrivesWithItsRelease,
                            RegisteringTwiceOrWhatAnotherProgramHoldsFails,
                            UnregisterAllStopsDeliveryAndAllowsRegisteringAgain);

}  // namespace orvelle::testing
