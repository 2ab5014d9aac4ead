// Page command calls. The shell hands every call to the program's dispatcher (InvokeHandler in
// platform/shell.h) on the main thread; a call the dispatcher does not handle is rejected with
// "Command {} not found". The answer may be given later and from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "util/result.h"

namespace orvelle::platform {

class App;

// Exactly one of resolve or reject reaches the page; later answers are dropped.
class Invoke {
 public:
  using Answer = std::function<void(Result<std::string> json_or_error)>;
  Invoke(std::string command, nlohmann::json args, Answer answer);

  const std::string& command() const { return command_; }
  const nlohmann::json& args() const { return *args_; }

  // The string argument `key`, or the shell's argument error
  // "invalid args `{key}` for command `{command}`: {reason}".
  Result<std::string> string_arg(std::string_view key) const;

  void resolve(std::string json_text);
  void reject(std::string error);
  bool answered() const { return !answer_; }

 private:
  std::string command_;
  // Shared, never changed: a copy of the call reads the same arguments. Held by pointer so that
  // includers need not see the whole JSON type.
  std::shared_ptr<const nlohmann::json> args_;
  Answer answer_;
};

// Hands a page call to the program's dispatcher (platform/shell.h's InvokeHandler) and rejects it
// with "Command {} not found" when the dispatcher does not handle it (or with an error when it
// handled it without an answer).
void dispatch_invoke(App& app, const std::function<bool(App& app, Invoke& call)>& handler,
                     Invoke call);

}  // namespace orvelle::platform
