// What every tray does for the program, as one test body run against each backend.
//
// A backend fixture `B`, made on the thread that is the app's and the tray's main thread,
// provides:
//   platform::Tray& tray();
//   // The item with `id` in the menu of the icon built last, as a user sees it (texts here
//   // have no tab and no underscore); none when the menu does not show it.
//   std::optional<testing::ShownItem> shown(std::string_view id);
//   // A user activates the item; returns once the tray has delivered whatever it delivers.
//   void activate(std::string_view id);
//   // A user activates an entry the menu does not have.
//   void activate_unknown();
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "config/icons.h"
#include "platform/shell.h"
#include "platform/tray.h"

namespace orvelle::testing {

struct ShownItem {
  std::string text;
  bool enabled = true;
  std::optional<bool> checked;  // none for a plain item
  bool operator==(const ShownItem&) const = default;
};

inline void PrintTo(const ShownItem& item, std::ostream* out) {
  *out << '"' << item.text << '"' << (item.enabled ? "" : " disabled")
       << (item.checked ? (*item.checked ? " [x]" : " [ ]") : "");
}

template <class Backend>
class TrayContract : public ::testing::Test {
 protected:
  // Play, [x] React, ---, Background > ([ ] Aurora, ---, Locked (disabled)),
  // Disabled (disabled) > (Hidden).
  void build_menu() {
    platform::Tray& tray = backend_.tray();
    play_ = tray.make_item("playpause", "Play", true).value();
    react_ = tray.make_check_item("react", "React", true, true).value();
    aurora_ = tray.make_check_item("bg-aurora", "Aurora", true, false).value();
    auto locked = tray.make_item("locked", "Locked", false).value();
    auto hidden = tray.make_item("hidden", "Hidden", true).value();
    auto background =
        tray.make_submenu("Background", true, {aurora_, platform::Separator{}, locked}).value();
    auto disabled = tray.make_submenu("Disabled", false, {hidden}).value();
    auto menu =
        tray.make_menu({play_, react_, platform::Separator{}, background, disabled}).value();
    auto built = tray.build_icon(
        {.id = "main",
         .icon_png = tray_icon_png(),
         .tooltip = "Sample",
         .menu = menu,
         .on_menu_event = [this](platform::App& app, const std::string& id) {
           EXPECT_TRUE(app.is_main_thread());
           // The mark the handler reads is the one the user asked for.
           auto check = id == "react" ? react_ : id == "bg-aurora" ? aurora_ : nullptr;
           if (!check) return delivered_.push_back(id);
           delivered_.push_back(id + (check->is_checked().value() ? " on" : " off"));
         }});
    ASSERT_TRUE(built.has_value()) << built.error().message;
  }

  Backend backend_;
  std::shared_ptr<platform::MenuItem> play_;
  std::shared_ptr<platform::CheckMenuItem> react_;
  std::shared_ptr<platform::CheckMenuItem> aurora_;
  std::vector<std::string> delivered_;
};

TYPED_TEST_SUITE_P(TrayContract);

TYPED_TEST_P(TrayContract, ShowsItemsAndMarksAsMade) {
  this->build_menu();
  auto& backend = this->backend_;
  EXPECT_EQ(backend.shown("playpause"), (ShownItem{"Play", true, {}}));
  EXPECT_EQ(backend.shown("react"), (ShownItem{"React", true, true}));
  EXPECT_EQ(backend.shown("bg-aurora"), (ShownItem{"Aurora", true, false}));
  EXPECT_EQ(backend.shown("locked"), (ShownItem{"Locked", false, {}}));
  EXPECT_EQ(backend.shown("hidden"), (ShownItem{"Hidden", true, {}}));
  EXPECT_EQ(backend.shown("missing"), std::nullopt);
}

TYPED_TEST_P(TrayContract, ChangedTextsAndMarksAreShown) {
  this->build_menu();
  ASSERT_TRUE(this->play_->set_text("Pause").has_value());
  ASSERT_TRUE(this->react_->set_checked(false).has_value());
  ASSERT_TRUE(this->aurora_->set_checked(true).has_value());
  EXPECT_EQ(this->backend_.shown("playpause"), (ShownItem{"Pause", true, {}}));
  EXPECT_EQ(this->backend_.shown("react"), (ShownItem{"React", true, false}));
  EXPECT_EQ(this->backend_.shown("bg-aurora"), (ShownItem{"Aurora", true, true}));
  EXPECT_EQ(this->react_->is_checked(), false);
  EXPECT_EQ(this->aurora_->is_checked(), true);
}

TYPED_TEST_P(TrayContract, ActivatingACheckItemFlipsItsMarkBeforeTheHandlerSeesIt) {
  this->build_menu();
  this->backend_.activate("react");
  EXPECT_EQ(this->backend_.shown("react"), (ShownItem{"React", true, false}));
  this->backend_.activate("playpause");
  this->backend_.activate("react");
  this->backend_.activate("bg-aurora");
  EXPECT_EQ(this->delivered_,
            (std::vector<std::string>{"react off", "playpause", "react on", "bg-aurora on"}));
  EXPECT_EQ(this->backend_.shown("bg-aurora"), (ShownItem{"Aurora", true, true}));
}

TYPED_TEST_P(TrayContract, WhatTheUserCannotReachNeverDelivers) {
  this->build_menu();
  this->backend_.activate("locked");  // disabled
  this->backend_.activate("hidden");  // enabled, in a disabled submenu
  this->backend_.activate_unknown();
  EXPECT_TRUE(this->delivered_.empty());
  this->backend_.activate("playpause");
  EXPECT_EQ(this->delivered_, std::vector<std::string>{"playpause"});
}

TYPED_TEST_P(TrayContract, ASecondIconWithTheSameIdFails) {
  this->build_menu();
  auto& tray = this->backend_.tray();
  auto again = tray.build_icon({.id = "main",
                                .icon_png = tray_icon_png(),
                                .tooltip = "Again",
                                .menu = tray.make_menu({}).value()});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message, "a tray icon with the id main already exists");
  EXPECT_EQ(this->backend_.shown("playpause"), (ShownItem{"Play", true, {}}));
}

TYPED_TEST_P(TrayContract, EveryCallBelongsToTheMainThread) {
  this->build_menu();
  std::optional<Result<>> set_text;
  std::optional<Result<bool>> is_checked;
  std::optional<bool> made;
  std::jthread([&] {
    set_text = this->play_->set_text("Elsewhere");
    is_checked = this->react_->is_checked();
    made = this->backend_.tray().make_item("other", "Other", true).has_value();
  }).join();
  EXPECT_FALSE(set_text->has_value());
  EXPECT_FALSE(is_checked->has_value());
  EXPECT_EQ(made, false);
  EXPECT_EQ(this->backend_.shown("playpause"), (ShownItem{"Play", true, {}}));
}

REGISTER_TYPED_TEST_SUITE_P(TrayContract, ShowsItemsAndMarksAsMade, ChangedTextsAndMarksAreShown,
                            ActivatingACheckItemFlipsItsMarkBeforeTheHandlerSeesIt,
                            WhatTheUserCannotReachNeverDelivers, ASecondIconWithTheSameIdFails,
                            EveryCallBelongsToTheMainThread);

}  // namespace orvelle::testing
