// Test helpers for the updater: a loopback HTTPS update host (Python's http.server) with a
// certificate from a certificate authority made at test time with openssl, and minisign keys
// and signatures made with the real minisign tool.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/process.h"
#include "support/scoped_env.h"

namespace orvelle::testing {

struct Route {
  int status = 200;
  std::string body;
  std::optional<std::filesystem::path> body_file;
  // normal, truncate, excess, stream, announce or trickle (see update_server.py)
  std::string mode = "normal";
  std::uint64_t size = 0;
  std::map<std::string, std::string> headers;
};

struct SeenRequest {
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
};

class UpdateHost {
 public:
  UpdateHost();
  ~UpdateHost();

  bool running() const { return port_ > 0; }
  // https://127.0.0.1:{port}{path}
  std::string url(std::string_view path) const;
  std::string url_on(std::string_view host, std::string_view path) const;
  const std::filesystem::path& ca_file() const { return ca_file_; }
  const std::filesystem::path& folder() const { return dir_.path(); }

  void set_route(std::string_view path, const Route& route);
  void remove_route(std::string_view path);

  std::vector<SeenRequest> requests() const;
  std::size_t request_count(std::string_view path) const;
  // Waits until `count` requests for `path` have arrived; false after a generous safety limit.
  bool wait_for_requests(std::string_view path, std::size_t count);

 private:
  void read_requests();

  TempDir dir_;
  std::filesystem::path ca_file_;
  std::unique_ptr<ChildProcess> server_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<SeenRequest> requests_;
  std::jthread reader_;
};

// A minisign key pair without a password, made with `minisign -G -W`.
class SigningKey {
 public:
  explicit SigningKey(const std::filesystem::path& folder);
  // Base64 of the public-key file, as the program's configuration holds it.
  std::string public_key() const;
  // Base64 of the signature file for `file`: prehashed, or in the legacy form.
  std::string sign(const std::filesystem::path& file, const std::string& trusted_comment = {},
                   bool legacy = false) const;

 private:
  std::filesystem::path public_file_;
  std::filesystem::path secret_file_;
};

std::string to_base64(std::string_view bytes);
std::string from_base64(std::string_view text);

}  // namespace orvelle::testing
