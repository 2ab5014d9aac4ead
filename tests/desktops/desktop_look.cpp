// The X server as the desktop test looks at it: what the screen shows in a rectangle, and which
// windows are shown.
//
//   desktop_look windows
//     One line per shown child of the root, bottom to top:
//     "ID X Y W H OVERRIDE PID TYPE CLASS NAME" (OVERRIDE 1 for a window outside the window
//     manager's hands; PID, TYPE, CLASS and NAME from the client inside its frame, else the
//     window; TYPE is _NET_WM_WINDOW_TYPE without its prefix, "POPUP_MENU" say; PID 0, TYPE and
//     CLASS "-" where it has none).
//   desktop_look rect X Y W H [RRGGBB]
//     "checksum H colours N share S" for the screen's pixels in the rectangle: a checksum, how
//     many distinct colours (counted up to 100000), and the percentage of pixels close to
//     RRGGBB (0 without one).
//   desktop_look save X Y W H FILE
//     Keeps the screen's pixels in the rectangle in FILE.
//   desktop_look diff X Y W H FILE
//     "changed P": the percentage of the rectangle's pixels that differ from those kept in FILE
//     (the same rectangle).
//   desktop_look maximise ID
//     Asks the window manager to maximise the window, as a pager does (_NET_WM_STATE).
//   desktop_look open TITLE RRGGBB
//     Shows an ordinary window of that title filled with the colour, until the process ends. It
//     asks for no size steps (as xterm's character cells are), as most programs' windows do.
//   desktop_look find X Y W H RRGGBB [FILE]
//     "X Y N": the centre of the pixels close to RRGGBB in the rectangle's densest stretch of
//     them (as wide as the rectangle is high) and how many there are; "none" when there are none.
//     With FILE (pixels kept by save), only the pixels that changed since count: what appeared
//     there, not what the rectangle showed before.
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace {

struct DisplayCloser {
  void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayHandle = std::unique_ptr<Display, DisplayCloser>;

struct ImageDestroyer {
  void operator()(XImage* image) const { XDestroyImage(image); }
};
using ImageHandle = std::unique_ptr<XImage, ImageDestroyer>;

struct XFreer {
  void operator()(void* data) const { XFree(data); }
};

struct Rgb {
  int r = 0, g = 0, b = 0;
};

// A 24-bit screen shows an icon's flat colour as it is, also scaled down (its inside stays
// flat); a few steps allow for rounding, and no more: other icons (a browser's blue) come close.
constexpr int kTolerance = 8;

bool close_to(unsigned long pixel, const Rgb& colour) {
  const int r = static_cast<int>((pixel >> 16) & 0xff);
  const int g = static_cast<int>((pixel >> 8) & 0xff);
  const int b = static_cast<int>(pixel & 0xff);
  return std::abs(r - colour.r) <= kTolerance && std::abs(g - colour.g) <= kTolerance &&
         std::abs(b - colour.b) <= kTolerance;
}

std::optional<Rgb> parse_colour(const char* text) {
  char* end = nullptr;
  const unsigned long value = std::strtoul(text, &end, 16);
  if (end == text || *end != '\0') return std::nullopt;
  return Rgb{static_cast<int>((value >> 16) & 0xff), static_cast<int>((value >> 8) & 0xff),
             static_cast<int>(value & 0xff)};
}

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
};

// The rectangle clipped to the screen; nullopt when nothing of it is on the screen.
std::optional<Rect> parse_rect(Display* display, char** args) {
  Rect rect{std::atoi(args[0]), std::atoi(args[1]), std::atoi(args[2]), std::atoi(args[3])};
  const int width = DisplayWidth(display, DefaultScreen(display));
  const int height = DisplayHeight(display, DefaultScreen(display));
  const int right = std::min(rect.x + rect.w, width);
  const int bottom = std::min(rect.y + rect.h, height);
  rect.x = std::max(rect.x, 0);
  rect.y = std::max(rect.y, 0);
  rect.w = right - rect.x;
  rect.h = bottom - rect.y;
  if (rect.w <= 0 || rect.h <= 0) return std::nullopt;
  return rect;
}

ImageHandle grab(Display* display, const Rect& rect) {
  return ImageHandle(XGetImage(display, DefaultRootWindow(display), rect.x, rect.y,
                               static_cast<unsigned>(rect.w), static_cast<unsigned>(rect.h),
                               AllPlanes, ZPixmap));
}

int look_at_rect(Display* display, const Rect& rect, const std::optional<Rgb>& colour) {
  const ImageHandle image = grab(display, rect);
  if (!image) {
    std::fprintf(stderr, "desktop_look: cannot read the screen\n");
    return 1;
  }
  std::unordered_set<unsigned long> colours;
  std::uint64_t checksum = 1469598103934665603u;  // FNV-1a
  std::size_t matching = 0;
  for (int y = 0; y < rect.h; ++y) {
    for (int x = 0; x < rect.w; ++x) {
      const unsigned long pixel = XGetPixel(image.get(), x, y) & 0xffffff;
      if (colours.size() < 100000) colours.insert(pixel);
      for (int shift = 16; shift >= 0; shift -= 8) {
        checksum = (checksum ^ ((pixel >> shift) & 0xff)) * 1099511628211u;
      }
      if (colour && close_to(pixel, *colour)) ++matching;
    }
  }
  const double share = 100.0 * static_cast<double>(matching) / (double(rect.w) * rect.h);
  std::printf("checksum %016llx colours %zu share %.1f\n",
              static_cast<unsigned long long>(checksum), colours.size(), share);
  return 0;
}

std::vector<std::uint32_t> pixels_of(Display* display, const Rect& rect) {
  std::vector<std::uint32_t> pixels;
  const ImageHandle image = grab(display, rect);
  if (!image) return pixels;
  pixels.reserve(static_cast<std::size_t>(rect.w) * rect.h);
  for (int y = 0; y < rect.h; ++y) {
    for (int x = 0; x < rect.w; ++x) {
      pixels.push_back(static_cast<std::uint32_t>(XGetPixel(image.get(), x, y) & 0xffffff));
    }
  }
  return pixels;
}

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

int save_rect(Display* display, const Rect& rect, const char* path) {
  const auto pixels = pixels_of(display, rect);
  const FileHandle file(std::fopen(path, "wb"));
  if (pixels.empty() || !file ||
      std::fwrite(pixels.data(), sizeof pixels[0], pixels.size(), file.get()) != pixels.size()) {
    std::fprintf(stderr, "desktop_look: cannot keep the screen's pixels in %s\n", path);
    return 1;
  }
  return 0;
}

int diff_rect(Display* display, const Rect& rect, const char* path) {
  const auto pixels = pixels_of(display, rect);
  std::vector<std::uint32_t> kept(pixels.size());
  const FileHandle file(std::fopen(path, "rb"));
  if (pixels.empty() || !file ||
      std::fread(kept.data(), sizeof kept[0], kept.size(), file.get()) != kept.size()) {
    std::fprintf(stderr, "desktop_look: no pixels of this rectangle kept in %s\n", path);
    return 1;
  }
  std::size_t changed = 0;
  for (std::size_t i = 0; i < pixels.size(); ++i)
    changed += pixels[i] != kept[i] ? 1 : 0;
  std::printf("changed %.1f\n", 100.0 * static_cast<double>(changed) / double(pixels.size()));
  return 0;
}

int find_colour(Display* display, const Rect& rect, const Rgb& colour, const char* kept_path) {
  const auto pixels = pixels_of(display, rect);
  if (pixels.empty()) {
    std::fprintf(stderr, "desktop_look: cannot read the screen\n");
    return 1;
  }
  std::vector<std::uint32_t> kept;
  if (kept_path != nullptr) {
    kept.resize(pixels.size());
    const FileHandle file(std::fopen(kept_path, "rb"));
    if (!file || std::fread(kept.data(), sizeof kept[0], kept.size(), file.get()) != kept.size()) {
      std::fprintf(stderr, "desktop_look: no pixels of this rectangle kept in %s\n", kept_path);
      return 1;
    }
  }
  std::vector<std::pair<int, int>> found;
  for (int y = 0; y < rect.h; ++y) {
    for (int x = 0; x < rect.w; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * rect.w + x;
      if (!close_to(pixels[i], colour) || (!kept.empty() && kept[i] == pixels[i])) continue;
      found.emplace_back(x, y);
    }
  }
  // The densest stretch as wide as the rectangle is high (an icon in a bar is about that wide):
  // other spots of the colour elsewhere must not pull the centre off the icon.
  std::vector<int> columns(static_cast<std::size_t>(rect.w), 0);
  for (const auto& [x, y] : found)
    ++columns[static_cast<std::size_t>(x)];
  const int span = std::min(rect.w, std::max(rect.h, 8));
  int best_start = 0;
  int best = -1;
  int running = 0;
  for (int x = 0; x < rect.w; ++x) {
    running += columns[static_cast<std::size_t>(x)];
    if (x >= span) running -= columns[static_cast<std::size_t>(x - span)];
    if (running > best) {
      best = running;
      best_start = std::max(0, x - span + 1);
    }
  }
  long long sum_x = 0;
  long long sum_y = 0;
  long long count = 0;
  for (const auto& [x, y] : found) {
    if (x < best_start || x >= best_start + span) continue;
    sum_x += x;
    sum_y += y;
    ++count;
  }
  if (count == 0) {
    std::printf("none\n");
  } else {
    std::printf("%lld %lld %lld\n", rect.x + sum_x / count, rect.y + sum_y / count, count);
  }
  return 0;
}

std::string text_property(Display* display, Window window, Atom property) {
  XTextProperty text{};
  if (!XGetTextProperty(display, window, &text, property) || text.value == nullptr) return "";
  std::string value(reinterpret_cast<const char*>(text.value), text.nitems);
  XFree(text.value);
  return value;
}

// _NET_WM_NAME (UTF-8) where set, else WM_NAME.
std::string window_name(Display* display, Window window) {
  const Atom net_name = XInternAtom(display, "_NET_WM_NAME", False);
  std::string name = text_property(display, window, net_name);
  if (name.empty()) name = text_property(display, window, XA_WM_NAME);
  for (char& c : name) {
    if (c == '\n' || c == '\t') c = ' ';
  }
  return name;
}

// The first item of a 32-bit property (a CARDINAL or an ATOM); nullopt without one.
std::optional<unsigned long> first_item(Display* display, Window window, const char* property,
                                        Atom item_type) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, XInternAtom(display, property, False), 0, 1, False,
                         item_type, &type, &format, &count, &after, &data) != Success ||
      data == nullptr) {
    return std::nullopt;
  }
  const std::unique_ptr<unsigned char, XFreer> owned(data);
  if (format != 32 || count != 1) return std::nullopt;
  return *reinterpret_cast<unsigned long*>(data);
}

