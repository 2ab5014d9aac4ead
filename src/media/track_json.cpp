#include "media/track_json.h"

namespace orvelle {

nlohmann::json to_json_object(const Track& track) {
  return {{"player", track.player},          {"title", track.title},
          {"artist", track.artist},          {"album", track.album},
          {"playing", track.playing},        {"positionMs", track.position_ms},
          {"durationMs", track.duration_ms}, {"key", track.key}};
}

nlohmann::json to_json_object(const Artwork& artwork) {
  return {{"key", artwork.key},
          {"url", artwork.url ? nlohmann::json(*artwork.url) : nlohmann::json(nullptr)}};
}

}  // namespace orvelle
