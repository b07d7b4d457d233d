/*
 * Turns a command name and JSON arguments from the page into one call of reply. Names with the
 * plug-in prefix go to run_plugin_command; the rest are looked up in a static table, have their
 * arguments checked and are run, either in place or on a detached thread. Separately, setup_engine
 * prepares the token, the data folder and the engine state in the application before it starts the
 * engine.
 */
#include "lib/commands.h"

#include <iostream>
#include <thread>

#include "engine_sidecar/engine_control.h"
#include "lib/permissions.h"
#include "tessarine_paths/data_location.h"

namespace shell {
namespace fs = std::filesystem;

namespace {

CommandAnswer answer(nlohmann::ordered_json value) { return CommandAnswer{true, std::move(value), {}}; }
CommandAnswer failure(std::string error) { return CommandAnswer{false, nullptr, std::move(error)}; }

template <class T>
CommandAnswer from_result(const Result<T>& r) {
  if (!r.has_value()) return failure(r.error);
  return answer(*r.value);
}

// An absent text is a successful answer holding null, not a failure.
CommandAnswer from_optional_text(const std::optional<std::string>& text) {
  return text ? answer(*text) : answer(nullptr);
}

CommandAnswer from_status(Result<EngineStatusReply> r) {
  if (!r.has_value()) return failure(r.error);
  return answer(status_reply_json(*r.value));
}

using Handler = std::function<CommandAnswer(Shell&, const std::vector<std::string>&)>;

// The arguments are the required string keys; their values reach run in the same order, so a[0] is
// the first key's value.
struct Command {
  bool async;
  std::vector<const char*> arguments;
  Handler run;
};

const std::map<std::string, Command>& command_table() {
  // Built on the first call and never changed, so references to its entries stay valid for threads
  // that are still running.
  static const std::map<std::string, Command> table = {
      {"check_server", {true, {}, [](Shell& s, auto&) { return answer(check_server(s.engine_health_url)); }}},
      {"restart_engine", {true, {}, [](Shell& s, auto&) { return from_status(restart_engine(s.app)); }}},
      {"get_engine_token", {false, {}, [](Shell& s, auto&) { return answer(s.app.engine_token().value_or("")); }}},
      {"get_engine_status", {false, {}, [](Shell& s, auto&) { return from_status(get_engine_status(s.app)); }}},
      {"read_shared_auth", {false, {}, [](Shell& s, auto&) { return from_optional_text(read_shared_auth(s.credentials)); }}},
      {"write_shared_auth",
       {false, {"content"}, [](Shell& s, auto& a) { return answer(write_shared_auth(s.credentials, a[0])); }}},
      {"clear_shared_auth", {false, {}, [](Shell& s, auto&) { return answer(clear_shared_auth(s.credentials)); }}},
      {"get_data_location",
       {false, {}, [](Shell& s, auto&) {
          // Two layers are unpacked: a failed lookup becomes an error, while a successful one
          // without a location becomes null.
          auto r = get_data_location(s.app.family_dir());
          if (!r.has_value()) return failure(r.error);
          return from_optional_text(*r.value);
        }}},
      {"set_data_location",
       {false, {"path"}, [](Shell& s, auto& a) { return from_result(set_data_location(s.app.family_dir(), a[0])); }}},
      {"clear_data_location",
       {false, {}, [](Shell& s, auto&) {
          // Here a value means an error, the reverse of the Result types used by the neighbouring
          // handlers.
          auto err = clear_data_location(s.app.family_dir());
          return err ? failure(*err) : answer(nullptr);
        }}},
      {"discover_nimbrel_engine",
       {false, {}, [](Shell& s, auto&) { return answer(discover_nimbrel_engine(s.nimbrel_health_url)); }}},
      {"get_nimbrel_host_secret",
       {false, {}, [](Shell& s, auto&) { return from_result(get_nimbrel_host_secret(s.credentials)); }}},
  };
  return table;
}

}  // namespace

void dispatch_command(Shell& shell, const std::string& name, const nlohmann::json& args, Reply reply) {
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  if (name.rfind("plugin:", 0) == 0) {
    auto r = run_plugin_command(name, args);
    if (!r.has_value()) return reply(failure(r.error));
    // The plug-in result is a plain json value; dumping and parsing it again converts it to the
    // ordered type that answers carry.
    return reply(answer(nlohmann::ordered_json::parse(r.value->dump())));
  }
  auto it = command_table().find(name);
  if (it == command_table().end()) return reply(failure("command " + name + " not found"));
  const Command& command = it->second;
  std::vector<std::string> values;
  for (const char* key : command.arguments) {
    // Commands that list no keys skip this loop, so their args may be null or of any type. The
    // first bad key answers and ends the dispatch, so reply runs once.
    if (!args.is_object() || !args.contains(key) || !args[key].is_string())
      return reply(failure(std::string("invalid argument \"") + key + "\" for " + name));
    values.push_back(args[key].get<std::string>());
  }
  if (!command.async) return reply(command.run(shell, values));
  // The thread holds shell by reference and nobody joins it, so shell must outlive it. The reply
  // is called on this thread, not on the caller's.
  std::thread([&shell, &command, values = std::move(values), reply = std::move(reply)] {
    reply(command.run(shell, values));
  }).detach();
}

Status setup_engine(ShellApp& app, const EnvLookup& env) {
  fs::path fallback = default_data_folder(env);
  app.manage_engine_token("");
  auto fail = [](const std::string& error) -> Status {
    std::cerr << "[quorvane] engine did not start: " << error << std::endl;
    return error;
  };
  auto folder = resolve_data_folder(env, app.family_dir(), fallback);
  if (!folder.has_value()) return fail(folder.error);
  std::error_code ec;
  // An empty path is not created and leaves ec clear; a folder that already exists is no error
  // either.
  if (!folder.value->empty()) fs::create_directories(*folder.value, ec);
  if (ec) return fail("cannot create data dir " + folder.value->string() + ": " + ec.message());
  // The state is handed over before the launch, so it stays registered when start_engine fails.
  app.manage_engine_state(std::make_unique<EngineState>(*folder.value, ""));
  if (auto err = start_engine(app)) return fail(*err);
  return std::nullopt;
}

}  // namespace shell
