// Tracks and covers as JSON objects, keys in the records' declaration order, as the
// "now-playing" and "artwork" events carry them (the page's snapshot, a generic object, sorts
// them). Their texts come from other programs and need not be valid UTF-8: write them with
// json_text (util/json_text.h), never a plain dump().
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "core/track.h"

namespace orvelle {

nlohmann::ordered_json to_json_object(const Track& track);
nlohmann::ordered_json to_json_object(const Artwork& artwork);

}  // namespace orvelle
