// The program as it is built, but updated from the test's loopback host: its feed address, the
// key updates are signed with and the certificate authority the host's certificate comes from
// are taken from ORVELLE_TEST_UPDATE_FEED, ORVELLE_TEST_UPDATE_PUBKEY and ORVELLE_TEST_UPDATE_CA,
// and its first scheduled check comes ORVELLE_TEST_FIRST_CHECK_MS milliseconds after start.
#include <chrono>
#include <cstdlib>
#include <string>

#include "config/context.h"
#include "program/program.h"

namespace {

std::string env_or(const char* name, std::string fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : fallback;
}

orvelle::platform::Context test_context() {
  auto context = orvelle::build_context();
  context.updater.endpoints = {env_or("ORVELLE_TEST_UPDATE_FEED", context.updater.endpoints[0])};
  context.updater.pubkey = env_or("ORVELLE_TEST_UPDATE_PUBKEY", context.updater.pubkey);
  if (const char* ca = std::getenv("ORVELLE_TEST_UPDATE_CA")) context.updater.test_ca_file = ca;
  if (const char* first = std::getenv("ORVELLE_TEST_FIRST_CHECK_MS")) {
    context.updater.first_check_wait = std::chrono::milliseconds(std::atoll(first));
  }
  return context;
}

}  // namespace

int main(int argc, char** argv) {
  return orvelle::program_main(argc, argv, test_context);
}
