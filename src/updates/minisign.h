// minisign signatures: Ed25519 over the file itself (legacy "Ed") or over its BLAKE2b-512 hash
// (prehashed "ED"), with a trusted comment covered by a second, global signature.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "util/result.h"

namespace orvelle::updates {

inline constexpr char kSignatureMismatch[] = "The signature verification failed";
inline constexpr char kKeyMismatch[] =
    "The signature was created with a different key than the one provided";
inline constexpr char kInvalidEncoding[] = "Invalid encoding in minisign data";
inline constexpr char kUnexpectedAlgorithm[] = "Unexpected signature algorithm";

// Checks `data` against `signature` (Base64 of a minisign signature file) and `public_key`
// (Base64 of a minisign public-key file). Returns the trusted comment, whose global signature
// has been checked too.
Result<std::string> verify_minisign(std::span<const unsigned char> data, std::string_view signature,
                                    std::string_view public_key);

// A trusted comment's "version:" field, when it has one, must name `announced` (leading "v"
// characters ignored; compared as semantic versions when both parse, as text otherwise).
Result<> check_signed_version(std::string_view trusted_comment, std::string_view announced);

// Standard Base64 with padding; the error names the offset of the first bad character.
Result<std::string> decode_base64(std::string_view text);

}  // namespace orvelle::updates
