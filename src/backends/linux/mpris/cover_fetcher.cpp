/*
 * A single worker thread takes the one wanted address under the mutex, reads and fits it with the
 * lock released, then files the result in finished_. take() hands each result out once; until a
 * result is there, it makes its address the wanted one and wakes the worker.
 */
#include "backends/linux/mpris/cover_fetcher.h"

#include <algorithm>

#include "backends/linux/mpris/cover_image.h"
#include "util/thread_name.h"

namespace orvelle::platform::mpris {

CoverFetcher::CoverFetcher(ArtLimits limits)
    : limits_(std::move(limits)), worker_([this](std::stop_token stop) { run(stop); }) {}

CoverFetcher::~CoverFetcher() {
  worker_.request_stop();
  worker_.join();
}

std::optional<Result<CoverFetcher::Bytes>> CoverFetcher::take(const std::string& url) {
  std::lock_guard lock(mutex_);
  const auto found = std::ranges::find(finished_, url, &decltype(finished_)::value_type::first);
  if (found != finished_.end()) {
    // The result is removed as it is handed out, so a later take of the same address starts a new
    // download.
    auto result = std::move(found->second);
    finished_.erase(found);
    return result;
  }
  if (running_ != url) {
    wanted_ = url;
    wanted_changed_.notify_one();
  }
  return std::nullopt;
}

bool CoverFetcher::has(const std::string& url) {
  std::lock_guard lock(mutex_);
  return running_ == url || wanted_ == url ||
         std::ranges::find(finished_, url, &decltype(finished_)::value_type::first) !=
             finished_.end();
}

void CoverFetcher::run(std::stop_token stop) {
  name_this_thread("covers");
  ArtLimits limits = limits_;
  limits.stop = stop;
  std::unique_lock lock(mutex_);
  // The wait ends with false once a stop is requested, which ends the loop. A download in progress
  // at that moment is cut short through limits.stop.
  while (wanted_changed_.wait(lock, stop, [this] { return wanted_.has_value(); })) {
    running_ = std::exchange(wanted_, std::nullopt);
    const std::string url = *running_;
    lock.unlock();
    auto bytes = read_art(url, limits);
    // Only successful reads are fitted; a failure from fit_cover replaces the bytes.
    if (bytes) bytes = fit_cover(std::move(*bytes));
    lock.lock();
    running_.reset();
    finished_.emplace_back(url, std::move(bytes));
    if (finished_.size() > kKeptResults) finished_.pop_front();
  }
}

}  // namespace orvelle::platform::mpris
