#include "shell/settings.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <exception>
#include <iterator>
#include <span>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/json_text.h"

namespace orvelle {
namespace {

// Key order of the file; the array form of each record takes its elements in this order too.
constexpr std::array<std::string_view, 8> kSettingsKeys = {
    "enabled", "clickable", "reactToMusic", "background", "colors", "motion", "hide", "shortcuts"};
constexpr std::array<std::string_view, 4> kShortcutsKeys = {"enabled", "playPause", "next",
                                                            "previous"};

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

struct OptionValues {
  std::string_view key;
  std::string Settings::*field;
  std::array<std::string_view, 4> allowed;  // empty entries pad the shorter sets
};

// The four option fields in the order repair_settings checks them.
constexpr std::array<OptionValues, 4> kOptions = {{
    {"background", &Settings::background, {"aurora", "glow", "wave", "solid"}},
    {"colors", &Settings::colors, {"1", "2", "3", ""}},
    {"motion", &Settings::motion, {"subtle", "calm", "normal", "wild"}},
    {"hide", &Settings::hide, {"1m", "10m", "never", ""}},
}};

const OptionValues* find_option(std::string_view key) {
  const auto option = std::ranges::find(kOptions, key, &OptionValues::key);
  return option == kOptions.end() ? nullptr : &*option;
}

bool is_allowed(const OptionValues& option, std::string_view value) {
  return !value.empty() && std::ranges::find(option.allowed, value) != option.allowed.end();
}

// The line and column of the byte at `offset` (the end of the text counts as a place too).
TextPosition text_position(std::string_view text, std::size_t offset) {
  TextPosition position;
  for (const char byte : text.substr(0, offset)) {
    if (byte == '\n') {
      ++position.line;
      position.column = 1;
    } else if ((static_cast<unsigned char>(byte) & 0xC0) != 0x80) {
      ++position.column;  // UTF-8 continuation bytes belong to the character before them
    }
  }
  return position;
}

// A pointer into the text that notes how far the JSON reader has taken its bytes, so that a
// value the settings reader refuses can be placed in the text.
class TrackedBytes {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackedBytes(const char* at, const char** taken) : at_(at), taken_(taken) {}
  reference operator*() const { return *at_; }
  TrackedBytes& operator++() {
    *taken_ = ++at_;
    return *this;
  }
  TrackedBytes operator++(int) {
    TrackedBytes before = *this;
    ++*this;
    return before;
  }
  bool operator==(const TrackedBytes& other) const { return at_ == other.at_; }

 private:
  const char* at_;
  const char** taken_;
};

// Reads a settings document as SAX events. Values under unknown keys are skipped by counting
// brackets, so arbitrarily deep nesting costs no stack.
class SettingsReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  // `taken` is where TrackedBytes over `text` note how far the JSON reader has read.
  SettingsReader(std::string_view text, const char* const* taken) : text_(text), taken_(taken) {}

  // The record read; only meaningful after the parser accepted the whole document.
  std::optional<Settings> result() && {
    if (!finished_) return std::nullopt;
    return std::move(settings_);
  }

  // Where the first error begins, as a byte offset; meaningful once the parse has failed.
  std::size_t error_offset() const { return error_offset_.value_or(taken()); }

  bool null() override { return settle(skip_or_reject_scalar()); }
  bool number_integer(number_integer_t) override { return settle(skip_or_reject_scalar()); }
  bool number_unsigned(number_unsigned_t) override { return settle(skip_or_reject_scalar()); }
  bool number_float(number_float_t, const string_t&) override {
    return settle(skip_or_reject_scalar());
  }
  bool binary(binary_t&) override { return settle(false); }
  bool boolean(bool value) override { return settle(take_boolean(value)); }
  bool string(string_t& value) override { return settle(take_string(value)); }
  bool start_object(std::size_t) override { return settle(open_container(/*is_array=*/false)); }
  bool start_array(std::size_t) override { return settle(open_container(/*is_array=*/true)); }
  bool end_object() override { return settle(close_container()); }
  bool end_array() override { return settle(close_container()); }
  bool key(string_t& name) override { return settle(take_key(name)); }

  // `position` counts the bytes read up to and including the one the reader stumbled on.
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception&) override {
    if (!error_offset_) error_offset_ = std::min(position > 0 ? position - 1 : 0, text_.size());
    return false;
  }

