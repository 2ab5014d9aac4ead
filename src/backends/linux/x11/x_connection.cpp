#include "backends/linux/x11/x_connection.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xlibint.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

#include "util/diagnostic.h"

namespace orvelle::platform::x11 {

namespace {

constexpr const char* kAtomNames[] = {
    "WM_STATE",
    "WM_TRANSIENT_FOR",
    "_NET_CLIENT_LIST_STACKING",
    "_NET_SUPPORTING_WM_CHECK",
    "_NET_SUPPORTED",
    "_NET_RESTACK_WINDOW",
    "_NET_CURRENT_DESKTOP",
    "_NET_WM_DESKTOP",
    "_NET_FRAME_EXTENTS",
    "_NET_WM_STATE",
    "_NET_WM_STATE_HIDDEN",
    "_NET_WM_STATE_BELOW",
    "_NET_WM_STATE_STICKY",
    "_NET_WM_STATE_SKIP_TASKBAR",
    "_NET_WM_STATE_SKIP_PAGER",
    "_NET_WM_WINDOW_TYPE",
    "_NET_WM_WINDOW_TYPE_DESKTOP",
    "_NET_WM_BYPASS_COMPOSITOR",
    "_ORVELLE_DESKTOP_CHILD",
    "_ORVELLE_DESKTOP_WINDOW",
};
static_assert(std::size(kAtomNames) == static_cast<std::size_t>(AtomName::count));

// The Use in progress on this thread. Xlib reports an error on the thread that reads it, which
// for our display is always the thread that holds it.
thread_local XConnection::Use* current_use = nullptr;

struct XFreeDeleter {
  void operator()(void* data) const { XFree(data); }
};
template <class T>
using XFreePtr = std::unique_ptr<T, XFreeDeleter>;

// The display's own hook for every X error: the error goes to the Use that caused it and no
// further (False keeps it from the process-wide handler).
Bool on_error(Display* display, XErrorEvent* event, xError*) {
  if (current_use != nullptr && current_use->display() == display) {
    char text[128] = "";
    XGetErrorText(display, event->error_code, text, sizeof(text));
    char where[96];
    std::snprintf(where, sizeof(where), " (request %d, resource 0x%lx)", event->request_code,
                  event->resourceid);
    current_use->caught(std::string(text) + where);
  }
  return False;
}

// A lost connection cannot be recovered from: end the process with a line saying why, at once,
// rather than let exit() run down the other threads' objects under their feet.
void on_connection_lost(Display*, void*) {
  write_diagnostic("[wallpaper] lost the connection to the X server");
  std::_Exit(1);
}

}  // namespace

Result<std::unique_ptr<XConnection>> XConnection::open() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return fail("cannot open the X display");
  return std::make_unique<XConnection>(Key{}, display);
}

XConnection::XConnection(Key, Display* display) : display_(display) {
  root_ = DefaultRootWindow(display_);
  // The server gives every client the same mask over the ids it may make.
  client_bits_ = ~static_cast<XId>(display_->resource_mask);
  int shape_event = 0;
  int shape_error = 0;
  has_shape_ = XShapeQueryExtension(display_, &shape_event, &shape_error) != False;
  std::array<char*, static_cast<std::size_t>(AtomName::count)> names;
  for (std::size_t i = 0; i < names.size(); ++i)
    names[i] = const_cast<char*>(kAtomNames[i]);
  std::array<::Atom, static_cast<std::size_t>(AtomName::count)> interned{};
  XInternAtoms(display_, names.data(), static_cast<int>(names.size()), False, interned.data());
  for (std::size_t i = 0; i < interned.size(); ++i)
    atoms_[i] = interned[i];
  // Last, so that no extension's own conversion of its errors replaces ours.
  for (int code = 1; code < 256; ++code)
    XESetWireToError(display_, code, on_error);
  XSetIOErrorExitHandler(display_, on_connection_lost, nullptr);
}

XConnection::~XConnection() {
  if (events_.joinable()) {
    events_.request_stop();
    const std::uint64_t one = 1;
    (void)!write(wake_, &one, sizeof(one));
    events_.join();
  }
  if (wake_ >= 0) close(wake_);
  XCloseDisplay(display_);
}

