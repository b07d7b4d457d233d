#include "server_entry/server_entry.h"
#include "server_entry/server_entry_internal.h"
#include "server_entry/data_folder_claim.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>

#include <CLI/CLI.hpp>

#include "base/command_line.h"
#include "base/env.h"
#include "freeze/component_environment.h"
#include "cli/marketing_entry.h"
#include "cli/mcp_stdio.h"
#include "pellowin_core/paths.h"
#include "api/app_factory.h"
#include "server/db.h"
#include "server/render_child.h"
#include "server/server_config.h"
#include "tessarine_shared/frozen_entry.h"

namespace server_entry {
namespace {

// The runner's prefix of the port, host and parent variables.
constexpr const char* kEnginePrefix = "QUORVANE_ENGINE";

bool has_arg(const std::vector<std::string>& argv, const std::string& flag) {
  return std::find(argv.begin() + (argv.empty() ? 0 : 1), argv.end(), flag) != argv.end();
}

// Usage of the modes, parsed over the arguments before any
// --quorvane-marketing: what follows it belongs to the command line's own
// parser (and its own --help).
std::optional<int> check_usage(const std::vector<std::string>& argv) {
  CLI::App app{"Quorvane's engine: the HTTP API on 127.0.0.1 (the default), MCP over standard input and output, "
               "or the render and campaign command line.",
               "quorvane-engine"};
  std::string port;
  app.add_option("port", port,
                 "API mode: the port to listen on (default: QUORVANE_ENGINE_PORT, else 8765); only digits count");
  app.add_flag("--mcp")->description("MCP mode: serve MCP over standard input and output until it ends");
  app.add_flag("--quorvane-marketing")
      ->description(
          "Command-line mode: the arguments after it are a render or campaign command "
               "(quorvane-engine --quorvane-marketing --help lists them)");
  auto marketing = std::find(argv.begin(), argv.end(), "--quorvane-marketing");
  return base::parse_command_line(app, std::vector<std::string>(argv.begin(), marketing));
}

int run_worker(const std::vector<std::string>& argv) {
  // Worker functions (the headless visual check) register here when built.
  std::fprintf(stderr, "unknown worker: %s\n", argv.size() > 2 ? argv[2].c_str() : "");
  return 2;
}

}  // namespace

namespace detail {

void data_paths() {
  auto root = base::env::non_blank("QUORVANE_DATA_DIR");
  if (!root) return;
  std::filesystem::path data(*root);
  for (const char* sub : {"quorvane-projects", "hyperframes", "hyperframes-drafts", "pellowin-data"})
    std::filesystem::create_directories(data / sub);
  const std::pair<const char*, std::filesystem::path> defaults[] = {
      {"QUORVANE_DB_PATH", data / "quorvane.db"},
      {"QUORVANE_PROJECTS_DIR", data / "quorvane-projects"},
      {"QUORVANE_HYPERFRAMES_DIR", data / "hyperframes"},
      {"QUORVANE_BLOCKS_DRAFTS_DIR", data / "hyperframes-drafts"},
      {"PELLOWIN_DATA_DIR", data / "pellowin-data"},
  };
  // Into the process environment: every render child started from this
  // process reads its database, projects and asset folders from these.
  for (const auto& [name, value] : defaults)
    if (!base::env::get(name)) base::env::set_process_env(name, value.string());
}

void provision_installed_components() {
  if (!base::env::settle_installed_mode()) return;
  try {
    // Into the process environment: ffmpeg, Node, HyperFrames and Chromium
    // are run by children (renders, previews) that find them through these.
    for (const auto& [k, v] : freeze::provision_quorvane_tools()) {
      auto current = base::env::get(k);
      if (!current || *current != v) base::env::set_process_env(k, v);
    }
  } catch (const freeze::QuorvaneComponentError& e) {
    // Into the process environment beside the tool variables it explains:
    // children started from here inherit the same missing tools.
    base::env::set_process_env("QUORVANE_COMPONENT_ERROR", e.what());
  }
}

void checkout_tools() {
  if (base::env::installed_mode()) return;
  // Into the process environment, each only when absent: render children and
  // browser drivers find the checkout's tools as they would the installed
  // bundle's, and a variable the developer set still wins.
  for (const auto& [k, v] : freeze::checkout_tools(pellowin_core::PROJECT_DIR(), server::render_child::render_executable().parent_path()))
    if (!base::env::get(k)) base::env::set_process_env(k, v);
}

}  // namespace detail

int main(const std::vector<std::string>& argv) {
  if (argv.size() > 1 && argv[1] == kWorkerFlag) return run_worker(argv);
  if (auto status = check_usage(argv)) return *status;
  if (has_arg(argv, "--mcp")) return cli::mcp_stdio::serve();
  auto marketing = std::find(argv.begin() + (argv.empty() ? 0 : 1), argv.end(),
                             std::string(server::render_child::SOURCE_ENTRYPOINT));
  const bool api_mode = marketing == argv.end();
  // Held until the process ends: the system drops them then, however it ends.
  std::vector<std::unique_ptr<base::FileLock>> data_folders;
  try {
    detail::data_paths();
    // Before any step that writes there: provisioning, the log file's
    // rotation, the schema, the resets and the batch queue's load.
    if (api_mode) {
      // Every folder the engine writes: its database's and the data folder
      // its other stores lie in, wherever the database was put.
      std::vector<std::filesystem::path> folders{server::resolve_db_path().parent_path()};
      if (auto data = base::env::non_blank("QUORVANE_DATA_DIR")) folders.emplace_back(*data);
      auto claim = claim_data_folders(folders, static_cast<long long>(tessarine_shared::resolve_port(
                                                   argv, tessarine_shared::process_env(), server::API_PORT,
                                                   std::string(kEnginePrefix) + "_PORT")));
      if (!claim.held()) {
        std::fprintf(stderr, "%s\n", folder_in_use_message(claim.folder, claim.holder).c_str());
        return 1;
      }
      data_folders = std::move(claim.locks);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: cannot prepare the data folder: %s\n", e.what());
    return 1;
  }
  detail::provision_installed_components();
  detail::checkout_tools();
  // The environment is final: the settings fixed for the life of the process
  // are resolved now, before any thread starts.
  base::env::settle();
  if (!api_mode) return cli::dispatch(std::vector<std::string>(marketing + 1, argv.end()));
  // Declared before the application, so it outlives it: the application's
  // stop ends and joins the background work these services own.
  api::EngineServices services;
  auto app = api::create_app(services);
  tessarine_shared::RunOptions options;
  options.default_port = server::API_PORT;
  options.env_prefix = kEnginePrefix;
  options.argv = argv;
  options.log_dir = base::env::get("QUORVANE_DATA_DIR");
  options.log_name = "quorvane-engine";
  return tessarine_shared::run(*app, options);
}

}  // namespace server_entry
