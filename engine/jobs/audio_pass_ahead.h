#pragma once
// The output checks' audio pass (silencedetect and the loudnorm measurement
// in one ffmpeg run) started over a render's output as soon as the render
// child publishes it, while the child still writes its transcript and the
// engine finishes the render, so the checks find it done or under way
// instead of starting it last. One pass per output path, on a thread of its
// own; it holds only for the bytes it measured.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace jobs::audio_pass_ahead {

namespace fs = std::filesystem;

// Whether the checks would reuse a report for the output whose SHA-256 is
// `terminal`, so a pass would go unused.
using ReusedReport = std::function<bool(const std::string& terminal)>;

// Starts the pass over `output` on a thread of its own, unless one was
// started for that path already. The thread first hashes the file; when
// `reused` says the checks will not run, it measures nothing.
void start(const fs::path& output, ReusedReport reused);

// The error output of the pass started for `output`, once it has ended,
// when it ran well over the bytes `bytes` holds now (`output` when empty;
// the output opened through its folder otherwise); nullopt when none was
// started, it failed, measured nothing or the file changed since. The entry
// is gone afterwards.
std::optional<std::string> take(const fs::path& output, const fs::path& bytes = {});

// Ends the pass started for `output` (its ffmpeg killed) and forgets it;
// nothing when none runs.
void drop(const fs::path& output);

}  // namespace jobs::audio_pass_ahead
