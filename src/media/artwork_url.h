// Covers as "data:" URLs, the form in which the page receives them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace orvelle {

// "data:{type};base64,{text}": the type told by the bytes' content, the whole image in padded
// standard Base64 on one line. None for bytes that are no picture the page shows (a text page,
// an SVG, an empty file): sent as a cover, they would only keep the previous one on screen.
std::optional<std::string> artwork_data_url(std::span<const std::uint8_t> bytes);

}  // namespace orvelle