unsigned long window_pid(Display* display, Window window) {
  return first_item(display, window, "_NET_WM_PID", XA_CARDINAL).value_or(0);
}

std::string window_type(Display* display, Window window) {
  const auto atom = first_item(display, window, "_NET_WM_WINDOW_TYPE", XA_ATOM);
  if (!atom) return "-";
  const std::unique_ptr<char, XFreer> name(XGetAtomName(display, *atom));
  if (!name) return "-";
  std::string text = name.get();
  constexpr std::string_view prefix = "_NET_WM_WINDOW_TYPE_";
  if (text.starts_with(prefix)) text.erase(0, prefix.size());
  return text;
}

std::vector<Window> children(Display* display, Window window) {
  Window root = 0;
  Window parent = 0;
  Window* list = nullptr;
  unsigned count = 0;
  std::vector<Window> found;
  if (!XQueryTree(display, window, &root, &parent, &list, &count)) return found;
  const std::unique_ptr<Window, XFreer> owned(list);
  if (list) found.assign(list, list + count);
  return found;
}

bool has_property(Display* display, Window window, Atom property) {
  int count = 0;
  const std::unique_ptr<Atom, XFreer> list(XListProperties(display, window, &count));
  return list && std::find(list.get(), list.get() + count, property) != list.get() + count;
}

