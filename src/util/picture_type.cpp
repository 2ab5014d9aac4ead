/*
 * Tells a picture's format from its leading bytes. picture_type checks fixed signatures in order,
 * using has_at to compare text at an offset, and mime_type maps the result to a media type.
 */
#include "util/picture_type.h"

#include <algorithm>

namespace orvelle {

namespace {

// Returns false, without reading out of range, when the bytes end before the text would; a 3-byte
// span never matches a 4-character signature.
bool has_at(std::span<const std::uint8_t> bytes, std::size_t at, std::string_view text) {
  return bytes.size() >= at + text.size() &&
         std::equal(text.begin(), text.end(), bytes.begin() + at,
                    [](char expected, std::uint8_t byte) {
                      // Compares as unsigned bytes, so characters above 0x7f still match where
                      // char is signed.
                      return static_cast<std::uint8_t>(expected) == byte;
                    });
}

// "BM" alone begins plenty of texts: a bitmap also has a known size of its second header.
bool is_bmp(std::span<const std::uint8_t> bytes) {
  if (!has_at(bytes, 0, "BM") || bytes.size() < 18) return false;
  // Reads a little-endian 32-bit value at offset 14. The top byte is widened first so shifting it
  // by 24 cannot overflow int.
  const std::uint32_t header =
      bytes[14] | bytes[15] << 8 | bytes[16] << 16 | static_cast<std::uint32_t>(bytes[17]) << 24;
  return header == 12 || header == 40 || header == 52 || header == 56 || header == 64 ||
         header == 108 || header == 124;
}

}  // namespace

std::optional<PictureType> picture_type(std::span<const std::uint8_t> bytes) {
  if (has_at(bytes, 0, "\x89PNG")) return PictureType::Png;
  if (has_at(bytes, 0, "\xff\xd8\xff")) return PictureType::Jpeg;
  if (has_at(bytes, 0, "GIF87a") || has_at(bytes, 0, "GIF89a")) return PictureType::Gif;
  if (has_at(bytes, 0, "RIFF") && has_at(bytes, 8, "WEBP")) return PictureType::Webp;
  if (is_bmp(bytes)) return PictureType::Bmp;
  return std::nullopt;
}

std::string_view mime_type(PictureType type) {
  switch (type) {
    case PictureType::Png:
      return "image/png";
    case PictureType::Jpeg:
      return "image/jpeg";
    case PictureType::Gif:
      return "image/gif";
    case PictureType::Webp:
      return "image/webp";
    case PictureType::Bmp:
      return "image/bmp";
  }
  // Reached only for a value outside the enumerators.
  return "application/octet-stream";
}

}  // namespace orvelle
