/*
 * Runs a render command as a child process, passes its output on line by line and returns its exit
 * status, and also builds the argument lists for such commands. A run first drains the child's
 * output and then waits for its exit, looking at the cancel flag between short waits in both
 * phases. Cancellation leaves as an exception, and the finish callback runs on that path too. The
 * PIP executor only assembles a command from a plan; it starts nothing.
 */
#include "domain/rendering/cli_runner.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "base/text.h"

namespace domain::rendering {

namespace {

// How often a running child's caller gets to cancel.
constexpr std::chrono::milliseconds kCancelPoll{100};

bool cancelled(const LegacyCliOptions& options) {
  return options.cancel != nullptr && options.cancel->load();
}

// Only trailing white space is removed, so indentation survives; a line of nothing but white space
// becomes empty and is still delivered.
std::string clean_line(std::string_view raw) {
  std::string line = base::utf8_replace_invalid(raw);
  const size_t end = line.find_last_not_of(" \t\r\n\f\v");
  line.resize(end == std::string::npos ? 0 : end + 1);
  return line;
}

int pump_to_exit(base::ChildProcess& child, const LegacyCliOptions& options) {
  const auto on_line = [&](std::string_view raw, bool) {
    if (options.on_line) options.on_line(clean_line(raw));
  };
  // The deadline is renewed on each pass, so a silent child still lets the cancel flag be seen
  // about every 100 ms.
  while (!child.pump(on_line, std::chrono::steady_clock::now() + kCancelPoll)) {
    if (cancelled(options)) throw RunCancelled("render child run cancelled");
  }
  // The end of output does not prove that the child has exited, so its exit is awaited separately,
  // still open to cancellation.
  while (true) {
    if (auto status = wait_render_child(child, kCancelPoll)) return *status;
    if (cancelled(options)) throw RunCancelled("render child run cancelled");
  }
}

}  // namespace

// Without a timeout this blocks until the child exits. With one it polls every 10 ms and gives
// nullopt once the time is up; a timeout of 0 still checks exactly once, because the deadline is
// tested after waitid.
std::optional<int> wait_render_child(base::ChildProcess& child, std::optional<std::chrono::milliseconds> timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout.value_or(std::chrono::milliseconds(0));
  for (;;) {
    // Seen without reaping it, so the group's id stays the child's.
    siginfo_t info{};
    const int r = ::waitid(P_PID, static_cast<id_t>(child.pid()), &info, WEXITED | WNOWAIT | (timeout ? WNOHANG : 0));
    // With WNOHANG, waitid also returns 0 when the child is still running; the zeroed si_pid is
    // what tells that case apart.
    if (r == 0 && info.si_pid == child.pid()) {
      // The session is killed before the child is reaped. Once wait has collected it, the system
      // may give its pid to another process, and the signal could hit a stranger.
      child.kill_session();
      return child.wait();
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return child.wait();  // reaped before: its status is kept
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

int run_legacy_cli_process(const std::vector<std::string>& argv, const fs::path& cwd, const fs::path& db_path,
                           const LegacyCliOptions& options) {
  base::ProcessSpec spec;
  spec.argv = argv;
  spec.cwd = cwd;
  spec.env = {{"QUORVANE_DB_PATH", db_path.string()}, {"QUORVANE_RENDER_MANAGED", "1"}};
  spec.merge_stderr = true;
  // wait_render_child ends the child's whole session, so the child needs one of its own, apart
  // from the caller's.
  spec.new_session = true;
  // Starting lies outside the try block, so a failed start calls neither callback.
  const ChildHandle child = options.start ? options.start(spec) : std::make_shared<base::ChildProcess>(spec);
  int status = 0;
  try {
    if (options.on_started) options.on_started(child);
    status = pump_to_exit(*child, options);
  } catch (...) {
    // This also runs when on_started itself throws, so on_finished must cope with a start that was
    // only partly recorded.
    if (options.on_finished) options.on_finished(child);
    throw;
  }
  if (options.on_finished) options.on_finished(child);
  return status;
}

std::vector<std::string> render_args(const RenderChildArgs& a) {
  std::vector<std::string> words{"marketing", "render", "--project-id", a.project_id, "--assets", a.assets.string()};
  // A value that is set but empty is still passed, as an empty word after its option; only an
  // absent one drops the option.
  auto option = [&](const char* name, const std::optional<std::string>& value) {
    if (value) words.insert(words.end(), {name, *value});
  };
  if (a.output) words.insert(words.end(), {"--output", a.output->string()});
  if (a.output_folder_fd) words.insert(words.end(), {"--output-folder-fd", std::to_string(*a.output_folder_fd)});
  for (const auto& name : a.output_new) words.insert(words.end(), {"--output-new", name});
  option("--resolution", a.resolution);
  if (a.force) words.push_back("--force");
  option("--only", a.only);
  option("--only-effect", a.only_effect);
  option("--only-audio", a.only_audio);
  option("--only-pips", a.only_pips);
  option("--only-voiceovers", a.only_voiceovers);
  option("--preview-scene", a.preview_scene);
  if (a.prepare) words.push_back("--prepare");
  option("--stages", a.stages);
  if (a.work_dir) words.insert(words.end(), {"--work-dir", a.work_dir->string()});
  return words;
}

LegacyCliPipPreparationExecutor::LegacyCliPipPreparationExecutor(MarketingCommandBuilder build_marketing_command)
    : build_(std::move(build_marketing_command)) {}

PipPreparationCommand LegacyCliPipPreparationExecutor::command(const RenderPlan& plan, const std::string& interpreter,
                                                               const std::string& entry_script,
                                                               const fs::path& assets_dir,
                                                               const fs::path& work_dir) const {
  if (plan.request().render_pass() != RenderPass::prepare) {
    throw PipExecutionError("PIP preparation requires a prepare render plan");
  }
  const auto& targets = plan.targets();
  // Starting from non-empty makes a plan without targets fail the same check, so the command never
  // carries an empty PIP list.
  bool all_pips = !targets.empty();
  for (const auto& target : targets) all_pips = all_pips && target.kind() == RenderTargetKind::pip;
  if (!all_pips) throw PipExecutionError("PIP preparation requires one or more PIP targets");

  PipPreparationCommand out;
  out.project_id = plan.request().project_id();
  std::string joined;
  for (const auto& target : targets) {
    out.effect_ids.push_back(target.id());
    // Targets "a" and "b" give "a,b", in plan order, as one argument; effect_ids keeps the same
    // ids separately.
    joined += (joined.empty() ? "" : ",") + target.id();
  }
  RenderChildArgs args;
  args.project_id = out.project_id;
  args.assets = assets_dir;
  args.only_pips = joined;
  args.stages = "voice,measure";
  args.work_dir = work_dir;
  out.argv = build_(render_args(args), interpreter, entry_script);
  return out;
}

}  // namespace domain::rendering
