/*
 * Starts mpris_hung_peer.py with the name count, prefix and "signals" or "quiet", then waits for
 * its "ready" line. wait_until_asked returns true only when the next line within 30 seconds is
 * "asked".
 */
#include "hung_peer.h"

#include <gtest/gtest.h>

namespace orvelle::testing {

HungPeer::HungPeer(int names, const std::string& prefix, Signals signals)
    : process_({ORVELLE_TEST_PYTHON, std::string(ORVELLE_TEST_SCRIPTS) + "/mpris_hung_peer.py",
                std::to_string(names), prefix,
                signals == Signals::every_half_second ? "signals" : "quiet"}) {
  EXPECT_EQ(process_.read_line(), "ready") << "the hung peer did not start";
}

bool HungPeer::wait_until_asked() {
  return process_.read_line(std::chrono::milliseconds(std::chrono::seconds(30))) == "asked";
}

}  // namespace orvelle::testing
