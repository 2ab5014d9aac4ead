// Windows built from a window record. Every method may be called from any thread: queries are
// answered by the main thread while the caller waits; changes are carried out on the main
// thread (posted when the caller is elsewhere). A window that is gone answers with an error.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "util/result.h"

namespace orvelle::platform {

struct RgbColor {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  bool operator==(const RgbColor&) const = default;
};

// Window record: the settings a window is created (and re-created) from.
struct WindowConfig {
  std::string label;
  std::string url;  // relative to the application's own origin
  std::string title;
  double width = 800;  // logical pixels
  double height = 600;
  bool create = true;  // created by the shell when its event loop is ready
  bool visible = true;
  bool focus = true;
  bool decorations = true;
  bool resizable = true;
  bool shadow = true;
  bool skip_taskbar = false;
  bool visible_on_all_workspaces = false;
  // What the window and its web view show before the page paints; none: the shell's default.
  std::optional<RgbColor> background_color;
};

// Opaque native window id for the windowing layer (an X window id on Linux).
enum class NativeWindow : std::uint64_t {};

struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};

struct Monitor {
  PhysicalPosition position;
  PhysicalSize size;
  double scale_factor = 1.0;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual Result<bool> is_visible() = 0;
  virtual Result<> show() = 0;
  virtual Result<> hide() = 0;
  virtual Result<NativeWindow> native_handle() = 0;
  virtual Result<std::optional<Monitor>> primary_monitor() = 0;
  virtual Result<> set_size(PhysicalSize size) = 0;
  virtual Result<> set_position(PhysicalPosition position) = 0;
  // Whether the page inside is seen. A page that is not seen draws nothing and its animation
  // frames stop, as in a hidden window, while the window itself stays where it is (mapped, with
  // its place in the stacking order), so that what covers it can still be told. True at creation.
  virtual Result<> set_content_visible(bool visible) = 0;
};

// First step of creating a window from its record; build() is the second. Either may fail.
class WindowBuilder {
 public:
  virtual ~WindowBuilder() = default;
  virtual Result<std::shared_ptr<Window>> build() = 0;
};

}  // namespace orvelle::platform
