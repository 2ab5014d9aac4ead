// Signature checks against files made by the real minisign tool.
#include "updates/minisign.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/scoped_env.h"
#include "support/update_host.h"

namespace orvelle::updates {
namespace {

namespace fs = std::filesystem;
using testing::from_base64;
using testing::to_base64;

// The same text with Windows line ends, as a file saved on Windows or sent through a text-mode
// transfer has them.
std::string with_crlf(const std::string& text) {
  std::string result;
  for (char c : text) {
    if (c == '\n') result += '\r';
    result += c;
  }
  return result;
}

class Minisign : public ::testing::Test {
 protected:
  Minisign() : key_(dir_.path()) { testing::write_file(program_, kProgram); }

  // The signature file minisign writes for the program, decoded.
  std::string signature_file(bool legacy = false) const {
    return from_base64(key_.sign(program_, kComment, legacy));
  }
  std::string key_file() const { return from_base64(key_.public_key()); }

  static Result<std::string> verify(std::string_view data, const std::string& signature,
                                    const std::string& key) {
    return verify_minisign({reinterpret_cast<const unsigned char*>(data.data()), data.size()},
                           to_base64(signature), to_base64(key));
  }

  static constexpr char kProgram[] = "the new program";
  static constexpr char kComment[] = "version:0.2.0";
  testing::TempDir dir_;
  testing::SigningKey key_;
  fs::path program_ = dir_.path() / "orvelle";
};

TEST_F(Minisign, WindowsLineEndsVerifyAndABrokenFileStillFails) {
  std::string other_comment = with_crlf(signature_file());
  other_comment.replace(other_comment.find(kComment), std::string_view(kComment).size(),
                        "version:9.9.9");
  struct Case {
    const char* what;
    std::string data;
    std::string signature;
    std::string key;
    const char* error;  // null: verified
  };
  const Case cases[] = {
      {"a signature file", kProgram, signature_file(), key_file(), nullptr},
      {"a signature file with CRLF", kProgram, with_crlf(signature_file()), key_file(), nullptr},
      {"a legacy signature file with CRLF", kProgram, with_crlf(signature_file(true)), key_file(),
       nullptr},
      {"a key file with CRLF", kProgram, signature_file(), with_crlf(key_file()), nullptr},
      {"a CRLF signature of another file", "another program", with_crlf(signature_file()),
       key_file(), kSignatureMismatch},
      {"a CRLF signature with another trusted comment", kProgram, other_comment, key_file(),
       kSignatureMismatch},
  };
  for (const auto& c : cases) {
    const auto verified = verify(c.data, c.signature, c.key);
    if (c.error) {
      ASSERT_FALSE(verified.has_value()) << c.what;
      EXPECT_EQ(verified.error().message, c.error) << c.what;
    } else {
      ASSERT_TRUE(verified.has_value()) << c.what << ": " << verified.error().message;
      EXPECT_EQ(*verified, kComment) << c.what;
    }
  }
}

// A public key names its algorithm in its first two bytes; minisign keys are "Ed". A key with
// any other id is refused, even when the rest of it would check the signature.
TEST_F(Minisign, AKeyOfAnotherAlgorithmIsRefused) {
  const std::string key = key_file();
  const auto line = key.find('\n') + 1;
  const auto end = key.find('\n', line);
  const std::string bytes = from_base64(key.substr(line, end - line));
  for (const char* algorithm : {"ED", "Eb"}) {
    const std::string other =
        key.substr(0, line) + to_base64(algorithm + bytes.substr(2)) + key.substr(end);
    const auto verified = verify(kProgram, signature_file(), other);
    ASSERT_FALSE(verified.has_value()) << algorithm;
    EXPECT_EQ(verified.error().message, kUnexpectedAlgorithm) << algorithm;
  }
}

}  // namespace
}  // namespace orvelle::updates
