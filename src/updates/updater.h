// The update service: asks the feed whether a newer release exists for this build, downloads
// it, verifies its minisign signature and hands over to its installer.
//
// Threads: any thread but the main one; every call blocks until its network transfer ends.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/http.h"
#include "platform/context.h"
#include "updates/version.h"
#include "util/result.h"

namespace orvelle::updates {

inline constexpr char kNoEndpoints[] = "Updater does not have any endpoints set.";
inline constexpr char kNoValidFeed[] = "Could not fetch a valid release JSON from the remote";
inline constexpr std::uint64_t kMaxFeedBytes = 1 << 20;
inline constexpr char kInstallCancelled[] = "the program is ending";

// A newer release the feed offers for this build.
struct OfferedUpdate {
  std::string version;  // as announced, without leading "v" characters
  std::string url;
  std::string signature;
  std::string current_version;
};

// Asked during transfers; true ends them (the program is going away).
using Cancelled = std::function<bool()>;

// The last word on the hand-over, once the new program runs and holds it: runs `start` (which
// lets the new program go ahead) only while the program may still hand over, in the same step
// that ends the program, so that a Quit and a hand-over never both go ahead. Without one,
// `start` runs at once.
using StartNewProgram = std::function<Result<>()>;
using HandOver = std::function<Result<>(const StartNewProgram& start)>;

class Updater {
 public:
  // Fails when the settings are unusable (an endpoint that is not HTTPS) or the current
  // version is not a semantic version. `program` is the installed program an update replaces.
  static Result<Updater> create(const platform::UpdaterSettings& settings,
                                std::string_view current_version, std::filesystem::path program);

  // None when the feed offers nothing newer for this build.
  Result<std::optional<OfferedUpdate>> check(const Cancelled& cancelled) const;

  // Download, verification and hand-over. Success means the new program is running and this
  // one should end now. Once `cancelled` answers true, or `hand_over` declines, nothing is
  // started.
  Result<> download_and_install(const OfferedUpdate& update, const Cancelled& cancelled,
                                const HandOver& hand_over = {}) const;

  Result<std::string> download(const OfferedUpdate& update, const Cancelled& cancelled) const;
  Result<> verify(std::span<const unsigned char> bytes, const OfferedUpdate& update) const;
  // Writes the verified program, when it is version `version` of a program this computer can
  // start, to a new private folder beside the installed program (or in the user's cache folder),
  // where it can run even when the temporary folder is mounted noexec; starts it with
  // update_arguments, waits until it holds the hand-over and lets it go ahead (through
  // `hand_over`, when given).
  Result<> install(std::span<const unsigned char> bytes, std::string_view version,
                   const HandOver& hand_over = {}) const;

  const std::vector<std::string>& platform_keys() const { return keys_; }

 private:
  Updater(const platform::UpdaterSettings& settings, Version current, std::string current_text,
          std::filesystem::path program);

  std::vector<std::string> endpoints_;
  std::string pubkey_;
  Version current_;
  std::string current_text_;
  std::filesystem::path program_;
  std::chrono::milliseconds feed_deadline_;
  std::chrono::milliseconds download_deadline_;
  std::vector<std::string> keys_;
  net::HttpClient http_;
};

}  // namespace orvelle::updates