void XConnection::on_event(std::function<void(Use& use, const XEvent& event)> handler) {
  handler_ = std::move(handler);
  if (events_.joinable() || !handler_) return;
  wake_ = eventfd(0, EFD_CLOEXEC);
  // Without it, events are still acted on: at the next Use.
  if (wake_ < 0) return;
  events_ = std::jthread([this](std::stop_token stop) { wait_for_events(stop); });
}

// Events already read, or (QueuedAfterFlush) also those the server has sent since.
void XConnection::handle_queued(Use& use, int mode) {
  if (!handler_) return;
  while (XEventsQueued(display_, mode) > 0) {
    XEvent event;
    XNextEvent(display_, &event);
    handler_(use, event);
  }
}

// A window that another client maps or raises (GDK raises a window it shows) is put back
// where it belongs before the next use of the layer, which may be a second away.
void XConnection::wait_for_events(const std::stop_token& stop) {
  const int fd = ConnectionNumber(display_);
  while (!stop.stop_requested()) {
    pollfd ready[] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (poll(ready, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (stop.stop_requested()) return;
    // A lost connection is Xlib's to report, at the next read.
    if ((ready[0].revents & POLLIN) != 0 || (ready[0].revents & (POLLERR | POLLHUP)) != 0) {
      Use use(*this);
    }
  }
}

XConnection::Use::Use(XConnection& connection)
    : connection_(connection), lock_(connection.mutex_), outer_(current_use) {
  current_use = this;
  connection_.handle_queued(*this, QueuedAfterFlush);
  error_.clear();
}

XConnection::Use::~Use() {
  // Events read meanwhile (a round trip reads whatever came before its reply) are not left
  // waiting for a Use that may be long in coming.
  connection_.handle_queued(*this, QueuedAlready);
  current_use = outer_;
}

void XConnection::Use::caught(std::string description) {
  if (error_.empty()) error_ = "X error: " + std::move(description);
}

Result<> XConnection::Use::errors() {
  if (error_.empty()) return {};
  return fail(std::exchange(error_, {}));
}

Result<> XConnection::Use::sync() {
  XSync(display(), False);
  return errors();
}

Result<std::optional<std::vector<XId>>> read_u32_property_if_set(XConnection::Use& use, XId window,
                                                                 AtomName property) {
  ::Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long remaining = 0;
  unsigned char* raw = nullptr;
  const int status =
      XGetWindowProperty(use.display(), window, use.connection().atom(property), 0, 1 << 16, False,
                         AnyPropertyType, &type, &format, &count, &remaining, &raw);
  XFreePtr<unsigned char> data(raw);
  if (auto ok = use.errors(); !ok) return std::unexpected(ok.error());
  if (status != Success) return fail("cannot read a property");
  // The server answers a missing property with no type.
  if (type == None) return std::optional<std::vector<XId>>{};
  std::vector<XId> items;
  if (format != 32 || data == nullptr) return items;
  // Xlib hands 32-bit items over as longs, sign-extended: 0xFFFFFFFF ("on every workspace")
  // arrives as 0xFFFF…FFFF. Only the low 32 bits are the item.
  const auto* values = reinterpret_cast<const unsigned long*>(data.get());
  items.reserve(count);
  for (unsigned long i = 0; i < count; ++i)
    items.push_back(values[i] & 0xFFFFFFFFul);
  return items;
}

Result<std::vector<XId>> read_u32_property(XConnection::Use& use, XId window, AtomName property) {
  auto items = read_u32_property_if_set(use, window, property);
  if (!items) return std::unexpected(items.error());
  return std::move(items->value_or(std::vector<XId>{}));
}

Result<std::string> read_class(XConnection::Use& use, XId window) {
  XClassHint hint{};
  const Status status = XGetClassHint(use.display(), window, &hint);
  XFreePtr<char> name(hint.res_name);
  XFreePtr<char> class_name(hint.res_class);
  if (auto ok = use.errors(); !ok) return std::unexpected(ok.error());
  if (status == 0 || class_name == nullptr) return std::string();
  return std::string(class_name.get());
}

}  // namespace orvelle::platform::x11
