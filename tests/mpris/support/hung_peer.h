// The C++ side of mpris_hung_peer.py: a peer on the session bus that owns many player names and
// never answers a call to any of them.
#pragma once

#include <string>

#include "support/process.h"

namespace orvelle::testing {

class HungPeer {
 public:
  // Owns org.mpris.MediaPlayer2.<prefix><i> for every i below `names`; returns once it does.
  HungPeer(int names, const std::string& prefix);

 private:
  ChildProcess process_;
};

}  // namespace orvelle::testing