// The client a window manager manages (WM_STATE) in the window or under its frame, a few levels
// deep; else the window itself.
Window client_of(Display* display, Window window) {
  const Atom wm_state = XInternAtom(display, "WM_STATE", False);
  std::vector<Window> level{window};
  for (int depth = 0; depth < 4 && !level.empty(); ++depth) {
    std::vector<Window> next;
    for (Window candidate : level) {
      if (has_property(display, candidate, wm_state)) return candidate;
      for (Window child : children(display, candidate))
        next.push_back(child);
    }
    level = std::move(next);
  }
  return window;
}

int list_windows(Display* display) {
  for (Window window : children(display, DefaultRootWindow(display))) {
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display, window, &attributes)) continue;
    if (attributes.map_state != IsViewable) continue;
    std::string wm_class = "-";
    std::string name;
    unsigned long pid = 0;
    const Window client = client_of(display, window);
    XClassHint hint{};
    if (XGetClassHint(display, client, &hint)) {
      wm_class = std::string(hint.res_name ? hint.res_name : "") + "." +
                 (hint.res_class ? hint.res_class : "");
      XFree(hint.res_name);
      XFree(hint.res_class);
    }
    name = window_name(display, client);
    pid = window_pid(display, client);
    std::string type = window_type(display, client);
    if (type == "-") type = window_type(display, window);
    if (name.empty()) name = window_name(display, window);
    if (pid == 0) pid = window_pid(display, window);
    std::printf("0x%lx %d %d %d %d %d %lu %s %s %s\n", window, attributes.x, attributes.y,
                attributes.width, attributes.height, attributes.override_redirect ? 1 : 0, pid,
                type.c_str(), wm_class.c_str(), name.c_str());
  }
  return 0;
}

