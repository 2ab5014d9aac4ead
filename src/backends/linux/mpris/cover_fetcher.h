// Reads covers on a thread of its own, one at a time, so that neither a slow or silent cover host
// nor a huge cover holds up a caller: a caller asks for an address and takes whatever is there
// now. Every cover read here is fitted to the page (fit_cover) before it is handed out.
//
// Threads: take() may be called from any one thread at a time; the download runs on the
// fetcher's own thread, which the destructor stops (ending a running download within about a
// second) and joins.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "backends/linux/mpris/art_reader.h"

namespace orvelle::platform::mpris {

class CoverFetcher {
 public:
  using Bytes = std::vector<std::uint8_t>;

  explicit CoverFetcher(ArtLimits limits = {});
  CoverFetcher(const CoverFetcher&) = delete;
  CoverFetcher& operator=(const CoverFetcher&) = delete;
  ~CoverFetcher();

  // The finished download of `url` (its bytes or its failure), handed out once. None while it
  // has not finished: `url` is then the one to download next, in place of any other still
  // waiting, unless it is the one being downloaded now (never two downloads of one address).
  std::optional<Result<Bytes>> take(const std::string& url);

  // Whether `url` is being read, is waiting to be, or has been and is still to be taken.
  bool has(const std::string& url);

 private:
  void run(std::stop_token stop);

  ArtLimits limits_;
  std::mutex mutex_;
  std::condition_variable_any wanted_changed_;
  std::optional<std::string> wanted_;   // the next address to download
  std::optional<std::string> running_;  // the address being downloaded
  // Finished downloads, oldest first, kept until they are taken: callers asking for two
  // addresses in turn (two players' covers) each get theirs from one download. Beyond
  // kKeptResults the oldest is let go, so that covers nobody asks for again hold little memory;
  // asked for again, it is downloaded again.
  static constexpr std::size_t kKeptResults = 2;
  std::deque<std::pair<std::string, Result<Bytes>>> finished_;
  std::jthread worker_;  // last: it uses everything above
};

}  // namespace orvelle::platform::mpris
