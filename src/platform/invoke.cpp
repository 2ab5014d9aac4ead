#include "platform/invoke.h"

#include <charconv>
#include <cmath>
#include <utility>

#include <nlohmann/json.hpp>

namespace orvelle::platform {

namespace {

// Shortest text that reads back as the same double, always with a decimal point for finite
// values, so the page sees "1.0" rather than "1" for a float it sent.
std::string float_text(double value) {
  char buffer[512];
  auto [end, error] =
      std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::fixed);
  std::string text = error == std::errc{} ? std::string(buffer, end) : nlohmann::json(value).dump();
  if (std::isfinite(value) && text.find('.') == std::string::npos) text += ".0";
  return text;
}

// How a wrong argument is described to the page: the JSON kind, with the value for scalars.
std::string describe(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case nlohmann::json::value_t::number_float:
      return "floating point `" + float_text(value.get<double>()) + "`";
    case nlohmann::json::value_t::object:
      return "map";
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::binary:
      return "byte array";
    case nlohmann::json::value_t::string:
      return "string " + value.dump();
    case nlohmann::json::value_t::discarded:
      break;
  }
  return "unit value";
}

}  // namespace

Invoke::Invoke(std::string command, nlohmann::json args, Answer answer)
    : command_(std::move(command)),
      args_(std::make_shared<const nlohmann::json>(std::move(args))),
      answer_(std::move(answer)) {}

Result<std::string> Invoke::string_arg(std::string_view key) const {
  const std::string prefix =
      "invalid args `" + std::string(key) + "` for command `" + command_ + "`: ";
  if (!args_->is_object()) {
    return fail(prefix + "command " + command_ + " missing required key " + std::string(key));
  }
  auto found = args_->find(key);
  if (found == args_->end()) {
    return fail(prefix + "command " + command_ + " missing required key " + std::string(key));
  }
  if (!found->is_string()) {
    return fail(prefix + "invalid type: " + describe(*found) + ", expected a string");
  }
  return found->get<std::string>();
}

void Invoke::resolve(std::string json_text) {
  if (auto answer = std::exchange(answer_, nullptr)) answer(std::move(json_text));
}

void Invoke::reject(std::string error) {
  if (auto answer = std::exchange(answer_, nullptr)) answer(fail(std::move(error)));
}

void dispatch_invoke(App& app, const std::function<bool(App& app, Invoke& call)>& handler,
                     Invoke call) {
  const bool handled = handler && handler(app, call);
  if (call.answered()) return;
  if (!handled) {
    call.reject("Command " + call.command() + " not found");
  } else {
    // A handler that forgot to answer must not leave the page's promise pending for ever.
    call.reject("command " + call.command() + " returned no answer");
  }
}

}  // namespace orvelle::platform
