#include "core/settings.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <exception>
#include <iterator>
#include <span>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/json_text.h"

namespace orvelle {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The allowed values of an option, in menu order; empty entries pad the shorter sets. A text
// field with none takes any text.
using Choices = std::array<std::string_view, 4>;

template <class Record>
struct FlagField {
  bool Record::*member;
  bool fallback;
};

template <class Record>
struct TextField {
  std::string Record::*member;
  std::string_view fallback;
  Choices choices = {};
};

// The shortcuts record inside the settings record; its fields are kShortcutsFields.
template <class Record>
struct RecordField {
  Shortcuts Record::*member;
};

// One field of a record in the settings file: its key and where its value lives.
template <class Record>
struct Field {
  std::string_view key;
  std::variant<FlagField<Record>, TextField<Record>, RecordField<Record>> value;
};

// Each table is in the key order of the file; the array form of a record takes its elements in
// this order too.
constexpr std::array<Field<Shortcuts>, 4> kShortcutsFields = {{
    {"enabled", FlagField<Shortcuts>{&Shortcuts::enabled, true}},
    {"playPause", TextField<Shortcuts>{&Shortcuts::play_pause, "Control+Alt+Super+P"}},
    {"next", TextField<Shortcuts>{&Shortcuts::next, "Control+Alt+Super+BracketRight"}},
    {"previous", TextField<Shortcuts>{&Shortcuts::previous, "Control+Alt+Super+BracketLeft"}},
}};

constexpr std::array<Field<Settings>, 8> kSettingsFields = {{
    {"enabled", FlagField<Settings>{&Settings::enabled, true}},
    {"clickable", FlagField<Settings>{&Settings::clickable, false}},
    {"reactToMusic", FlagField<Settings>{&Settings::react_to_music, true}},
    {"background",
     TextField<Settings>{&Settings::background, "aurora", {"aurora", "glow", "wave", "solid"}}},
    {"colors", TextField<Settings>{&Settings::colors, "3", {"1", "2", "3"}}},
    {"motion",
     TextField<Settings>{&Settings::motion, "normal", {"subtle", "calm", "normal", "wild"}}},
    {"hide", TextField<Settings>{&Settings::hide, "1m", {"1m", "10m", "never"}}},
    {"shortcuts", RecordField<Settings>{&Settings::shortcuts}},
}};

std::span<const Field<Settings>> fields_of(const Settings&) {
  return kSettingsFields;
}
std::span<const Field<Shortcuts>> fields_of(const Shortcuts&) {
  return kShortcutsFields;
}

template <class Record>
Record record_defaults() {
  Record record;
  for (const Field<Record>& field : fields_of(record)) {
    std::visit(
        [&]<class Kind>(const Kind& kind) {
          if constexpr (std::is_same_v<Kind, RecordField<Record>>) {
            record.*kind.member = record_defaults<Shortcuts>();
          } else {
            record.*kind.member = kind.fallback;
          }
        },
        field.value);
  }
  return record;
}

template <class Record>
nlohmann::ordered_json record_json(const Record& record) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  for (const Field<Record>& field : fields_of(record)) {
    const std::string key(field.key);
    std::visit(
        [&]<class Kind>(const Kind& kind) {
          if constexpr (std::is_same_v<Kind, RecordField<Record>>) {
            json[key] = record_json(record.*kind.member);
          } else {
            json[key] = record.*kind.member;
          }
        },
        field.value);
  }
  return json;
}

// The field as an option (a text with a set of allowed values); null for any other field.
const TextField<Settings>* as_option(const Field<Settings>& field) {
  const auto* text = std::get_if<TextField<Settings>>(&field.value);
  return text != nullptr && !text->choices.front().empty() ? text : nullptr;
}

const TextField<Settings>* find_option(std::string_view key) {
  const auto field = std::ranges::find(kSettingsFields, key, &Field<Settings>::key);
  return field == kSettingsFields.end() ? nullptr : as_option(*field);
}

