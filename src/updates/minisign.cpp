/*
 * Verifies data against Base64-wrapped minisign signature and public-key files with libsodium's
 * Ed25519, and checks that a signed trusted comment names the announced version. verify_minisign
 * parses the key file into PublicKey and the signature file into Signature, and requires their key
 * ids to match. It then checks the signature over the data or over its BLAKE2b hash, then the
 * global signature over that signature plus the trusted comment, and only then returns the
 * comment, which check_signed_version then takes.
 */
#include "updates/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <ranges>
#include <vector>

#include "updates/version.h"

namespace orvelle::updates {

namespace {

constexpr std::size_t kKeyIdBytes = 8;
constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// Filled from the key file's second line, which decodes to 42 bytes: the two algorithm bytes "Ed",
// the 8-byte key id, then the 32-byte Ed25519 public key.
struct PublicKey {
  std::array<unsigned char, kKeyIdBytes> key_id;
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key;
};

// Filled from a four-line signature file; prehashed is true for algorithm "ED", where the
// signature covers the data's BLAKE2b hash rather than the data itself.
struct Signature {
  bool prehashed;
  std::array<unsigned char, kKeyIdBytes> key_id;
  std::array<unsigned char, crypto_sign_BYTES> signature;
  std::string trusted_comment;
  std::array<unsigned char, crypto_sign_BYTES> global_signature;
};

// sodium_init runs once, on the first call, through the function-local static; a failure is kept,
// so every later call returns false as well.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Lines without their line ends ("\n" or "\r\n").
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  for (auto piece : std::views::split(text, '\n')) {
    std::string_view line(piece.begin(), piece.end());
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
  }
  // Trailing empty lines are dropped, so a file ending in "\n" or "\n\n" still counts as two or
  // four lines; an empty line in the middle stays and fails the line-count checks.
  while (!lines.empty() && lines.back().empty())
    lines.pop_back();
  return lines;
}

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// A Base64 line of a minisign file; its wrong length or encoding is the file's fault.
Result<std::string> decode_line(std::string_view line, std::size_t expected_size) {
  // Trimming matters because decode_base64 rejects any character it does not consume, spaces and
  // tabs included.
  auto bytes = decode_base64(trim(line));
  if (!bytes || bytes->size() != expected_size) return fail(kInvalidEncoding);
  return bytes;
}

Result<PublicKey> read_public_key(std::string_view base64_file) {
  auto file = decode_base64(base64_file);
  if (!file) return std::unexpected(file.error());
  const auto lines = lines_of(*file);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix)) return fail(kInvalidEncoding);
  auto bytes = decode_line(lines[1], 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES);
  if (!bytes) return std::unexpected(bytes.error());
  if (bytes->compare(0, 2, "Ed") != 0) return fail(kUnexpectedAlgorithm);
  PublicKey key;
  std::memcpy(key.key_id.data(), bytes->data() + 2, kKeyIdBytes);
  std::memcpy(key.key.data(), bytes->data() + 2 + kKeyIdBytes, key.key.size());
  return key;
}

Result<Signature> read_signature(std::string_view base64_file) {
  auto file = decode_base64(base64_file);
  if (!file) return std::unexpected(file.error());
  const auto lines = lines_of(*file);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) ||
      !lines[2].starts_with(kTrustedPrefix)) {
    return fail(kInvalidEncoding);
  }
  // The signature line must decode to 74 bytes: a two-byte algorithm tag, the 8-byte key id and
  // the 64-byte Ed25519 signature; the fourth line holds the 64-byte global signature alone.
  auto bytes = decode_line(lines[1], 2 + kKeyIdBytes + crypto_sign_BYTES);
  if (!bytes) return std::unexpected(bytes.error());
  auto global = decode_line(lines[3], crypto_sign_BYTES);
  if (!global) return std::unexpected(global.error());

  Signature signature;
  const std::string_view algorithm(bytes->data(), 2);
  if (algorithm == "ED") {
    signature.prehashed = true;
  } else if (algorithm == "Ed") {
    signature.prehashed = false;
  } else {
    return fail(kUnexpectedAlgorithm);
  }
  std::memcpy(signature.key_id.data(), bytes->data() + 2, kKeyIdBytes);
  std::memcpy(signature.signature.data(), bytes->data() + 2 + kKeyIdBytes, crypto_sign_BYTES);
  // Everything after "trusted comment: " is kept byte for byte, because the global signature is
  // checked over exactly these bytes.
  signature.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  std::memcpy(signature.global_signature.data(), global->data(), crypto_sign_BYTES);
  return signature;
}

