// The application configuration record the shell is built from: identity, the window records,
// the page bridge switch, the commands granted to the page, the updater settings, the page
// files, the default window icon and the run mode. Built once at start-up and immutable
// afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/window.h"

namespace orvelle::platform {

struct Identity {
  std::string product_name;
  std::string version;     // semantic version text
  std::string identifier;  // reverse-domain; names the config folder and the single-instance guard
  std::string package_name;
};

// Commands of one group the page of one window may call, for the application's own origin only.
struct Grant {
  std::string window_label;
  std::string group;
  std::vector<std::string> commands;
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;  // HTTPS feed addresses
  std::string pubkey;                  // minisign public key file, Base64
  std::string install_mode;
  // Trust this certificate authority for the update host instead of the system's store. Set
  // only by tests, which serve updates from a loopback host of their own.
  std::optional<std::filesystem::path>
      test_ca_file;  // How long a check's feed request, and a download, may take in all: a host
                     // that trickles its
  // answer never holds a check open for ever. Shorter only in tests.
  std::chrono::milliseconds feed_deadline = std::chrono::seconds(30);
  std::chrono::milliseconds download_deadline = std::chrono::minutes(30);
  // From start to the first scheduled check. Shorter only in tests.
  std::chrono::milliseconds first_check_wait = std::chrono::seconds(60);
  // Why the update that restarted this program could not be installed; empty after any other
  // start.
  std::string failed_update;
};

// Demo mode plays the bundled covers with generated levels instead of the system's players and
// sound, keeps its settings apart and never tests whether windows cover the wallpaper.
enum class RunMode { Normal, Demo };

// Page files keyed by their path with a leading slash ("/index.html"), brotli-compressed.
using PageAssets = std::map<std::string, std::vector<std::uint8_t>, std::less<>>;

struct Context {
  Identity identity;
  std::vector<WindowConfig> windows;
  bool global_bridge = false;  // inject nativeBridge into the application's own pages
  std::vector<Grant> grants;
  UpdaterSettings updater;
  PageAssets page_assets;
  std::vector<std::uint8_t> default_window_icon_png;  // empty: windows get no default icon
  RunMode run_mode = RunMode::Normal;
};

}  // namespace orvelle::platform
