/*
 * Fetches a URL with libcurl into memory, with a body size limit, a protocol list that also bounds
 * redirects, certificate checks, stall and overall timeouts and cancellation, and turns status
 * codes into readable text. get configures one easy handle per call and hands a Transfer to the
 * body and progress callbacks. When a callback ends a transfer it records why in that Transfer, so
 * get reports that reason instead of libcurl's generic error. libcurl's global setup runs once,
 * before the first handle.
 */
#include "net/http.h"

#include <curl/curl.h>

#include <utility>

#include "util/c_handle.h"

namespace orvelle::net {

namespace {

// Once per process, before the first handle; never undone, since other threads may still be
// in a transfer while the process ends.
bool curl_ready() {
  // A function-local static is initialised once even with concurrent callers; a failed init is
  // remembered, so every later get fails without trying again.
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

// A transfer in progress, handed to libcurl's callbacks.
struct Transfer {
  // Borrowed from get's argument; the Transfer lives only within that call.
  const HttpRequest& request;
  CURL* curl;
  std::string body;
  std::optional<std::string> stopped;  // why a callback ended the transfer
};

// Returning anything other than bytes makes libcurl abort with a write error, so stopped keeps the
// real reason. Example: a limit of 1000 with 900 bytes held and 200 arriving gives 1100, so the
// transfer stops.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  // -1 stays when the server announced no length, which turns off both checks against it.
  curl_off_t announced = -1;
  curl_easy_getinfo(transfer.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
  const std::uint64_t total = transfer.body.size() + bytes;
  if (total > transfer.request.max_body_bytes ||
      (announced >= 0 && static_cast<std::uint64_t>(announced) > transfer.request.max_body_bytes)) {
    transfer.stopped = transfer.request.too_large_message;
    return 0;
  }
  // Example: an announced 500 with 400 held and 200 arriving gives 600, more than the server said
  // it would send.
  if (announced >= 0 && total > static_cast<std::uint64_t>(announced)) {
    transfer.stopped = "the response is longer than its Content-Length";
    return 0;
  }
  transfer.body.append(data, bytes);
  return bytes;
}

// libcurl calls this repeatedly during the transfer, including while no data arrives; a nonzero
// return aborts it, so a cancel takes effect without waiting for the next bytes.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& transfer = *static_cast<Transfer*>(user);
  if (transfer.request.cancelled && transfer.request.cancelled()) {
    transfer.stopped = "the request was cancelled";
    return 1;
  }
  return 0;
}

}  // namespace

HttpClient::HttpClient(std::string user_agent, std::optional<std::filesystem::path> test_ca_file)
    : user_agent_(std::move(user_agent)), test_ca_file_(std::move(test_ca_file)) {}

// Each call builds its own handle and header list, so calls share no transfer state. A completed
// transfer is returned whatever its status, e.g. a 404 response, not a failure.
Result<HttpResponse> HttpClient::get(const HttpRequest& request) const {
  if (!curl_ready()) return fail("the HTTP client could not be initialised");
  Handle<CURL, curl_easy_cleanup> curl(curl_easy_init());
  if (!curl) return fail("the HTTP client could not be initialised");
  const std::string accept = "Accept: " + request.accept;
  Handle<curl_slist, curl_slist_free_all> headers(curl_slist_append(nullptr, accept.c_str()));
  if (!headers) return fail("out of memory");

  Transfer transfer{.request = request, .curl = curl.get()};
  // libcurl writes its detailed message here on failure; it starts empty, so an untouched buffer
  // falls back to curl_easy_strerror.
  char error_text[CURL_ERROR_SIZE] = "";
  CURL* handle = curl.get();
  // Also set as CURLOPT_MAXFILESIZE_LARGE, so a response that announces more is refused before its
  // body is read.
  const auto max_body = static_cast<curl_off_t>(request.max_body_bytes);
  // With a test CA file, CAPATH is cleared below so that only this file's certificates are
  // trusted.
  const std::string ca_file = test_ca_file_ ? test_ca_file_->string() : std::string();
  // The same list bounds redirects, so an HTTPS request cannot be redirected to plain HTTP unless
  // allow_plain_http is set.
  const char* const protocols = request.allow_plain_http ? "http,https" : "https";
  const bool configured =
      curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str()) == CURLE_OK &&
      curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, protocols) == CURLE_OK &&
      curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, protocols) == CURLE_OK &&
      curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
      curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 10L) == CURLE_OK &&
      curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
      curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
      (!test_ca_file_ || (curl_easy_setopt(handle, CURLOPT_CAINFO, ca_file.c_str()) == CURLE_OK &&
                          curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr) == CURLE_OK)) &&
      curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK &&
      curl_easy_setopt(handle, CURLOPT_USERAGENT, user_agent_.c_str()) == CURLE_OK &&
      curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
      curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text) == CURLE_OK &&
      curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, max_body) == CURLE_OK &&
      // A connection that stays silent for a minute is dead; without this a check could wait
      // on it for ever.
      curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK &&
      curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, 60L) == CURLE_OK &&
      // A host that keeps the connection barely alive (a byte now and then, in the handshake,
      // the headers or the body) is ended by the overall deadline.
      curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(request.deadline.count())) ==
          CURLE_OK &&
      curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body) == CURLE_OK &&
      curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer) == CURLE_OK &&
      curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
      curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, on_progress) == CURLE_OK &&
      curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer) == CURLE_OK;
  // Every option is required; the && chain stops at the first one libcurl refuses.
  if (!configured) return fail("the HTTP client does not support the required options");

  const CURLcode code = curl_easy_perform(handle);
  if (code != CURLE_OK) {
    // A callback's own reason comes first, since libcurl reports only a write error or an abort
    // for it.
    if (transfer.stopped) return fail(*transfer.stopped);
    // Raised when the announced length passes CURLOPT_MAXFILESIZE_LARGE, before on_body sees any
    // data.
    if (code == CURLE_FILESIZE_EXCEEDED) return fail(request.too_large_message);
    return fail(error_text[0] != '\0' ? std::string(error_text) : curl_easy_strerror(code));
  }
  HttpResponse response;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status);
  response.body = std::move(transfer.body);
  return response;
}

// Gives the number and its reason phrase by a linear search, e.g. 404 gives "404 Not Found"; a
// code not in the table, such as 299, gives just "299".
std::string status_text(long status) {
  struct Phrase {
    long status;
    const char* text;
  };
  static constexpr Phrase kPhrases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const auto& phrase : kPhrases) {
    if (phrase.status == status) return std::to_string(status) + " " + phrase.text;
  }
  return std::to_string(status);
}

}  // namespace orvelle::net
