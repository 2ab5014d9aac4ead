/*
 * Checks what build_context produces: the app identity, one hidden, undecorated main window, its
 * event-command grant, the updater endpoint and public key, the bundled page assets and window
 * icon, and the run mode taken from the environment. base64_decode and big_endian are small
 * readers for the key and the PNG header. A separate test ties the window's background colour to
 * the colour in the served stylesheet.
 */
#include "config/context.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "platform/page_scheme.h"
#include "support/scoped_env.h"

namespace orvelle {
namespace {

// Packs 6 bits per character into bits and emits a byte each time 8 or more are held, so 4
// characters (24 bits) give 3 bytes. Decoding stops at the first '='. A character outside the
// alphabet returns a marker that no later check accepts.
std::string base64_decode(std::string_view text) {
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes;
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    if (c == '=') break;
    const auto value = kAlphabet.find(c);
    if (value == std::string_view::npos) return "<not Base64>";
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      bytes += static_cast<char>((bits >> count) & 0xff);
    }
  }
  return bytes;
}

std::uint32_t big_endian(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  // Reads four bytes starting at at, most significant first, as PNG stores its header integers.
  return bytes[at] << 24 | bytes[at + 1] << 16 | bytes[at + 2] << 8 | bytes[at + 3];
}

TEST(Configuration, DescribesTheHiddenUndecoratedWallpaperWindowAndItsServices) {
  const platform::Context context = build_context();

  EXPECT_EQ(context.identity.product_name, "Orvelle");
  EXPECT_EQ(context.identity.version, "0.1.0");
  EXPECT_EQ(context.identity.identifier, "com.getorvelle.app");
  EXPECT_EQ(context.identity.package_name, "orvelle");

  ASSERT_EQ(context.windows.size(), 1u);
  const auto& main = context.windows[0];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.url, "index.html");
  EXPECT_EQ(main.title, "Orvelle");
  EXPECT_EQ(main.width, 1280.0);
  EXPECT_EQ(main.height, 800.0);
  // Created with the loop, but hidden, unfocused, bare and out of the taskbar on every desktop.
  EXPECT_TRUE(main.create);
  EXPECT_FALSE(main.visible);
  EXPECT_FALSE(main.focus);
  EXPECT_FALSE(main.decorations);
  EXPECT_FALSE(main.resizable);
  EXPECT_FALSE(main.shadow);
  EXPECT_TRUE(main.skip_taskbar);
  EXPECT_TRUE(main.visible_on_all_workspaces);
  EXPECT_EQ(main.background_color, page_background_color());

  EXPECT_TRUE(context.global_bridge);
  ASSERT_EQ(context.grants.size(), 1u);
  EXPECT_EQ(context.grants[0].window_label, "main");
  EXPECT_EQ(context.grants[0].group, "event");
  EXPECT_EQ(context.grants[0].commands,
            (std::vector<std::string>{"emit", "emit_to", "listen", "unlisten"}));

  ASSERT_EQ(context.updater.endpoints.size(), 1u);
  EXPECT_TRUE(context.updater.endpoints[0].starts_with("https://"));
  EXPECT_TRUE(context.updater.endpoints[0].ends_with("/updates/latest.json"));
  // A build with the tests runs the program in them: it never asks the production host.
  EXPECT_TRUE(context.updater.endpoints[0].starts_with("https://127.0.0.1:"))
      << context.updater.endpoints[0];
  EXPECT_EQ(context.updater.install_mode, "passive");
  // The whole two-line minisign key file, not just its key line.
  EXPECT_EQ(context.updater.pubkey.size(), 152u);
  const std::string key_file = base64_decode(context.updater.pubkey);
  EXPECT_TRUE(key_file.starts_with("untrusted comment: ")) << key_file;
  const auto newline = key_file.find('\n');
  ASSERT_NE(newline, std::string::npos);
  // The 56-character key line holds 56 × 6 = 336 bits, which decode to 42 bytes.
  const std::string key = base64_decode(key_file.substr(newline + 1, 56));
  EXPECT_EQ(key.size(), 42u);
  EXPECT_TRUE(key.starts_with("Ed"));  // Ed25519
  EXPECT_TRUE(key_file.ends_with("\n"));

  EXPECT_FALSE(context.page_assets.empty());
  EXPECT_TRUE(context.page_assets.contains("/index.html"));

  // PNG signature, then the IHDR chunk: 32 by 32, 8 bits per channel, RGBA.
  const auto& icon = context.default_window_icon_png;
  // The 8-byte signature, the chunk's 4-byte length and 4-byte type, 13 bytes of IHDR data and a
  // 4-byte CRC make 33 bytes. Width sits at offset 16, height at 20, bit depth at 24 and colour
  // type at 25.
  ASSERT_GE(icon.size(), 33u);
  EXPECT_EQ(std::vector<std::uint8_t>(icon.begin(), icon.begin() + 8),
            (std::vector<std::uint8_t>{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'}));
  EXPECT_EQ(std::string(icon.begin() + 12, icon.begin() + 16), "IHDR");
  EXPECT_EQ(big_endian(icon, 16), 32u);
  EXPECT_EQ(big_endian(icon, 20), 32u);
  EXPECT_EQ(icon[24], 8);
  EXPECT_EQ(icon[25], 6);
}

// The colour the window shows before the page paints is the page's own: that of html and body in
// the stylesheet the page is served.
TEST(Configuration, TheWindowsBackgroundIsThePagesOwn) {
  // Fetches style.css through the same asset server the window uses, so the colour is checked as
  // it would be served.
  const auto stylesheet = platform::serve_page_asset(build_context().page_assets, "/style.css");
  ASSERT_TRUE(stylesheet.has_value());
  std::smatch found;
  // Group 3 captures the six hex digits of the first html, body rule's background or
  // background-color.
  ASSERT_TRUE(std::regex_search(
      stylesheet->body, found,
      std::regex(R"((^|\n)html,\s*body\s*\{[^}]*\sbackground(-color)?:\s*#([0-9a-fA-F]{6})\s*;)")));
  unsigned red = 0, green = 0, blue = 0;
  // Each %2x reads one hex pair, so "1a2b3c" would give red 0x1a, green 0x2b and blue 0x3c.
  ASSERT_EQ(std::sscanf(found[3].str().c_str(), "%2x%2x%2x", &red, &green, &blue), 3);
  const platform::RgbColor page{static_cast<std::uint8_t>(red), static_cast<std::uint8_t>(green),
                                static_cast<std::uint8_t>(blue)};
  EXPECT_EQ(page_background_color(), page);
}

TEST(Configuration, DemoModeWhenOrvelleDemoIsSetWhateverItsValue) {
  struct Case {
    const char* name;
    std::optional<const char*> value;
    platform::RunMode mode;
  };
  // Only whether the variable is set matters: an empty value and "0" both give demo mode.
  const Case cases[] = {
      {"unset", std::nullopt, platform::RunMode::Normal},
      {"empty", "", platform::RunMode::Demo},
      {"1", "1", platform::RunMode::Demo},
      {"0", "0", platform::RunMode::Demo},
  };
  for (const auto& c : cases) {
    // ScopedEnv restores the variable after each case, so cases do not leak into one another.
    testing::ScopedEnv env;
    if (c.value) {
      env.set("ORVELLE_DEMO", *c.value);
    } else {
      env.unset("ORVELLE_DEMO");
    }
    EXPECT_EQ(build_context().run_mode, c.mode) << c.name;
  }
}

}  // namespace
}  // namespace orvelle
