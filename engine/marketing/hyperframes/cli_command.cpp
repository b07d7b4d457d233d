/*
 * Builds the argument list and the environment for running the HyperFrames command line, and
 * leaves starting it to the caller. Render arguments pass through the same function as other
 * actions, which settles whether the tool is run directly or through Node. Separately, the
 * environment functions put a Node folder at the front of PATH and fill in browser and ffmpeg
 * paths. The two halves meet in the variables they read: a bare "node" in the argument list is
 * meant to be found through the PATH prepared here, so give both the same table.
 */
#include "marketing/hyperframes/cli_command.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/json_text.h"
#include "base/text.h"
#include "marketing/hyperframes/render_folders.h"

namespace marketing::hyperframes {

namespace fs = std::filesystem;

// Settled when the engine is built: every build that is not for Windows answers "linux".
std::string current_platform() {
#ifdef _WIN32
  return "windows";
#else
  return "linux";
#endif
}

namespace {

bool is_windows(const std::optional<std::string>& platform) {
  return platform.value_or(current_platform()) == "windows";
}

std::string lower(std::string text) {
  // The unsigned char parameter matters, since tolower is undefined for the negative values a
  // plain char can hold.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The folder part of `path`, with "\" also a separator on Windows.
std::string folder_of(const std::string& path, bool windows) {
  size_t cut = windows ? path.find_last_of("/\\") : path.rfind('/');
  // A bare name such as "node" has no folder; the empty result is dropped again when PATH is
  // joined.
  if (cut == std::string::npos) return "";
  return path.substr(0, cut);
}

// The numbers of a "v22.10.1" folder name, for comparing versions as numbers.
std::vector<long> version_numbers(const std::string& name) {
  std::vector<long> parts;
  long current = 0;
  bool any = false;
  for (char c : name.substr(name.starts_with('v') ? 1 : 0)) {
    if (c >= '0' && c <= '9') {
      current = current * 10 + (c - '0');
      any = true;
    } else {
      // Any non-digit closes a part, and a part without digits counts as -1, below a real 0.
      // "v22.10.1" becomes {22, 10, 1} and so beats {22, 9, 0}, which a comparison as text would
      // rank higher.
      parts.push_back(any ? current : -1);
      current = 0;
      any = false;
    }
  }
  parts.push_back(any ? current : -1);
  return parts;
}

std::optional<fs::path> newest_nvm_node22(const fs::path& nvm_dir) {
  std::error_code ec;
  fs::path versions = nvm_dir / "versions" / "node";
  std::optional<std::pair<std::vector<long>, fs::path>> best;
  // A missing or unreadable folder sets ec, so the loop never runs and the result is nullopt. The
  // ec that is_directory leaves behind does no harm, because increment sets it afresh before the
  // next test.
  for (fs::directory_iterator it(versions, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.starts_with("v22")) continue;
    fs::path bin = it->path() / "bin";
    if (!fs::is_directory(bin, ec)) continue;
    auto key = version_numbers(name);
    if (!best || key > best->first) best = std::make_pair(key, bin);
  }
  if (!best) return std::nullopt;
  return best->second;
}

std::optional<fs::path> newest_headless_shell(const fs::path& cache) {
  std::error_code ec;
  std::optional<std::string> best;
  for (fs::directory_iterator it(cache, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.starts_with("chromium_headless_shell-")) continue;
    fs::path exe = it->path() / "chrome-headless-shell-linux64" / "chrome-headless-shell";
    // A folder left without its executable is passed over.
    if (!fs::exists(exe, ec)) continue;
    if (!best || name > *best) best = name;
  }
  if (!best) return std::nullopt;
  return cache / *best / "chrome-headless-shell-linux64" / "chrome-headless-shell";
}

bool present(const base::env::Table& env, const std::string& name) { return env.count(name) > 0; }

}  // namespace

std::vector<std::string> hyperframes_cli_command(const std::string& action, const std::vector<std::string>& args,
                                                 const std::optional<std::string>& platform,
                                                 const base::env::Lookup& env) {
  auto cli = env("QUORVANE_HYPERFRAMES_CLI");
  if (!cli || cli->empty()) {
    // Thrown rather than returned, so callers that must not throw have to catch it, as the checker
    // does.
    throw HyperframesCliUnavailable(
        "HyperFrames CLI is unavailable: QUORVANE_HYPERFRAMES_CLI is not set. Reinstall quorvane-tools from Quorvane "
        "Settings.");
  }
  std::vector<std::string> argv;
  // A script needs Node in front of it: "/opt/cli.js" with "check" gives node, /opt/cli.js, check,
  // then the arguments. Anything else is run as a program itself.
  if (lower(*cli).ends_with(".js")) {
    auto node = env("QUORVANE_NODE");
    argv.push_back(node ? *node : (is_windows(platform) ? "node.exe" : "node"));
  }
  argv.push_back(*cli);
  argv.push_back(action);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

std::vector<std::string> build_render_command(const std::string& composition_path, const std::string& output_name,
                                              const nlohmann::json& variables,
                                              const std::optional<fs::path>& variables_file,
                                              const base::env::Lookup& env) {
  // "." is the project folder, so the command has to run from there. The output path is made
  // absolute against the engine's working folder first, or it would be resolved against the
  // project's.
  std::vector<std::string> args = {".", "-c", composition_path, "-o", fs::absolute(RENDERS_DIR() / output_name).string()};
  // A variables file wins, and `variables` is then ignored.
  if (variables_file) {
    args.insert(args.end(), {"--variables-file", variables_file->string()});
  } else {
    args.insert(args.end(), {"--variables", base::dumps(variables)});
  }
  return hyperframes_cli_command("render", args, std::nullopt, env);
}

base::env::Table resolve_node22_env(base::env::Table environment, const std::optional<std::string>& platform,
                                    const std::optional<fs::path>& home, const fs::path& browser_cache_root) {
  const bool windows = is_windows(platform);
  const char separator = windows ? ';' : ':';
  std::optional<std::string> front;
  // QUORVANE_NODE, when present, settles the folder even if that turns out empty; nvm is searched
  // only without it.
  if (auto node = environment.find("QUORVANE_NODE"); node != environment.end()) {
    front = folder_of(node->second, windows);
  } else if (!windows) {
    fs::path nvm_dir = present(environment, "NVM_DIR") ? fs::path(environment["NVM_DIR"])
                                                        : home.value_or(base::env::home_folder()) / ".nvm";
    if (auto bin = newest_nvm_node22(nvm_dir)) front = bin->string();
  }
  if (front) {
    std::vector<std::string> parts = {*front};
    std::string path = present(environment, "PATH") ? environment["PATH"] : "";
    size_t start = 0;
    // The <= lets the last entry through; start then becomes size + 1 and ends the loop.
    while (start <= path.size()) {
      size_t end = path.find(separator, start);
      if (end == std::string::npos) end = path.size();
      parts.push_back(path.substr(start, end - start));
      start = end + 1;
    }
    std::string joined;
    for (const auto& part : parts) {
      // An empty PATH entry means the current folder on Linux, so none is kept: "/n/bin" before
      // "/usr/bin::/bin" gives "/n/bin:/usr/bin:/bin".
      if (part.empty()) continue;
      if (!joined.empty()) joined += separator;
      joined += part;
    }
    environment["PATH"] = joined;
  }
  if (!windows) {
    if (!present(environment, "HYPERFRAMES_BROWSER_PATH")) {
      if (auto shell = newest_headless_shell(browser_cache_root / ".cache" / "ms-playwright")) {
        environment["HYPERFRAMES_BROWSER_PATH"] = shell->string();
      }
    }
    // emplace leaves a value that is already set alone, unlike the assignments of the opt-outs
    // below.
    environment.emplace("HYPERFRAMES_FFMPEG_PATH", "/usr/bin/ffmpeg");
    environment.emplace("HYPERFRAMES_FFPROBE_PATH", "/usr/bin/ffprobe");
  }
  environment.emplace("npm_config_ignore_scripts", "true");
  // The engine runs fully local: the command line's documented opt-outs of
  // its usage telemetry and of its update check (which would also install a
  // newer version in the background), whatever the engine's own environment says.
  for (const char* name : kHyperframesLocalOnly) environment[name] = "1";
  return environment;
}

base::env::Table resolve_node22_env() { return resolve_node22_env(base::env::snapshot()); }

}  // namespace marketing::hyperframes