bool ed25519_valid(const std::array<unsigned char, crypto_sign_BYTES>& signature,
                   std::span<const unsigned char> message, const PublicKey& key) {
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                     key.key.data()) == 0;
}

}  // namespace

Result<std::string> decode_base64(std::string_view text) {
  if (!sodium_ready()) return fail("the cryptography library could not be initialised");
  // Base64 yields at most 3 bytes per 4 characters; the extra 3 cover lengths that are not a
  // multiple of 4. Example: 10 characters get a 10/4*3+3 = 9-byte buffer, and resize below cuts it
  // to the decoded size.
  std::string bytes(text.size() / 4 * 3 + 3, '\0');
  std::size_t size = 0;
  const char* end = nullptr;
  // The whole input must be consumed: decoding that stops early, at a bad character or misplaced
  // padding, is reported with end's offset into text.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(),
                        text.size(), nullptr, &size, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    const std::size_t offset = end ? static_cast<std::size_t>(end - text.data()) : 0;
    return fail("Invalid Base64: unexpected character or end at offset " + std::to_string(offset));
  }
  bytes.resize(size);
  return bytes;
}

Result<std::string> verify_minisign(std::span<const unsigned char> data,
                                    std::string_view signature_text,
                                    std::string_view public_key_text) {
  if (!sodium_ready()) return fail("the cryptography library could not be initialised");
  auto key = read_public_key(public_key_text);
  if (!key) return std::unexpected(key.error());
  auto signature = read_signature(signature_text);
  if (!signature) return std::unexpected(signature.error());
  // The key ids are compared before any signature, so a signature from another key fails with
  // kKeyMismatch rather than kSignatureMismatch.
  if (signature->key_id != key->key_id) return fail(kKeyMismatch);

  if (signature->prehashed) {
    std::array<unsigned char, crypto_generichash_BYTES_MAX> hash;
    // The prehashed form signs the 64-byte unkeyed BLAKE2b hash of the data, crypto_generichash at
    // its maximum output length.
    crypto_generichash(hash.data(), hash.size(), data.data(), data.size(), nullptr, 0);
    if (!ed25519_valid(signature->signature, hash, *key)) return fail(kSignatureMismatch);
  } else if (!ed25519_valid(signature->signature, data, *key)) {
    return fail(kSignatureMismatch);
  }

  // The global signature covers the file's signature followed by the trusted comment.
  std::vector<unsigned char> global_message(signature->signature.begin(),
                                            signature->signature.end());
  global_message.insert(global_message.end(), signature->trusted_comment.begin(),
                        signature->trusted_comment.end());
  if (!ed25519_valid(signature->global_signature, global_message, *key)) {
    return fail(kSignatureMismatch);
  }
  // The comment is handed out only after both signatures have been checked against the key.
  return std::move(signature->trusted_comment);
}

Result<> check_signed_version(std::string_view trusted_comment, std::string_view announced) {
  constexpr std::string_view kField = "version:";
  // Fields are tab-separated; only the first one starting with "version:" decides, and a comment
  // with no such field passes. Example: "timestamp:1\tversion:v1.2.0" against announced "1.2.0"
  // strips the "v" and compares the parsed versions of "1.2.0" on both sides.
  for (auto piece : std::views::split(trusted_comment, '\t')) {
    std::string_view field(piece.begin(), piece.end());
    if (!field.starts_with(kField)) continue;
    const std::string_view signed_for = strip_leading_v(field.substr(kField.size()));
    const std::string_view endpoint = strip_leading_v(announced);
    auto a = parse_version(signed_for);
    auto b = parse_version(endpoint);
    // When either side does not parse, the texts left after stripping must match exactly.
    const bool same = a && b ? *a == *b : signed_for == endpoint;
    if (!same) {
      return fail("The update was signed for version " + std::string(signed_for) +
                  " but the update endpoint announced version " + std::string(endpoint) +
                  ". The endpoint response may have been tampered with to force installing a "
                  "different release.");
    }
    return {};
  }
  return {};
}

}  // namespace orvelle::updates
