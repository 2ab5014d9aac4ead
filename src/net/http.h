// HTTP GET requests over libcurl, for the updater and the cover downloads: HTTPS only (redirects
// too) unless a request allows plain HTTP, certificate and host-name checks against the system's
// certificate store, and exactly the headers asked for.
//
// Threads: a client may be used from one thread at a time; each request blocks until it ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace orvelle::net {

struct HttpResponse {
  long status = 0;
  std::string body;
};

struct HttpRequest {
  std::string url;
  std::string accept;            // value of the Accept header
  std::uint64_t max_body_bytes;  // a longer (or longer announced) body fails the request
  std::string too_large_message;
  // Asked about once a second and between chunks; true ends the request with an error.
  std::function<bool()> cancelled;
  // The whole request, from connecting to the last byte, ends with an error after this long.
  std::chrono::milliseconds deadline;
  // Plain http:// too, for the address and its redirects; HTTPS only otherwise.
  bool allow_plain_http = false;
};

class HttpClient {
 public:
  // `test_ca_file`: trust this certificate authority instead of the system's store. For tests
  // only; the program never sets it.
  explicit HttpClient(std::string user_agent,
                      std::optional<std::filesystem::path> test_ca_file = std::nullopt);

  // Any status is a response; only a request that cannot be made, or whose body breaks off,
  // exceeds its limits or Content-Length, fails (with the HTTP client's message).
  Result<HttpResponse> get(const HttpRequest& request) const;

 private:
  std::string user_agent_;
  std::optional<std::filesystem::path> test_ca_file_;
};

// "404 Not Found"; just the code for one without a standard reason phrase.
std::string status_text(long status);

}  // namespace orvelle::net
