// Tracks and covers as generic JSON objects (keys in alphabetical order), as the page's
// snapshot and the "artwork" event carry them.
#pragma once

#include <nlohmann/json.hpp>

#include "media/track.h"

namespace orvelle {

nlohmann::json to_json_object(const Track& track);
nlohmann::json to_json_object(const Artwork& artwork);

}  // namespace orvelle
