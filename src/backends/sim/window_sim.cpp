/*
 * SimWindow holds the state a real window would have (visibility, size, position, content
 * visibility) under one mutex, so any thread may call it. Each interface method locks, checks
 * alive() and then reads or sets one field. Once mark_destroyed has run, every interface method
 * fails with a message naming the label. The desktop-facing getters lock but skip that check, so
 * they still answer after destruction.
 */
#include "backends/sim/window_sim.h"

#include <cmath>
#include <utility>

namespace orvelle::platform::sim {

namespace {

// Logical and physical pixels are the same at the simulated monitor's scale of 1.
std::uint32_t physical(double logical) {
  // Rounds to the nearest pixel: 1280.4 gives 1280 and 0.6 gives 1. Zero or a negative size gives
  // 0.
  return logical <= 0 ? 0u : static_cast<std::uint32_t>(std::lround(logical));
}

}  // namespace

// visible_ and size_ read config_, not the moved-from config. This works because config_ is
// declared first, so it is initialised first.
SimWindow::SimWindow(WindowConfig config, NativeWindow id)
    : config_(std::move(config)),
      id_(id),
      visible_(config_.visible),
      size_{physical(config_.width), physical(config_.height)} {}

Result<> SimWindow::alive() const {
  if (destroyed_) return fail("the window " + config_.label + " was destroyed");
  return {};
}

Result<bool> SimWindow::is_visible() {
  std::lock_guard lock(mutex_);
  // alive() returns Result<>, so its error is rewrapped for this method's result type.
  if (auto ok = alive(); !ok) return std::unexpected(ok.error());
  return visible_;
}

Result<> SimWindow::show() {
  std::lock_guard lock(mutex_);
  if (auto ok = alive(); !ok) return ok;
  visible_ = true;
  return {};
}

Result<> SimWindow::hide() {
  std::lock_guard lock(mutex_);
  if (auto ok = alive(); !ok) return ok;
  visible_ = false;
  return {};
}

Result<NativeWindow> SimWindow::native_handle() {
  std::lock_guard lock(mutex_);
  if (auto ok = alive(); !ok) return std::unexpected(ok.error());
  return id_;
}

Result<std::optional<Monitor>> SimWindow::primary_monitor() {
  std::lock_guard lock(mutex_);
  if (auto ok = alive(); !ok) return std::unexpected(ok.error());
  return kSimMonitor;
}

Result<> SimWindow::set_size(PhysicalSize size) {
  std::lock_guard lock(mutex_);
  if (auto ok = alive(); !ok) return ok;
  size_ = size;
  return {};
}

Result<> SimWindow::set_position(PhysicalPosition position) {
  std::lock_guard lock(mutex_);
  if (auto ok = alive(); !ok) return ok;
  position_ = position;
  return {};
}

Result<> SimWindow::set_content_visible(bool visible) {
  std::lock_guard lock(mutex_);
  if (auto ok = alive(); !ok) return ok;
  content_visible_ = visible;
  return {};
}

bool SimWindow::content_visible() const {
  std::lock_guard lock(mutex_);
  return content_visible_;
}

PhysicalSize SimWindow::size() const {
  std::lock_guard lock(mutex_);
  return size_;
}

PhysicalPosition SimWindow::position() const {
  std::lock_guard lock(mutex_);
  return position_;
}

bool SimWindow::destroyed() const {
  std::lock_guard lock(mutex_);
  return destroyed_;
}

// Nothing clears destroyed_, so this cannot be undone: every interface call fails from here on.
void SimWindow::mark_destroyed() {
  std::lock_guard lock(mutex_);
  destroyed_ = true;
  visible_ = false;
}

}  // namespace orvelle::platform::sim
