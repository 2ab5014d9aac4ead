// Covers as "data:" URLs, the form in which the page receives them.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace orvelle {

// "data:{type};base64,{text}": the type from the first bytes (PNG, WEBP, GIF; anything else,
// non-images too, is labelled JPEG), the whole image in padded standard Base64 on one line.
std::string artwork_data_url(std::span<const std::uint8_t> bytes);

}  // namespace orvelle
