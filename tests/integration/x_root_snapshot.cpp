// Reads what the screen shows, as a user would see it: the root window's pixels.
//
//   x_root_snapshot [OUT.ppm]
// Prints "colours N checksum H": how many distinct colours the screen holds (counted up to
// 100000) and a checksum of its pixels; writes them as a binary PPM when OUT.ppm is given.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdint>
#include <cstdio>
#include <unordered_set>
#include <vector>

int main(int argc, char** argv) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "x_root_snapshot: cannot open display\n");
    return 1;
  }
  const Window root = DefaultRootWindow(display);
  XWindowAttributes attributes;
  XGetWindowAttributes(display, root, &attributes);
  XImage* image =
      XGetImage(display, root, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
  if (image == nullptr) {
    std::fprintf(stderr, "x_root_snapshot: cannot read the screen\n");
    return 1;
  }
  std::vector<std::uint8_t> rgb;
  rgb.reserve(static_cast<std::size_t>(attributes.width) * attributes.height * 3);
  std::unordered_set<unsigned long> colours;
  std::uint64_t checksum = 1469598103934665603u;  // FNV-1a
  for (int y = 0; y < attributes.height; ++y) {
    for (int x = 0; x < attributes.width; ++x) {
      const unsigned long pixel = XGetPixel(image, x, y);
      if (colours.size() < 100000) colours.insert(pixel);
      const std::uint8_t channels[3] = {static_cast<std::uint8_t>((pixel >> 16) & 0xff),
                                        static_cast<std::uint8_t>((pixel >> 8) & 0xff),
                                        static_cast<std::uint8_t>(pixel & 0xff)};
      for (std::uint8_t channel : channels) {
        rgb.push_back(channel);
        checksum = (checksum ^ channel) * 1099511628211u;
      }
    }
  }
  XDestroyImage(image);
  XCloseDisplay(display);
  if (argc > 1) {
    std::FILE* out = std::fopen(argv[1], "wb");
    if (out == nullptr) return 1;
    std::fprintf(out, "P6\n%d %d\n255\n", attributes.width, attributes.height);
    std::fwrite(rgb.data(), 1, rgb.size(), out);
    std::fclose(out);
  }
  std::printf("colours %zu checksum %016llx\n", colours.size(),
              static_cast<unsigned long long>(checksum));
  return 0;
}