bool is_allowed(const TextField<Settings>& option, std::string_view value) {
  return !value.empty() && std::ranges::find(option.choices, value) != option.choices.end();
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
  bool boolean(bool value) override { return settle(take_value<FlagField>(value)); }
  bool string(string_t& value) override { return settle(take_value<TextField>(std::move(value))); }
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

  bool in_shortcuts() const { return open_records_.size() == 2; }

  // `use(record)` on the innermost open record of the settings being read.
  template <class Use>
  decltype(auto) with_open_record(Use&& use) {
    if (in_shortcuts()) return use(settings_.shortcuts);
    return use(settings_);
  }

  // A true/false or text value (FlagField or TextField) for the field starting now.
  template <template <class> class Kind, class Value>
  bool take_value(Value&& value) {
    if (skip_depth_ > 0) return true;
    const auto field = claim_field();
    if (!field) return false;
    if (*field == kUnknownKey) return true;
    return with_open_record([&]<class Record>(Record& record) {
      const auto* target = std::get_if<Kind<Record>>(&fields_of(record)[*field].value);
      if (target == nullptr) return false;
      record.*target->member = std::forward<Value>(value);
      return true;
    });
  }

  bool take_key(string_t& name) {
    if (skip_depth_ > 0) return true;
    if (open_records_.empty()) return false;
    OpenRecord& record = open_records_.back();
    // Any repeated key, known or not, makes the document ambiguous.
    if (!record.seen_keys.insert(name).second) return false;
    record.pending_field = with_open_record([&]<class Record>(const Record& open) {
      const auto fields = fields_of(open);
      const auto known = std::ranges::find(fields, name, &Field<Record>::key);
      return known == fields.end() ? kUnknownKey : static_cast<int>(known - fields.begin());
    });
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

  // The field of the innermost record that the value starting now fills, kUnknownKey when it
  // belongs to an unknown key, or none when no value may stand here.
  std::optional<int> claim_field() {
    if (open_records_.empty()) return std::nullopt;
    OpenRecord& record = open_records_.back();
    if (!record.is_array) return record.pending_field;
    const auto count = with_open_record([](const auto& open) { return fields_of(open).size(); });
    if (record.next_index >= static_cast<int>(count)) return std::nullopt;
    return record.next_index++;
  }

  bool opens_record(int field) {
    return with_open_record([&]<class Record>(const Record& open) {
      return std::holds_alternative<RecordField<Record>>(fields_of(open)[field].value);
    });
  }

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
    if (!opens_record(*field)) return false;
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
  return record_defaults<Settings>();
}

Shortcuts default_shortcuts() {
  return record_defaults<Shortcuts>();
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
  for (const Field<Settings>& field : kSettingsFields) {
    const TextField<Settings>* option = as_option(field);
    if (option != nullptr && !is_allowed(*option, settings.*option->member)) {
      settings.*option->member = std::string(option->fallback);
    }
  }
}

bool apply_choice(Settings& settings, std::string_view key, std::string_view value) {
  const TextField<Settings>* option = find_option(key);
  if (option == nullptr || !is_allowed(*option, value)) return false;
  settings.*option->member = std::string(value);
  return true;
}

std::optional<std::string_view> option_value(const Settings& settings, std::string_view key) {
  const TextField<Settings>* option = find_option(key);
  if (option == nullptr) return std::nullopt;
  return settings.*option->member;
}

std::vector<std::string_view> option_values(std::string_view key) {
  std::vector<std::string_view> values;
  if (const TextField<Settings>* option = find_option(key)) {
    for (std::string_view value : option->choices) {
      if (!value.empty()) values.push_back(value);
    }
  }
  return values;
}

std::string settings_file_text(const Settings& settings) {
  // Texts read from a file are valid UTF-8; replacing keeps the writer from throwing on others.
  return json_text(record_json(settings), /*indent=*/2);
}

}  // namespace orvelle
