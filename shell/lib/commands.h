#pragma once
// The page's named commands: the dispatcher over the shell's twelve commands
// and the granted plug-in commands, and the engine half of the setup hook.
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "engine_sidecar/engine_state.h"
#include "lib/credentials.h"
#include "lib/loopback_checks.h"
#include "tessarine_paths/family_dir.h"

namespace shell {

// What the commands reach: the application, the credential store and the two
// loopback health addresses (fixed in the product, moved by tests).
struct Shell {
  ShellApp& app;
  CredentialStore& credentials;
  std::string engine_health_url = ENGINE_HEALTH_URL;
  std::string nimbrel_health_url = NIMBREL_HEALTH_URL;
};

// A command's answer: a JSON value or an error text.
struct CommandAnswer {
  bool ok = true;
  nlohmann::ordered_json value;
  std::string error;
};
using Reply = std::function<void(CommandAnswer)>;

// Runs command `name` with its JSON `args` and answers through `reply`: at
// once for main-thread commands, from a task of its own for check_server and
// restart_engine. Unknown names answer "command {name} not found"; a
// missing or non-string argument "invalid argument \"{key}\" for {name}".
void dispatch_command(Shell& shell, const std::string& name, const nlohmann::json& args, Reply reply);

// Steps 4 to 10 of the setup hook: the default data folder, the engine token,
// the data folder's choice and creation, the engine state and the launch.
// A failure is written as "[quorvane] engine did not start: ..." to standard
// error and returned; the shell then runs without (a running) engine.
Status setup_engine(ShellApp& app, const EnvLookup& env = process_env);

}  // namespace shell
