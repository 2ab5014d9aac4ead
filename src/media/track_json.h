// Tracks and covers as generic JSON objects (keys in alphabetical order), as the page's
// snapshot and the "artwork" event carry them. Their texts come from other programs and need
// not be valid UTF-8: write them with json_text (util/json_text.h), never a plain dump().
#pragma once

#include <nlohmann/json.hpp>

#include "media/track.h"

namespace orvelle {

nlohmann::json to_json_object(const Track& track);
nlohmann::json to_json_object(const Artwork& artwork);

}  // namespace orvelle
