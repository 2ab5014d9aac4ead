/*
 * Builds ordered JSON objects from Track and Artwork records, with fixed keys the page reads.
 */
#include "media/track_json.h"

#include <nlohmann/json.hpp>

namespace orvelle {

nlohmann::ordered_json to_json_object(const Track& track) {
  return {{"player", track.player},          {"title", track.title},
          {"artist", track.artist},          {"album", track.album},
          {"playing", track.playing},        {"positionMs", track.position_ms},
          {"durationMs", track.duration_ms}, {"key", track.key}};
}

nlohmann::ordered_json to_json_object(const Artwork& artwork) {
  // A cover given up on has no url and is written as JSON null.
  return {{"key", artwork.key},
          {"url", artwork.url ? nlohmann::ordered_json(*artwork.url) : nullptr}};
}

}  // namespace orvelle
