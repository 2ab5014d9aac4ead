/*
 * Implements the update service. `create` checks the settings and parses the running version.
 * `check` asks the feed endpoints in order for a newer release of this build.
 * `download_and_install` runs `download`, `verify` and `install` in that order, so nothing is
 * written before the signature holds. The Updater keeps its settings, the parsed current version,
 * the platform keys and one HTTP client. Every transfer receives the caller's `Cancelled`, and a
 * `HandOver` gets the last word before the new program may go ahead.
 */
#include "updates/updater.h"

#include <utility>

#include "platform/paths.h"
#include "updates/feed.h"
#include "updates/installer.h"
#include "updates/minisign.h"

namespace orvelle::updates {

namespace {

// Reinterprets the string's characters as unsigned bytes without copying, so the span is valid
// only while the string it views lives.
std::span<const unsigned char> as_bytes(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

}  // namespace

// `http_` is declared after `current_text_`, so the user agent built from `current_text_` reads an
// already initialized member.
Updater::Updater(const platform::UpdaterSettings& settings, Version current,
                 std::string current_text, std::filesystem::path program)
    : endpoints_(settings.endpoints),
      pubkey_(settings.pubkey),
      current_(std::move(current)),
      current_text_(std::move(current_text)),
      program_(std::move(program)),
      feed_deadline_(settings.feed_deadline),
      download_deadline_(settings.download_deadline),
      keys_(this_build_platform_keys()),
      http_("orvelle-updater/" + current_text_, settings.test_ca_file) {}

Result<Updater> Updater::create(const platform::UpdaterSettings& settings,
                                std::string_view current_version, std::filesystem::path program) {
  // One non-HTTPS endpoint rejects the whole settings. An empty list passes here and fails later
  // in `check` with kNoEndpoints.
  for (const auto& endpoint : settings.endpoints) {
    if (!endpoint.starts_with("https://")) {
      return fail("the update endpoint must be an HTTPS address: " + endpoint);
    }
  }
  // No leading "v" is stripped here: "v1.2.3" fails because its first piece "v1" is not all
  // digits.
  auto current = parse_version(current_version);
  if (!current) return std::unexpected(current.error());
  return Updater(settings, std::move(*current), std::string(current_version), std::move(program));
}

Result<std::optional<OfferedUpdate>> Updater::check(const Cancelled& cancelled) const {
  if (endpoints_.empty()) return fail(kNoEndpoints);
  // Holds the error of the latest endpoint that failed to answer; it is returned only when every
  // endpoint failed that way.
  Error last{kNoValidFeed};
  for (const auto& endpoint : endpoints_) {
    auto response = http_.get({.url = endpoint,
                               .accept = "application/json",
                               .max_body_bytes = kMaxFeedBytes,
                               .too_large_message = "the update feed is larger than 1 MiB",
                               .cancelled = cancelled,
                               .deadline = feed_deadline_});
    // A transport failure or a non-2xx status moves on to the next endpoint. The checks below end
    // the whole check at the first endpoint that answers with 2xx.
    if (!response) {
      last = response.error();
      continue;
    }
    if (response->status < 200 || response->status > 299) {
      last = Error{kNoValidFeed};
      continue;
    }
    // 204 means no update, and the remaining endpoints are not asked.
    if (response->status == 204) return std::nullopt;

    auto feed = parse_feed(response->body);
    // A malformed feed fails the check instead of falling back to the next endpoint.
    if (!feed) return std::unexpected(feed.error());
    // Before the version decision: a feed without an entry for this build is a failed check.
    auto entry = choose_platform(*feed, keys_);
    if (!entry) return std::unexpected(entry.error());
    // Equal or older means no offer. A feed of 1.2.0 against a running 1.2.0-rc.1 is offered,
    // since a release sorts after its pre-releases; 1.2.0+b against 1.2.0 is offered too, as build
    // metadata also takes part in the order.
    if (feed->version <= current_) return std::nullopt;
    return OfferedUpdate{.version = feed->version.to_string(),
                         .url = std::move(entry->url),
                         .signature = std::move(entry->signature),
                         .current_version = current_text_};
  }
  return std::unexpected(std::move(last));
}

Result<std::string> Updater::download(const OfferedUpdate& update,
                                      const Cancelled& cancelled) const {
  auto response = http_.get({.url = update.url,
                             .accept = "application/octet-stream",
                             .max_body_bytes = kMaxInstallerBytes,
                             .too_large_message = "the update is larger than 512 MiB",
                             .cancelled = cancelled,
                             .deadline = download_deadline_});
  if (!response) return std::unexpected(response.error());
  // The status is spliced into the message between backticks.
  if (response->status < 200 || response->status > 299) {
    return fail("`Download request failed with status: " + net::status_text(response->status) +
                "`");
  }
  return std::move(response->body);
}

Result<> Updater::verify(std::span<const unsigned char> bytes, const OfferedUpdate& update) const {
  // The comment that the signature vouches for is passed to check_signed_version together with the
  // announced version.
  auto trusted_comment = verify_minisign(bytes, update.signature, pubkey_);
  if (!trusted_comment) return std::unexpected(trusted_comment.error());
  return check_signed_version(*trusted_comment, update.version);
}

Result<> Updater::install(std::span<const unsigned char> bytes, std::string_view version,
                          const HandOver& hand_over) const {
  // Candidate folders in order of preference: the installed program's own folder, then the user's
  // cache folder when one is known.
  std::vector<std::filesystem::path> parents = {program_.parent_path()};
  if (auto cache = platform::user_cache_dir()) parents.push_back(std::move(*cache));
  auto installer = prepare_installer(bytes, parents, version);
  if (!installer) return std::unexpected(installer.error());
  // This program ends only once the new one runs and holds the hand-over; one that cannot
  // start is reported here while this one keeps running.
  auto started = start_new_program(installer->program, update_arguments(program_));
  if (!started) return std::unexpected(started.error());
  // Captures `started` by reference, so `commit` is valid only within this call.
  const StartNewProgram commit = [&] { return started->commit(); };
  // A declined or failed hand-over leaves nothing behind: the new program leaves and the folder
  // goes with `installer`.
  if (auto committed = hand_over ? hand_over(commit) : commit(); !committed) return committed;
  // Only after a committed hand-over is the folder kept; returning earlier lets `installer` remove
  // it.
  installer->folder.keep();
  return {};
}

Result<> Updater::download_and_install(const OfferedUpdate& update, const Cancelled& cancelled,
                                       const HandOver& hand_over) const {
  auto bytes = download(update, cancelled);
  if (!bytes) return std::unexpected(bytes.error());
  // The signature is checked over the whole downloaded body before any file is written.
  if (auto verified = verify(as_bytes(*bytes), update); !verified) return verified;
  // The program may have been told to end while the download ran: then nothing is written. A
  // Quit after this point is `hand_over`'s to settle.
  if (cancelled && cancelled()) return fail(kInstallCancelled);
  return install(as_bytes(*bytes), update.version, hand_over);
}

}  // namespace orvelle::updates
