// Unbounded multi-producer, single-consumer channel. Sending never blocks; it fails only when
// the receiver is gone. Receiving with a deadline tells a value, a time-out and a disconnected
// channel (every sender gone) apart.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace orvelle {

namespace channel_detail {
template <class T>
struct Shared {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> queue;
  int senders = 0;
  bool receiver_alive = true;
  std::function<void()> on_send;  // the receiver's, run by each send
};
}  // namespace channel_detail

struct TimedOut {};
struct Disconnected {};

template <class T>
using Received = std::variant<T, TimedOut, Disconnected>;

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender(const Sender& other) : shared_(other.shared_) { attach(); }
  Sender& operator=(const Sender& other) {
    if (this != &other) {
      detach();
      shared_ = other.shared_;
      attach();
    }
    return *this;
  }
  Sender(Sender&& other) noexcept : shared_(std::move(other.shared_)) {}
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      detach();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  ~Sender() { detach(); }

  // False when the receiver is gone; the value is dropped then.
  bool send(T value) const {
    std::function<void()> on_send;
    {
      std::lock_guard lock(shared_->mutex);
      if (!shared_->receiver_alive) return false;
      shared_->queue.push_back(std::move(value));
      on_send = shared_->on_send;
    }
    shared_->ready.notify_one();
    if (on_send) on_send();
    return true;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel();
  explicit Sender(std::shared_ptr<channel_detail::Shared<T>> shared) : shared_(std::move(shared)) {
    attach();
  }
  void attach() {
    std::lock_guard lock(shared_->mutex);
    ++shared_->senders;
  }
  void detach() {
    if (!shared_) return;
    {
      std::lock_guard lock(shared_->mutex);
      --shared_->senders;
    }
    shared_->ready.notify_all();
    shared_.reset();
  }
  std::shared_ptr<channel_detail::Shared<T>> shared_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() {
    if (!shared_) return;
    std::lock_guard lock(shared_->mutex);
    shared_->receiver_alive = false;
    shared_->queue.clear();
    shared_->on_send = nullptr;
  }

  // Whether a value waits to be received.
  bool pending() const {
    std::lock_guard lock(shared_->mutex);
    return !shared_->queue.empty();
  }

  // What every send runs from now on, on the sender's thread, once its value is queued (for a
  // receiver that waits for something else meanwhile and has to be woken); none when empty. A
  // send that was already under way may still run the one before.
  void set_on_send(std::function<void()> on_send) {
    std::lock_guard lock(shared_->mutex);
    shared_->on_send = std::move(on_send);
  }

  // Queued values are delivered before a disconnection is reported. A deadline that has passed
  // only looks: a timed wait, even one that ends at once, would cost the kernel's timer slack.
  Received<T> receive_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(shared_->mutex);
    if (deadline > std::chrono::steady_clock::now()) {
      shared_->ready.wait_until(lock, deadline,
                                [&] { return !shared_->queue.empty() || shared_->senders == 0; });
    }
    return take(lock);
  }

  Received<T> receive() {
    std::unique_lock lock(shared_->mutex);
    shared_->ready.wait(lock, [&] { return !shared_->queue.empty() || shared_->senders == 0; });
    return take(lock);
  }

  std::optional<T> try_receive() {
    std::unique_lock lock(shared_->mutex);
    if (shared_->queue.empty()) return std::nullopt;
    T value = std::move(shared_->queue.front());
    shared_->queue.pop_front();
    return value;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel();
  explicit Receiver(std::shared_ptr<channel_detail::Shared<T>> shared)
      : shared_(std::move(shared)) {}
  Received<T> take(std::unique_lock<std::mutex>&) {
    if (!shared_->queue.empty()) {
      T value = std::move(shared_->queue.front());
      shared_->queue.pop_front();
      return value;
    }
    if (shared_->senders == 0) return Disconnected{};
    return TimedOut{};
  }
  std::shared_ptr<channel_detail::Shared<T>> shared_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto shared = std::make_shared<channel_detail::Shared<T>>();
  return {Sender<T>(shared), Receiver<T>(shared)};
}

}  // namespace orvelle
