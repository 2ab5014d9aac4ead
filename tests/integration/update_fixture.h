// What the updater tests share: the update host, a signing key, this build's platform key,
// the installer they hand over to (a small program that reports how it was started), the
// installed program an update replaces (in a per-user install folder) and private temporary
// and cache folders.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "support/scoped_env.h"
#include "support/update_host.h"
#include "updates/feed.h"

namespace orvelle::testing {

namespace fs = std::filesystem;

inline constexpr char kFeedPath[] = "/updates/latest.json";
inline constexpr char kDownloadPath[] = "/download/orvelle-0.2.0";

class UpdateFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host_.running()) << "the HTTPS update host did not start";
    files_ = root_.path() / "files";
    temp_ = root_.path() / "tmp";
    bin_ = root_.path() / "home" / ".local" / "bin";
    cache_ = root_.path() / "home" / ".cache";
    fs::create_directories(files_);
    fs::create_directories(temp_);
    fs::create_directories(bin_);
    fs::create_directories(cache_);
    program_ = bin_ / "orvelle";
    write_file(program_, "the installed program");
    key_.emplace(root_.path());
    ASSERT_FALSE(key_->public_key().empty()) << "minisign could not make a key";
    installer_ = files_ / "orvelle-0.2.0";
    fs::copy_file(ORVELLE_FAKE_INSTALLER, installer_);
    report_ = root_.path() / "installer-report";
    open_report();
    ASSERT_GE(report_fd_, 0);
    env_.set("ORVELLE_FAKE_INSTALLER_REPORT", report_.string());
    env_.set("TMPDIR", temp_.string());
    env_.set("XDG_CACHE_HOME", cache_.string());
  }
  void TearDown() override {
    if (report_fd_ >= 0) ::close(report_fd_);
  }

  std::string key() const { return updates::this_build_platform_keys()[0]; }

  // A feed offering `version` for this build's key, downloading from kDownloadPath.
  std::string feed(const std::string& version, const std::string& signature) const {
    return nlohmann::json{
        {"version", version},
        {"pub_date", "2024-05-01T12:00:00Z"},
        {"platforms", {{key(), {{"url", host_.url(kDownloadPath)}, {"signature", signature}}}}}}
        .dump();
  }
  void serve_feed(const std::string& body, int status = 200) {
    host_.set_route(kFeedPath, {.status = status, .body = body});
  }
  void serve_download(const fs::path& file, const std::string& mode = "normal") {
    host_.set_route(kDownloadPath, {.body_file = file, .mode = mode});
  }
  // Offers version 0.2.0 of the fake installer, signed as given.
  void offer(const std::string& signature, const fs::path& download) {
    serve_feed(feed("0.2.0", signature));
    serve_download(download);
  }

  // The line the installer wrote when it started; none when it did not start.
  std::optional<std::string> installer_report(
      std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    pollfd ready{.fd = report_fd_, .events = POLLIN, .revents = 0};
    if (::poll(&ready, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    std::string line(512, '\0');
    const ssize_t got = ::read(report_fd_, line.data(), line.size());
    // A new FIFO for the next report: this one's writer may still be closing it, and its end
    // would be taken for the next installer's.
    ::close(report_fd_);
    ::unlink(report_.c_str());
    open_report();
    if (got <= 0) return std::nullopt;
    line.resize(static_cast<std::size_t>(got));
    return line;
  }
  void open_report() {
    report_fd_ = ::mkfifo(report_.c_str(), 0600) == 0
                     ? ::open(report_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)
                     : -1;
  }
  // What the installer is started with.
  std::string handed_over() const { return "session-leader|--update|" + program_.string() + "\n"; }
  // No download is left anywhere: beside the program, in the cache or in the temporary folder.
  bool no_download_left() const {
    for (const auto& entry : fs::directory_iterator(bin_)) {
      if (entry.path() != program_) return false;
    }
    return fs::is_empty(temp_) && fs::is_empty(cache_);
  }

  TempDir root_;
  ScopedEnv env_;
  UpdateHost host_;
  std::optional<SigningKey> key_;
  fs::path files_;
  fs::path temp_;
  fs::path bin_;
  fs::path cache_;
  fs::path program_;
  fs::path installer_;
  fs::path report_;
  int report_fd_ = -1;
};

}  // namespace orvelle::testing
