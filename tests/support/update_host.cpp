/*
 * Runs a throwaway loopback HTTPS update server for tests and signs files with minisign. The
 * constructor makes a test certificate authority in a temporary folder, starts the Python server
 * on the routes folder and reads its port from the server's first output line. A reader thread
 * then parses each later output line as a JSON request record into a list guarded by the mutex and
 * wakes any waiter. Routes are JSON files in that folder, which set_route and remove_route rewrite
 * while the server keeps running.
 */
#include "support/update_host.h"

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <fstream>

#include <nlohmann/json.hpp>

namespace orvelle::testing {

namespace fs = std::filesystem;

namespace {

constexpr auto kSafetyLimit = std::chrono::seconds(60);

// Maps a URL path to its route file: "/v1/latest" loses its leading slashes and becomes
// "v1_latest.json".
std::string route_file_name(std::string_view path) {
  std::string name(path);
  name.erase(0, name.find_first_not_of('/'));
  std::ranges::replace(name, '/', '_');
  return name + ".json";
}

}  // namespace

UpdateHost::UpdateHost() {
  const fs::path support = ORVELLE_TEST_SUPPORT_DIR;
  const auto made = run_command({(support / "make-test-ca.sh").string(), dir_.path().string()});
  // Each failed start-up step returns early with port_ still 0, so running() reports false.
  if (made.exit_code != 0) return;
  ca_file_ = dir_.path() / "ca.pem";
  fs::create_directories(dir_.path() / "routes");
  server_ = std::make_unique<ChildProcess>(std::vector<std::string>{
      "/usr/bin/python3", (support / "update_server.py").string(),
      (dir_.path() / "server.pem").string(), (dir_.path() / "server.key").string(),
      (dir_.path() / "routes").string()});
  if (!server_->running()) return;
  auto first = server_->read_line(kSafetyLimit);
  if (!first || !first->starts_with("port ")) return;
  // The first line reads like "port 8443"; the text after the five-character prefix is the number.
  port_ = std::stoi(first->substr(5));
  // Started only once the port is known, and from here on the reader alone reads the server's
  // output.
  reader_ = std::jthread([this] { read_requests(); });
}

UpdateHost::~UpdateHost() {
  if (!server_) return;
  server_->stop();  // its output ends, and with it the reader
  // Joined only after stop, since the reader's loop ends only when the output does.
  if (reader_.joinable()) reader_.join();
}

void UpdateHost::read_requests() {
  // The server's output ends with the server; read_line gives up on it only then.
  for (;;) {
    auto line = server_->read_line(std::chrono::hours(1));
    if (!line) return;
    auto parsed = nlohmann::json::parse(*line, nullptr, false);
    // Lines that are not JSON are skipped rather than ending the reader.
    if (parsed.is_discarded()) continue;
    SeenRequest request{.path = parsed.value("path", ""), .headers = {}};
    for (const auto& header : parsed["headers"])
      request.headers.emplace_back(header[0].get<std::string>(), header[1].get<std::string>());
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(std::move(request));
    }
    // Notified after the lock is released; wait_for_requests rechecks its count on each wake.
    arrived_.notify_all();
  }
}

std::string UpdateHost::url(std::string_view path) const {
  return url_on("127.0.0.1", path);
}

std::string UpdateHost::url_on(std::string_view host, std::string_view path) const {
  return "https://" + std::string(host) + ":" + std::to_string(port_) + std::string(path);
}

void UpdateHost::set_route(std::string_view path, const Route& route) {
  const fs::path target = dir_.path() / "routes" / route_file_name(path);
  nlohmann::json json = {{"status", route.status},
                         {"mode", route.mode},
                         {"size", route.size},
                         {"headers", route.headers}};
  if (route.body_file) {
    json["body_file"] = route.body_file->string();
  } else {
    // Any bytes, not only UTF-8 text, so the body goes in a file of its own.
    const fs::path body = target.string() + ".body";
    // The body is written before the route file, so a route never names a body that is not there
    // yet.
    write_file(body, route.body);
    json["body_file"] = body.string();
  }
  // Written aside and renamed, so that a request never reads half a route.
  const fs::path staged = target.string() + ".new";
  write_file(staged, json.dump());
  fs::rename(staged, target);
}

void UpdateHost::remove_route(std::string_view path) {
  fs::remove(dir_.path() / "routes" / route_file_name(path));
}

std::vector<SeenRequest> UpdateHost::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t UpdateHost::request_count(std::string_view path) const {
  std::lock_guard lock(mutex_);
  return std::ranges::count(requests_, path, &SeenRequest::path);
}

bool UpdateHost::wait_for_requests(std::string_view path, std::size_t count) {
  std::unique_lock lock(mutex_);
  // Counts only requests whose path matches exactly; earlier requests count too, so waiting for 2
  // after one earlier request needs just one more.
  return arrived_.wait_for(lock, kSafetyLimit, [&] {
    return static_cast<std::size_t>(std::ranges::count(requests_, path, &SeenRequest::path)) >=
           count;
  });
}

SigningKey::SigningKey(const fs::path& folder)
    : public_file_(folder / "update.pub"), secret_file_(folder / "update.key") {
  run_command({"minisign", "-G", "-W", "-p", public_file_.string(), "-s", secret_file_.string()});
}

std::string SigningKey::public_key() const {
  return to_base64(read_file(public_file_));
}

std::string SigningKey::sign(const fs::path& file, const std::string& trusted_comment,
                             bool legacy) const {
  const fs::path signature = file.string() + ".minisig";
  // Removed first so a failed signing run cannot leave an older signature to be read; a nonzero
  // exit then returns an empty string.
  fs::remove(signature);
  std::vector<std::string> argv = {"minisign", "-S",          "-s", secret_file_.string(),
                                   "-m",       file.string(), "-x", signature.string()};
  if (!trusted_comment.empty()) {
    argv.push_back("-t");
    argv.push_back(trusted_comment);
  }
  if (legacy) argv.push_back("-l");
  if (run_command(argv).exit_code != 0) return {};
  return to_base64(read_file(signature));
}

std::string to_base64(std::string_view bytes) {
  // The encoded length counts the terminating NUL: 3 bytes give 4 characters plus 1, so 5, and the
  // resize below trims it to 4.
  std::string text(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  text.resize(text.size() - 1);  // the terminating NUL
  return text;
}

std::string from_base64(std::string_view text) {
  // Decoded bytes are never more than the text's characters, so text.size() suffices; newlines are
  // ignored, and a failure returns an empty string, as empty input does.
  std::string bytes(text.size(), '\0');
  std::size_t size = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(),
                        text.size(), "\n", &size, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return {};
  }
  bytes.resize(size);
  return bytes;
}

}  // namespace orvelle::testing
