/*
 * Starts the engine and tells other programs where to find it. start_engine checks that the
 * program exists, builds its environment, spawns it and resets the status under one lock, then
 * writes the endpoint file and hands the new child and its generation to a supervisor thread. The
 * failures it returns come before the status is touched, so a failed launch leaves the previous
 * record as it was.
 */
#include "engine_sidecar/engine_control.h"

#include <unistd.h>

#include <chrono>
#include <iostream>
#include <nlohmann/json.hpp>

#include "tessarine_paths/family_dir.h"

namespace shell {
namespace fs = std::filesystem;

std::string endpoint_text(const EngineSpec& spec, const std::string& token, uint32_t pid, std::string_view started_at) {
  // nlohmann::json keeps its keys sorted by their bytes.
  nlohmann::json j;
  j["baseUrl"] = "http://127.0.0.1:" + std::to_string(spec.port);
  if (spec.token_enabled && !token.empty()) j["token"] = token;
  j["pid"] = pid;
  j["startedAt"] = std::string(started_at);
  // Invalid UTF-8 is replaced, since the default handler would throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void publish_endpoint(ShellApp& app, const EngineState& state) {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  // A clock set before 1970 is written as second 0.
  int64_t secs = ns >= 0 ? ns / 1'000'000'000 : 0;
  uint32_t nanos = ns >= 0 ? static_cast<uint32_t>(ns % 1'000'000'000) : 0;
  std::string text = endpoint_text(state.spec, state.token, static_cast<uint32_t>(::getpid()), rfc3339_utc(secs, nanos));
  auto family = app.family_dir();
  if (!family) return;
  std::error_code ec;
  fs::create_directories(*family, ec);
  std::optional<std::string> err;
  if (ec) {
    err = ec.message();
  } else {
    err = write_atomic(*family / (state.spec.endpoint_id + "-endpoint.json"), text);
  }
  if (err)
    std::cerr << "[tessarine-" << state.spec.endpoint_id << "] could not publish endpoint in " << family->string()
              << ": " << *err << std::endl;
}

Status start_engine(ShellApp& app) {
  EngineState* state = app.engine_state();
  if (!state) return std::string(NO_BUNDLED_ENGINE);
  const EngineSpec& spec = state->spec;
  auto resources = app.resource_dir();
  if (!resources.has_value()) return "could not resolve resource dir: " + resources.error;
  fs::path program = *resources.value / "sidecars" / spec.executable;
  std::error_code ec;
  if (!fs::exists(program, ec)) return spec.executable + " is missing from this installation (" + program.string() + ")";

  std::string port = std::to_string(spec.port);
  std::vector<std::pair<std::string, std::string>> env = {
      {"TESSARINE_MODE", "installed"},
      {spec.data_dir_env, state->data_dir.string()},
      {spec.env_prefix + "_PORT", port},
      {spec.env_prefix + "_PARENT_PID", std::to_string(::getpid())},
  };
  if (spec.token_enabled && !state->token.empty()) env.emplace_back("TESSARINE_ENGINE_TOKEN", state->token);

  // The lock is held across the spawn so no status query or supervisor event
  // sees the old child with the new generation.
  struct Launch {
    Status error;
    std::shared_ptr<EngineChild> child;
    uint64_t generation = 0;
  };
  Launch launch = state->with_status([&](EngineStatus& st) {
    auto spawned = EngineChild::spawn(program, {port}, env);
    if (!spawned.has_value()) return Launch{spec.executable + " spawn failed: " + spawned.error, nullptr, 0};
    st.generation += 1;
    st.phase = EnginePhase::starting;
    st.stopping = false;
    st.started_at_ms = app.clock_ms();
    st.child = *spawned.value;
    st.tail.clear();
    // quick_exits is not reset here: it has to survive relaunches for the third quick exit in a
    // row to be seen as a crash loop.
    st.last_exit.reset();
    return Launch{std::nullopt, *spawned.value, st.generation};
  });
  if (launch.error) return launch.error;
  // Published before the supervisor exists, so an engine that ends at once has its file removed
  // after it was written, not before.
  publish_endpoint(app, *state);
  // The thread holds app and state by reference; both outlast it because the state joins it in its
  // destructor.
  state->adopt_supervisor(std::thread(supervise_engine, std::ref(app), std::ref(*state), launch.child, launch.generation));
  return std::nullopt;
}

}  // namespace shell
