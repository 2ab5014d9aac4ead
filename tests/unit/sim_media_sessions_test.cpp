/*
 * Plugs the simulated media sessions into the shared MediaSessionsContract typed suite. SimDriver
 * turns each contract step into calls on one SimMediaSessions world. Added players become sessions
 * kept by app_id, the other steps edit those sessions, and requests() names the transport requests
 * a session has recorded. Every step except add looks up the app_id with map::at, which throws
 * std::out_of_range for an id that was never added or has been removed.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "backends/sim/media_sessions_sim.h"
#include "support/media_sessions_contract.h"

namespace orvelle::testing {
namespace {

using platform::sim::SimMediaSession;
using platform::sim::SimMediaSessions;
using platform::sim::SimSessionState;
using platform::sim::TransportRequest;

class SimDriver : public MediaSessionsDriver {
 public:
  Result<std::shared_ptr<platform::MediaSessionManager>> request() override {
    // request_function returns a callable, and calling it here produces the manager result the
    // contract checks.
    return world_->request_function()();
  }
  void add(const ContractPlayer& player) override {
    std::optional<std::vector<std::uint8_t>> cover;
    // An empty cover means no thumbnail at all, not an empty one.
    if (!player.cover.empty()) cover = player.cover;
    // Adding the same app_id again points the map at the newer session. last_updated_time is set
    // to the current time, so position holds as of this call.
    sessions_[player.app_id] = world_->add(SimSessionState{
        .app_id = player.app_id,
        .identity = player.identity,
        .desktop_entry = player.desktop_entry,
        .status = player.status,
        .title = player.title,
        .artist = player.artist,
        .album_title = player.album,
        .end_time = player.length,
        .position = player.position,
        .last_updated_time = platform::ticks_since_1601(std::chrono::system_clock::now()),
        .thumbnail = cover,
    });
  }
  void set_status(const std::string& app_id, MediaPlaybackStatus status) override {
    sessions_.at(app_id)->set_status(status);
  }
  void make_current(const std::string& app_id) override {
    world_->set_current(sessions_.at(app_id));
  }
  void remove(const std::string& app_id) override {
    world_->remove(sessions_.at(app_id));
    sessions_.erase(app_id);
  }
  void freeze(const std::string& app_id) override { set_answers(app_id, false); }
  void thaw(const std::string& app_id) override { set_answers(app_id, true); }
  std::vector<std::string> requests(const std::string& app_id) override {
    std::vector<std::string> names;
    // Requests keep their recorded order, and each becomes the contract's name for it.
    for (const auto request : sessions_.at(app_id)->requests()) {
      switch (request) {
        case TransportRequest::TogglePlayPause:
          names.emplace_back("PlayPause");
          break;
        case TransportRequest::SkipNext:
          names.emplace_back("Next");
          break;
        case TransportRequest::SkipPrevious:
          names.emplace_back("Previous");
          break;
      }
    }
    return names;
  }

 private:
  void set_answers(const std::string& app_id, bool answers) {
    // The whole state is copied, answers is changed, and the state is written back, so the other
    // fields stay as they were.
    auto state = sessions_.at(app_id)->state();
    state.answers = answers;
    sessions_.at(app_id)->set_state(state);
  }

  std::shared_ptr<SimMediaSessions> world_ = std::make_shared<SimMediaSessions>();
  std::map<std::string, std::shared_ptr<SimMediaSession>> sessions_;
};

INSTANTIATE_TYPED_TEST_SUITE_P(Sim, MediaSessionsContract, ::testing::Types<SimDriver>);

}  // namespace
}  // namespace orvelle::testing
