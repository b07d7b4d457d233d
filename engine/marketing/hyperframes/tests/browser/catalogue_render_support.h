#pragma once
// Renders of the shipped catalogue by the pinned HyperFrames command line, at
// 5 fps in draft quality (the page, not the frame rate, is under test), and
// the frame readings their tests assert on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <regex>

#include <nlohmann/json.hpp>

#include "base/media_tools.h"
#include "base/process.h"
#include "browser_tools.h"
#include "gsap_cdn_standin.h"
#include "marketing/hyperframes/cli_command.h"
#include "marketing/hyperframes/gsap_loader.h"
#include "support/build_paths.h"
#include "support/load_wait.h"
#include "support/process_mark.h"
#include "support/temp_dir.h"

namespace hyperframes_test {

namespace fs = std::filesystem;

constexpr int kCatalogueFps = 5;

inline fs::path shipped_blocks() { return fs::path(Q_SOURCE_DIR) / "engine/marketing/hyperframes/blocks"; }

inline std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

inline void write_whole(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// The ffmpeg and ffprobe the command line is given, in `folder`: each
// answers the command line's "-version" probe from an answer taken
// beforehand and runs the real tool for everything else. The command line
// gives its probe a fixed 5 s and fails the render when the tool has not
// started by then, which a busy machine outlasts; the probe is taken here
// instead, waiting as long as the machine's load asks.
class ProbedMediaTools {
 public:
  explicit ProbedMediaTools(const fs::path& folder) : folder_(folder) {
    fs::create_directories(folder_);
    for (const char* name : {"ffmpeg", "ffprobe"}) {
      // The tool the engine would hand the command line.
      const auto real = base::which(base::media_tool_program(name));
      if (!real) {
        ADD_FAILURE() << name << " is not on the search path";
        continue;
      }
      base::ProcessSpec spec;
      spec.argv = {real->string(), "-version"};
      spec.merge_stderr = false;
      const auto probed = base::run_process(spec, qtest::load_stretched(std::chrono::seconds(30)));
      EXPECT_EQ(probed.exit_code, 0) << name << " -version: " << probed.error;
      write_whole(folder_ / (std::string(name) + ".version"), probed.output);
      const fs::path tool = folder_ / name;
      write_whole(tool, "#!/bin/sh\nif [ \"$#\" -eq 1 ] && [ \"$1\" = -version ]; then cat '" +
                            (folder_ / (std::string(name) + ".version")).string() + "'; exit 0; fi\nexec '" +
                            real->string() + "' \"$@\"\n");
      fs::permissions(tool, fs::perms::owner_all);
    }
  }
  // Points the command line at them.
  void use_in(base::env::Table& env) const {
    env["HYPERFRAMES_FFMPEG_PATH"] = (folder_ / "ffmpeg").string();
    env["HYPERFRAMES_FFPROBE_PATH"] = (folder_ / "ffprobe").string();
  }

 private:
  fs::path folder_;
};

// A copy of the shipped blocks folder whose loaders name the CDN stand-in,
// so renders run offline, and the media tools its renders are given.
class BlocksCopy {
 public:
  explicit BlocksCopy(const std::string& cdn_base) {
    fs::copy(shipped_blocks(), folder(), fs::copy_options::recursive);
    const std::string shipped = marketing::hyperframes::gsap_loader_url(base::env::of({}));
    const std::string local =
        marketing::hyperframes::gsap_loader_url(base::env::of({{"QUORVANE_GSAP_CDN_BASE", cdn_base}}));
    for (const auto& entry : fs::directory_iterator(folder() / "compositions")) {
      std::string page = read_whole(entry.path());
      for (std::size_t at; (at = page.find(shipped)) != std::string::npos;) page.replace(at, shipped.size(), local);
      write_whole(entry.path(), page);
    }
  }
  fs::path folder() const { return dir_.path() / "blocks"; }
  fs::path page(const std::string& name) const { return folder() / "compositions" / (name + ".html"); }
  const ProbedMediaTools& tools() const { return tools_; }

 private:
  qtest::TempDir dir_{"q-catalogue-render-"};
  ProbedMediaTools tools_{dir_.path() / "tools"};
};

struct Rendered {
  int exit_code = -1;
  std::string log;
  fs::path mp4;
  // The end of the log, for a failure message.
  std::string tail() const { return log.substr(log.size() > 4000 ? log.size() - 4000 : 0); }
};

inline Rendered render_block(const BlocksCopy& blocks, const std::string& name, const nlohmann::json& variables,
                             const fs::path& out) {
  base::ProcessSpec spec;
  spec.argv = marketing::hyperframes::hyperframes_cli_command(
      "render", {".", "-c", "compositions/" + name + ".html", "-o", out.string(), "--fps",
                 std::to_string(kCatalogueFps), "--quality", "draft", "--workers", "1", "--variables", variables.dump()});
  spec.env = marketing::hyperframes::resolve_node22_env();
  blocks.tools().use_in(spec.env);
  spec.cwd = blocks.folder();
  spec.end_tree_grace = std::chrono::seconds(3);
  auto result = base::run_process(spec, std::chrono::minutes(10));
  return {result.timed_out ? -1 : result.exit_code, result.output, out};
}

inline std::string probe(const fs::path& mp4) {
  base::ProcessSpec spec;
  spec.argv = {"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=width,height:format=duration",
               "-of", "default=noprint_wrappers=1", mp4.string()};
  return base::run_process(spec, std::chrono::seconds(30)).output;
}

// One frame at `t` seconds, scaled to `w` x `h`, as raw bytes of `pix_fmt`;
// `crop` (ffmpeg's w:h:x:y) first when given.
inline std::string frame(const fs::path& mp4, double t, int w, int h, const std::string& pix_fmt = "gray",
                         const std::string& crop = "") {
  base::ProcessSpec spec;
  std::string filter = (crop.empty() ? "" : "crop=" + crop + ",") + "scale=" + std::to_string(w) + ":" + std::to_string(h);
  spec.argv = {"ffmpeg", "-v", "error", "-ss", std::to_string(t), "-i", mp4.string(), "-frames:v", "1", "-vf", filter,
               "-f", "rawvideo", "-pix_fmt", pix_fmt, "-"};
  spec.merge_stderr = false;
  return base::run_process(spec, std::chrono::seconds(60)).output;
}

inline double mean_difference(const std::string& a, const std::string& b) {
  if (a.size() != b.size() || a.empty()) return -1;
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    sum += std::abs(static_cast<int>(static_cast<unsigned char>(a[i])) - static_cast<unsigned char>(b[i]));
  return sum / static_cast<double>(a.size());
}

// Brightest minus darkest pixel: 0 for a blank (one-colour) frame.
inline int spread(const std::string& pixels) {
  if (pixels.empty()) return 0;
  auto [low, high] = std::minmax_element(pixels.begin(), pixels.end(), [](char x, char y) {
    return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  });
  return static_cast<unsigned char>(*high) - static_cast<unsigned char>(*low);
}

// A fixture of catalogue renders on `Base` (a gtest test class): the tools,
// the CDN stand-in and a copy of the blocks folder; at the end, no command
// line or browser left running.
template <class Base>
class CatalogueRenderTest : public Base {
 protected:
  void SetUp() override {
    Q_SKIP_WITHOUT_BROWSER_TOOLS();
    point_at_browser_tools();
    cdn_ = std::make_unique<GsapCdnStandin>();
    blocks_ = std::make_unique<BlocksCopy>(cdn_->base());
  }
  void TearDown() override {
    blocks_.reset();
    cdn_.reset();
    EXPECT_EQ(mark_.survivors(), std::vector<std::string>{});
  }
  fs::path output(const std::string& name) const { return out_.path() / (name + ".mp4"); }

  qtest::ProcessMark mark_;
  std::unique_ptr<GsapCdnStandin> cdn_;
  std::unique_ptr<BlocksCopy> blocks_;
  qtest::TempDir out_{"q-catalogue-out-"};
};

inline double page_duration(const std::string& page) {
  std::smatch m;
  EXPECT_TRUE(std::regex_search(page, m, std::regex("data-duration=\"([0-9.]+)\"")));
  return m.empty() ? 0.0 : std::stod(m[1]);
}

}  // namespace hyperframes_test
