#include "hung_peer.h"

#include <gtest/gtest.h>

namespace orvelle::testing {

HungPeer::HungPeer(int names, const std::string& prefix)
    : process_({ORVELLE_TEST_PYTHON, std::string(ORVELLE_TEST_SCRIPTS) + "/mpris_hung_peer.py",
                std::to_string(names), prefix}) {
  EXPECT_EQ(process_.read_line(), "ready") << "the hung peer did not start";
}

}  // namespace orvelle::testing