int maximise(Display* display, const char* id) {
  char* end = nullptr;
  const Window window = std::strtoul(id, &end, 0);
  if (end == id || *end != '\0') return 2;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "_NET_WM_STATE", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = 1;  // _NET_WM_STATE_ADD
  event.xclient.data.l[1] =
      static_cast<long>(XInternAtom(display, "_NET_WM_STATE_MAXIMIZED_VERT", False));
  event.xclient.data.l[2] =
      static_cast<long>(XInternAtom(display, "_NET_WM_STATE_MAXIMIZED_HORZ", False));
  event.xclient.data.l[3] = 1;  // from an application
  XSendEvent(display, DefaultRootWindow(display), False,
             SubstructureRedirectMask | SubstructureNotifyMask, &event);
  XSync(display, False);
  return 0;
}

int open_window(Display* display, const char* title, const Rgb& colour) {
  const unsigned long background = (static_cast<unsigned long>(colour.r) << 16) |
                                   (static_cast<unsigned long>(colour.g) << 8) |
                                   static_cast<unsigned long>(colour.b);
  const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 200, 200, 640, 480,
                                            0, 0, background);
  XStoreName(display, window, title);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  XChangeProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False), utf8, 8,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(title),
                  static_cast<int>(std::string_view(title).size()));
  std::string instance = "desktop_look";
  std::string class_name = "DesktopLook";
  XClassHint hint{instance.data(), class_name.data()};
  XSetClassHint(display, window, &hint);
  const long pid = static_cast<long>(getpid());
  XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
  XMapWindow(display, window);
  XFlush(display);
  // The server paints the background itself; the window stays until the process is ended.
  while (true) {
    XEvent event;
    XNextEvent(display, &event);
  }
}

// A window may go while it is looked at (a menu closing, a frame a window manager replaces):
// what is read of it then is left out, and the look goes on.
int ignore_error(Display*, XErrorEvent*) {
  return 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: desktop_look windows | maximise ID | open TITLE RRGGBB |\n"
               "       rect X Y W H [RRGGBB] |\n"
               "       save X Y W H FILE |\n"
               "       diff X Y W H FILE | find X Y W H RRGGBB [FILE]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const DisplayHandle display(XOpenDisplay(nullptr));
  if (!display) {
    std::fprintf(stderr, "desktop_look: cannot open display\n");
    return 1;
  }
  XSetErrorHandler(ignore_error);
  const std::string command = argv[1];
  if (command == "windows" && argc == 2) return list_windows(display.get());
  if (command == "maximise" && argc == 3) {
    return maximise(display.get(), argv[2]) == 0 ? 0 : usage();
  }
  if (command == "open" && argc == 4) {
    const auto colour = parse_colour(argv[3]);
    if (!colour) return usage();
    return open_window(display.get(), argv[2], *colour);
  }
  if ((command == "save" || command == "diff") && argc == 7) {
    const auto rect = parse_rect(display.get(), argv + 2);
    if (!rect) {
      std::fprintf(stderr, "desktop_look: the rectangle is off the screen\n");
      return 1;
    }
    if (command == "save") return save_rect(display.get(), *rect, argv[6]);
    return diff_rect(display.get(), *rect, argv[6]);
  }
  if ((command == "rect" && (argc == 6 || argc == 7)) ||
      (command == "find" && (argc == 7 || argc == 8))) {
    const auto rect = parse_rect(display.get(), argv + 2);
    if (!rect) {
      std::fprintf(stderr, "desktop_look: the rectangle is off the screen\n");
      return 1;
    }
    std::optional<Rgb> colour;
    if (argc >= 7) {
      colour = parse_colour(argv[6]);
      if (!colour) return usage();
    }
    if (command == "rect") return look_at_rect(display.get(), *rect, colour);
    return find_colour(display.get(), *rect, *colour, argc == 8 ? argv[7] : nullptr);
  }
  return usage();
}
