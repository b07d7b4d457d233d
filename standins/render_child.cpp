// A render child of the engine for tests that follow a render without
// rendering: started as `standin-render-child --quorvane-marketing marketing
// render ... --work-dir W [--output O]`, it plays the plan named by
// STANDIN_RENDER_CHILD_PLAN (a JSON object) and exits with its "exit" code.
// Plan steps, in order: {"line": text} prints a line; {"repeat": [text, n]}
// prints text n times as one line; {"sleep": seconds}; {"wait_file": path}
// waits until the file exists; {"take_file": path} waits for it and removes
// it (one token per child, so a test lets children of one plan go one at a
// time); {"copy": [source, target]} copies a file, target "{output}" being
// the --output path, "{master}" and "{transcript}" the master and the
// transcript beside it (each skipped without --output; written into the
// folder handed as --output-folder-fd when there is one, each name given as
// --output-new only as a new file, delivered and said as the engine's render
// child does) and a relative target lying in the work folder.
// Without a plan it sleeps a minute. STANDIN_RENDER_CHILD_LOG
// gets the argv as one JSON line per start; STANDIN_RENDER_CHILD_TIMES gets
// "start <ns>" and "exit <ns>" lines (epoch nanoseconds) for benchmarks.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "base/command_line.h"
#include "base/held_folder.h"
#include "domain/rendering/media_probe.h"
#include "domain/rendering/publication.h"

namespace fs = std::filesystem;

namespace {

std::string option(const std::vector<std::string>& args, const std::string& name) {
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == name) return args[i + 1];
  return "";
}

// The delivered file a copy target names beside the output `output`, or
// nothing for a target of the work folder.
std::optional<fs::path> delivered_target(const std::string& target, const fs::path& output) {
  fs::path file = output;
  if (target == "{output}") return file;
  if (target == "{master}") return file.replace_extension(".master.mkv");
  if (target == "{transcript}") return file.replace_extension(".srt");
  return std::nullopt;
}

}  // namespace

static void stamp(const char* what) {
  if (const char* times = std::getenv("STANDIN_RENDER_CHILD_TIMES")) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    std::ofstream(times, std::ios::app) << what << " " << ns << "\n";
  }
}

int main(int argc, char** argv) {
  stamp("start");
  std::vector<std::string> args(argv, argv + argc);
  if (const char* log = std::getenv("STANDIN_RENDER_CHILD_LOG")) {
    std::ofstream(log, std::ios::app) << nlohmann::json(args).dump() << "\n";
  }
  CLI::App app{"Stands in for the engine's render child: plays the plan in STANDIN_RENDER_CHILD_PLAN.",
               "standin-render-child"};
  app.add_flag("--quorvane-marketing")
      ->required()
      ->description("The command-line mode flag; the render command after it is logged and read for "
                    "--work-dir and --output");
  // The render command after the mode flag is the engine's, taken whole.
  app.prefix_command();
  if (auto status = base::parse_command_line(app, args)) return *status;
  const char* plan_path = std::getenv("STANDIN_RENDER_CHILD_PLAN");
  if (!plan_path) {
    std::this_thread::sleep_for(std::chrono::seconds(60));
    return 0;
  }
  nlohmann::json plan = nlohmann::json::parse(std::ifstream(plan_path));
  const fs::path work = option(args, "--work-dir");
  const std::string output = option(args, "--output");
  std::optional<base::HeldFolder> handed;
  if (const std::string fd = option(args, "--output-folder-fd"); !fd.empty())
    handed.emplace(base::HeldFolder::adopt(std::stoi(fd)));
  if (handed) {
    std::set<std::string> fresh;
    for (size_t i = 0; i + 1 < args.size(); ++i)
      if (args[i] == "--output-new") fresh.insert(args[i + 1]);
    handed->deliver_new_only(std::move(fresh));
  }
  for (const auto& step : plan.value("steps", nlohmann::json::array())) {
    if (step.contains("line")) {
      std::cout << step["line"].get<std::string>() << std::endl;
    } else if (step.contains("repeat")) {
      std::string text = step["repeat"][0];
      for (int i = 0, n = step["repeat"][1]; i < n; ++i) std::cout << text;
      std::cout << std::endl;
    } else if (step.contains("sleep")) {
      std::this_thread::sleep_for(std::chrono::duration<double>(step["sleep"].get<double>()));
    } else if (step.contains("wait_file")) {
      while (!fs::exists(step["wait_file"].get<std::string>()))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } else if (step.contains("take_file")) {
      const fs::path token = step["take_file"].get<std::string>();
      for (;;) {
        std::error_code ec;
        if (fs::remove(token, ec)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    } else if (step.contains("swap")) {
      // As someone who can write in the output folder, by path: the
      // delivered file named by the target put aside for a link to (or a
      // copy of) the source.
      const std::string how = step["swap"][0], source = step["swap"][1];
      const auto delivered = delivered_target(step["swap"][2], output);
      if (!delivered) continue;
      fs::remove(*delivered);
      if (how == "link") fs::create_symlink(source, *delivered);
      else fs::copy_file(source, *delivered);
    } else if (step.contains("copy")) {
      const std::string source = step["copy"][0];
      const std::string target = step["copy"][1];
      const auto delivered = delivered_target(target, output);
      if (delivered && output.empty()) continue;
      if (delivered && handed) {
        // Delivered as the engine's child delivers, and said the same way;
        // a render that cannot deliver fails, as the engine's child does.
        try {
          // The engine's child delivers its published artefacts, whose
          // probe answers are kept: so is the source here.
          domain::rendering::keep_probes_of(source);
          const auto id = domain::rendering::publish_copy(source, *handed, *delivered, work);
          std::cout << domain::rendering::delivered_line(id, delivered->filename().string()) << std::endl;
        } catch (const std::exception& e) {
          std::cout << "error: " << e.what() << std::endl;
          return 1;
        }
        continue;
      }
      const fs::path to = delivered ? *delivered : work / target;
      fs::create_directories(to.parent_path());
      fs::copy_file(source, to, fs::copy_options::overwrite_existing);
    }
  }
  stamp("exit");
  return plan.value("exit", 0);
}
