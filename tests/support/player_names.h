// How players publish themselves on the session bus and the name the footer shows for each:
// browsers and second copies of a player add an instance part to their bus names and name
// themselves in Identity. Shared by the tests of the naming rule and of the real backend.
#pragma once

namespace orvelle::testing {

struct PublishedPlayer {
  const char* bus_suffix;  // after org.mpris.MediaPlayer2.
  const char* identity;
  const char* desktop_entry;
  const char* shown;
};

inline constexpr PublishedPlayer kPublishedPlayers[] = {
    {"chromium.instance4242", "Chromium", "chromium", "Chromium"},
    {"chromium.instance77", "Google Chrome", "google-chrome", "Chrome"},
    {"chromium.instance12", "Brave", "brave-browser", "Brave"},
    {"chromium.instance9", "Microsoft Edge", "microsoft-edge", "Edge"},
    {"firefox.instance_1_84", "Mozilla Firefox", "firefox", "Firefox"},
    {"spotify", "Spotify", "spotify", "Spotify"},
    {"vlc", "VLC media player", "vlc", "VLC"},
    {"mpv.instance4104", "mpv", "mpv", "mpv"},
    {"rhythmbox", "Rhythmbox", "org.gnome.Rhythmbox3", "Rhythmbox"},
    // Without an identity: the bus name without its instance part.
    {"mpv.instance77", "", "", "mpv"},
};

}  // namespace orvelle::testing
