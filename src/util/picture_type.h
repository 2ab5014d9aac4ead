// What kind of picture a run of bytes is, told by its content alone (never by a name or a
// label that came with it): the formats the page shows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace orvelle {

enum class PictureType { Png, Jpeg, Gif, Webp, Bmp };

// How many first bytes picture_type needs to tell every type apart.
inline constexpr std::size_t kPictureSignatureBytes = 18;

// The type whose signature the bytes begin with; none for anything else (text, SVG, a key file).
std::optional<PictureType> picture_type(std::span<const std::uint8_t> bytes);

// "image/png", "image/jpeg", …
std::string_view mime_type(PictureType type);

}  // namespace orvelle