 private:
  std::size_t taken() const { return static_cast<std::size_t>(*taken_ - text_.data()); }

  // Every event comes right after the reader has taken its token (a number also the byte after
  // it). A refused token therefore begins at the first byte after the previous token that is
  // neither whitespace nor a separator.
  bool settle(bool accepted) {
    if (accepted) {
      previous_end_ = taken();
    } else if (!error_offset_) {
      const std::size_t start = text_.find_first_not_of(" \t\n\r,:", previous_end_);
      error_offset_ = start == std::string_view::npos ? text_.size() : start;
    }
    return accepted;
  }

  bool take_boolean(bool value) {
    if (skip_depth_ > 0) return true;
    const auto field = claim_field();
    if (!field) return false;
    if (*field == kUnknownKey) return true;
    bool* target = bool_field(*field);
    if (target == nullptr) return false;
    *target = value;
    return true;
  }

  bool take_string(string_t& value) {
    if (skip_depth_ > 0) return true;
    const auto field = claim_field();
    if (!field) return false;
    if (*field == kUnknownKey) return true;
    std::string* target = text_field(*field);
    if (target == nullptr) return false;
    *target = std::move(value);
    return true;
  }

  bool take_key(string_t& name) {
    if (skip_depth_ > 0) return true;
    if (open_records_.empty()) return false;
    OpenRecord& record = open_records_.back();
    // Any repeated key, known or not, makes the document ambiguous.
    if (!record.seen_keys.insert(name).second) return false;
    const auto keys = record_keys();
    const auto known = std::ranges::find(keys, name);
    record.pending_field =
        known == keys.end() ? kUnknownKey : static_cast<int>(std::distance(keys.begin(), known));
    return true;
  }

  static constexpr int kUnknownKey = -1;

  // The settings record (outermost) or its nested shortcuts record, while its brackets are open.
  struct OpenRecord {
    bool is_array = false;
    int next_index = 0;               // array form: the field the next element fills
    int pending_field = kUnknownKey;  // object form: the field named by the last key
    std::unordered_set<std::string> seen_keys;
  };

  bool in_shortcuts() const { return open_records_.size() == 2; }

  std::span<const std::string_view> record_keys() const {
    if (in_shortcuts()) return kShortcutsKeys;
    return kSettingsKeys;
  }

  // The field of the innermost record that the value starting now fills, kUnknownKey when it
  // belongs to an unknown key, or none when no value may stand here.
  std::optional<int> claim_field() {
    if (open_records_.empty()) return std::nullopt;
    OpenRecord& record = open_records_.back();
    if (!record.is_array) return record.pending_field;
    if (record.next_index >= static_cast<int>(record_keys().size())) return std::nullopt;
    return record.next_index++;
  }

  bool* bool_field(int field) {
    if (in_shortcuts()) return field == 0 ? &settings_.shortcuts.enabled : nullptr;
    switch (field) {
      case 0:
        return &settings_.enabled;
      case 1:
        return &settings_.clickable;
      case 2:
        return &settings_.react_to_music;
      default:
        return nullptr;
    }
  }

  std::string* text_field(int field) {
    if (in_shortcuts()) {
      switch (field) {
        case 1:
          return &settings_.shortcuts.play_pause;
        case 2:
          return &settings_.shortcuts.next;
        case 3:
          return &settings_.shortcuts.previous;
        default:
          return nullptr;
      }
    }
    switch (field) {
      case 3:
        return &settings_.background;
      case 4:
        return &settings_.colors;
      case 5:
        return &settings_.motion;
      case 6:
        return &settings_.hide;
      default:
        return nullptr;
    }
  }

  bool opens_shortcuts(int field) const { return !in_shortcuts() && field == 7; }

  // null and numbers: fine under an unknown key, wrong for every known one.
  bool skip_or_reject_scalar() {
    if (skip_depth_ > 0) return true;
    const auto field = claim_field();
    return field == kUnknownKey;
  }

  bool open_container(bool is_array) {
    if (skip_depth_ > 0) {
      ++skip_depth_;
      return true;
    }
    if (open_records_.empty()) {
      open_records_.push_back({.is_array = is_array});
      return true;
    }
    const auto field = claim_field();
    if (!field) return false;
    if (*field == kUnknownKey) {
      skip_depth_ = 1;
      return true;
    }
    if (!opens_shortcuts(*field)) return false;
    open_records_.push_back({.is_array = is_array});
    return true;
  }

