// A simulated window: the state a real window would have, changed by its methods from any
// thread, and gone for good once destroyed.
#pragma once

#include <mutex>
#include <string>

#include "platform/window.h"

namespace orvelle::platform::sim {

// The one monitor of the simulated desktop.
inline constexpr Monitor kSimMonitor{.position = {0, 0}, .size = {1920, 1080}, .scale_factor = 1.0};

class SimWindow : public Window {
 public:
  SimWindow(WindowConfig config, NativeWindow id);

  const std::string& label() const override { return config_.label; }
  Result<bool> is_visible() override;
  Result<> show() override;
  Result<> hide() override;
  Result<NativeWindow> native_handle() override;
  Result<std::optional<Monitor>> primary_monitor() override;
  Result<> set_size(PhysicalSize size) override;
  Result<> set_position(PhysicalPosition position) override;
  Result<> set_content_visible(bool visible) override;

  // What the desktop would see.
  const WindowConfig& config() const { return config_; }
  PhysicalSize size() const;
  PhysicalPosition position() const;
  bool content_visible() const;
  bool destroyed() const;
  void mark_destroyed();

 private:
  Result<> alive() const;  // under mutex_

  const WindowConfig config_;
  const NativeWindow id_;
  mutable std::mutex mutex_;
  bool visible_;
  PhysicalSize size_;
  PhysicalPosition position_;
  bool content_visible_ = true;
  bool destroyed_ = false;
};

}  // namespace orvelle::platform::sim
