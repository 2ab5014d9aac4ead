// The C++ side of mpris_hung_peer.py: a peer on the session bus that owns many player names and
// never answers a call to any of them; it may keep signalling changes.
#pragma once

#include <string>

#include "support/process.h"

namespace orvelle::testing {

class HungPeer {
 public:
  enum class Signals { none, every_half_second };

  // Owns org.mpris.MediaPlayer2.<prefix><i> for every i below `names`; returns once it does.
  HungPeer(int names, const std::string& prefix, Signals signals = Signals::none);

  // Waits until the first call reaches it; false when none does within a time no working program
  // needs.
  bool wait_until_asked();

 private:
  ChildProcess process_;
};

}  // namespace orvelle::testing