  bool close_container() {
    if (skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
    if (open_records_.empty()) return false;
    open_records_.pop_back();
    if (open_records_.empty()) finished_ = true;
    return true;
  }

  std::string_view text_;
  const char* const* taken_;
  std::size_t previous_end_ = 0;  // just after the last token accepted
  std::optional<std::size_t> error_offset_;
  Settings settings_ = default_settings();  // missing keys keep these values
  std::vector<OpenRecord> open_records_;
  std::size_t skip_depth_ = 0;  // brackets open inside an unknown key's value
  bool finished_ = false;
};

}  // namespace

Settings default_settings() {
  return Settings{
      .enabled = true,
      .clickable = false,
      .react_to_music = true,
      .background = "aurora",
      .colors = "3",
      .motion = "normal",
      .hide = "1m",
      .shortcuts = default_shortcuts(),
  };
}

Shortcuts default_shortcuts() {
  return Shortcuts{
      .enabled = true,
      .play_pause = "Control+Alt+Super+P",
      .next = "Control+Alt+Super+BracketRight",
      .previous = "Control+Alt+Super+BracketLeft",
  };
}

std::variant<Settings, TextPosition> read_settings(std::string_view bytes) {
  // The JSON lexer would skip a byte-order mark silently; the file format forbids it.
  if (bytes.starts_with(kByteOrderMark)) return TextPosition{};
  const char* taken = bytes.data();
  SettingsReader reader(bytes, &taken);
  try {
    const TrackedBytes first(bytes.data(), &taken);
    const TrackedBytes last(bytes.data() + bytes.size(), &taken);
    if (nlohmann::json::sax_parse(first, last, &reader)) {
      if (auto settings = std::move(reader).result()) return std::move(*settings);
    }
  } catch (const std::exception&) {  // out of memory on a huge document
  }
  return text_position(bytes, reader.error_offset());
}

std::optional<Settings> parse_settings(std::string_view bytes) {
  auto read = read_settings(bytes);
  if (auto* settings = std::get_if<Settings>(&read)) return std::move(*settings);
  return std::nullopt;
}

void repair_settings(Settings& settings) {
  const Settings defaults = default_settings();
  for (const OptionValues& option : kOptions) {
    if (!is_allowed(option, settings.*option.field)) {
      apply_choice(settings, option.key, defaults.*option.field);
    }
  }
}

bool apply_choice(Settings& settings, std::string_view key, std::string_view value) {
  const OptionValues* option = find_option(key);
  if (option == nullptr || !is_allowed(*option, value)) return false;
  settings.*option->field = std::string(value);
  return true;
}

std::optional<std::string_view> option_value(const Settings& settings, std::string_view key) {
  const OptionValues* option = find_option(key);
  if (option == nullptr) return std::nullopt;
  return settings.*option->field;
}

std::vector<std::string_view> option_values(std::string_view key) {
  std::vector<std::string_view> values;
  if (const OptionValues* option = find_option(key)) {
    for (std::string_view value : option->allowed) {
      if (!value.empty()) values.push_back(value);
    }
  }
  return values;
}

std::string settings_file_text(const Settings& settings) {
  const Shortcuts& shortcuts = settings.shortcuts;
  nlohmann::ordered_json shortcuts_json;
  shortcuts_json["enabled"] = shortcuts.enabled;
  shortcuts_json["playPause"] = shortcuts.play_pause;
  shortcuts_json["next"] = shortcuts.next;
  shortcuts_json["previous"] = shortcuts.previous;

  nlohmann::ordered_json json;
  json["enabled"] = settings.enabled;
  json["clickable"] = settings.clickable;
  json["reactToMusic"] = settings.react_to_music;
  json["background"] = settings.background;
  json["colors"] = settings.colors;
  json["motion"] = settings.motion;
  json["hide"] = settings.hide;
  json["shortcuts"] = std::move(shortcuts_json);
  // Texts read from a file are valid UTF-8; replacing keeps the writer from throwing on others.
  return json_text(json, /*indent=*/2);
}

}  // namespace orvelle
