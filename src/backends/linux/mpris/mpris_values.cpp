#include "backends/linux/mpris/mpris_values.h"

#include <limits>

#include "backends/linux/gdbus_handles.h"

namespace orvelle::platform::mpris {
namespace {

constexpr std::int64_t kTicksPerMicrosecond = 10;

std::string_view string_of(GVariant* value) {
  gsize length = 0;
  const gchar* text = g_variant_get_string(value, &length);
  return {text, length};
}

std::string text_of(GVariant* value) {
  return player_text(string_of(value));
}

// A string value of the dictionary: empty when missing, an error when not a string.
Result<std::string_view> optional_string(GVariant* dictionary, const char* key) {
  GVariantRef value(g_variant_lookup_value(dictionary, key, nullptr));
  if (!value) return std::string_view();
  if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING)) return fail("not a string");
  // The dictionary holds the value: the text stays where it is.
  return string_of(value.get());
}

Result<std::string> optional_text(GVariant* dictionary, const char* key) {
  auto text = optional_string(dictionary, key);
  if (!text) return std::unexpected(text.error());
  return player_text(*text);
}

// xesam:artist is a list of names; some players send one string instead.
Result<std::string> artist_of(GVariant* dictionary) {
  GVariantRef value(g_variant_lookup_value(dictionary, "xesam:artist", nullptr));
  if (!value) return std::string();
  if (g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING)) return text_of(value.get());
  if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING_ARRAY)) {
    return fail("not a list of strings");
  }
  std::string joined;
  const gsize count = g_variant_n_children(value.get());
  // Names past the length the joined text is cut at are not looked at.
  for (gsize i = 0; i < count && joined.size() < 4 * kMaxPlayerTextLength; ++i) {
    GVariantRef name(g_variant_get_child_value(value.get(), i));
    if (i > 0) joined += ", ";
    joined += text_of(name.get());
  }
  return player_text(joined);
}

// A cover address of another type than a string is as good as none: asked again, the player
// gives the same.
Result<std::optional<std::string>> art_url_of(GVariant* dictionary) {
  auto url = optional_string(dictionary, "mpris:artUrl");
  if (!url || url->empty()) return std::optional<std::string>();
  // data: URLs carry the cover itself, whose size the reader bounds; any other address names
  // where it is, which takes no more than a few hundred bytes.
  const bool inline_cover = g_ascii_strncasecmp(url->data(), "data:", 5) == 0;
  if (!inline_cover && url->size() > kMaxArtAddressBytes) return std::optional<std::string>();
  return std::optional<std::string>(repaired_utf8(*url));
}

std::int64_t saturated_ticks(std::int64_t microseconds) {
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  if (microseconds > max / kTicksPerMicrosecond) return max;
  if (microseconds < min / kTicksPerMicrosecond) return min;
  return microseconds * kTicksPerMicrosecond;
}

}  // namespace

std::string repaired_utf8(std::string_view text) {
  if (text.empty()) return {};  // GLib wants a pointer even for nothing
  GCharPtr valid(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
  return valid.get();
}

std::string player_text(std::string_view text) {
  // Only a prefix is repaired: a character takes at most four bytes, so this one holds more than
  // kMaxPlayerTextLength of them before any sequence that the cut may have broken.
  std::string repaired = repaired_utf8(text.substr(0, 4 * kMaxPlayerTextLength + 4));
  const char* end = repaired.data();
  const char* const last = repaired.data() + repaired.size();
  for (std::size_t count = 0; count < kMaxPlayerTextLength && end < last; ++count)
    end = g_utf8_next_char(end);
  repaired.resize(static_cast<std::size_t>(end - repaired.data()));
  return repaired;
}

Result<std::int64_t> ticks_from_microseconds(GVariant* value) {
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT64)) {
    const guint64 microseconds = g_variant_get_uint64(value);
    if (microseconds > static_cast<guint64>(std::numeric_limits<std::int64_t>::max())) {
      return std::numeric_limits<std::int64_t>::max();
    }
    return saturated_ticks(static_cast<std::int64_t>(microseconds));
  }
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_INT64)) {
    return saturated_ticks(g_variant_get_int64(value));
  }
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_INT32)) {
    return saturated_ticks(g_variant_get_int32(value));
  }
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) {
    return saturated_ticks(g_variant_get_uint32(value));
  }
  return fail("not an integer");
}

Result<MediaPlaybackStatus> playback_status_from(GVariant* value) {
  if (!g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) return fail("not a string");
  const std::string_view status = g_variant_get_string(value, nullptr);
  if (status == "Playing") return MediaPlaybackStatus::Playing;
  if (status == "Paused") return MediaPlaybackStatus::Paused;
  if (status == "Stopped") return MediaPlaybackStatus::Stopped;
  return fail("unknown playback status");
}

Result<Metadata> metadata_from(GVariant* value) {
  if (!g_variant_is_of_type(value, G_VARIANT_TYPE_VARDICT)) return fail("not a{sv}");
  Result<std::int64_t> length = fail("no mpris:length");
  if (GVariantRef raw(g_variant_lookup_value(value, "mpris:length", nullptr)); raw) {
    length = ticks_from_microseconds(raw.get());
  }
  return Metadata{
      .title = optional_text(value, "xesam:title"),
      .artist = artist_of(value),
      .album = optional_text(value, "xesam:album"),
      .art_url = art_url_of(value),
      .length = std::move(length),
  };
}

}  // namespace orvelle::platform::mpris
