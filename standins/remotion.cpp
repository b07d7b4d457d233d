// standin-remotion: stands in for the Remotion command line of the layer
// compositions, which this machine cannot have. It takes the command line the
// pipeline gives Remotion,
//   render <Composition> --props P --output O --frames 0-N
//     [--codec prores --prores-profile 4444 --pixel-format yuva444p10le --image-format png]
//     [--public-dir D] [--browser-executable B]
// reads the layouts of the compositions from "src/layouts.json" of its
// working folder (the component folder) and draws the asked frames with
// ffmpeg at 30 fps: H.264, or ProRes 4444 with real alpha. Texts reach ffmpeg
// only through drawtext text files and colours only after the colour check.
//
// QUORVANE_REMOTION_STANDIN_LOG: a file that gets the argv of every run as
// one JSON line. QUORVANE_REMOTION_STANDIN_FAIL=N: write a partial output and
// exit with code N. QUORVANE_REMOTION_STANDIN_HOLD=MARK=FILE: a run whose
// output path holds MARK waits until FILE exists (ten minutes at most)
// before it draws, so a test can keep one scene unrendered while it looks.
// Any refusal is one line on standard error and exit 1; a malformed command
// line prints the usage on standard error and exits 2.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include <CLI/CLI.hpp>

#include "base/command_line.h"
#include "base/env.h"
#include "base/media_tools.h"
#include "base/process.h"
#include "domain/rendering/ffmpeg_tools.h"

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

struct Refusal : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Request {
  std::string composition;
  fs::path props;
  fs::path output;
  int frames = 0;
  bool alpha = false;
  std::optional<fs::path> public_dir;
};

// The command line Remotion is given, as a CLI11 app whose parse fills `req`
// and `options` (the values are judged afterwards, by `check_request`).
struct CommandLine {
  CLI::App app{"Stands in for the Remotion command line of the layer compositions; draws them with ffmpeg.",
               "standin-remotion"};
  Request req;
  std::string frames, codec, prores_profile, pixel_format, image_format, public_dir, browser;

  CommandLine() {
    app.require_subcommand(1);
    auto* render = app.add_subcommand("render", "Render frames 0-N of a composition");
    render->add_option("composition", req.composition, "The composition's id")->required();
    render->add_option("--props", req.props, "The composition's properties (JSON file)")->required();
    render->add_option("--output", req.output, "The video to write")->required();
    render->add_option("--frames", frames, "The frames, as 0-N")->required();
    render->add_option("--codec", codec, "prores for frames with alpha (H.264 without)");
    render->add_option("--prores-profile", prores_profile, "4444 with --codec prores");
    render->add_option("--pixel-format", pixel_format, "yuva444p10le with --codec prores");
    render->add_option("--image-format", image_format, "png with --codec prores");
    render->add_option("--public-dir", public_dir, "The folder of the composition's static files");
    render->add_option("--browser-executable", browser, "Accepted and unused: no browser draws here");
  }
};

Request check_request(const CommandLine& line) {
  Request req = line.req;
  const std::string& frames = line.frames;
  int last = -1;
  if (frames.rfind("0-", 0) != 0 || frames.size() == 2 ||
      frames.find_first_not_of("0123456789", 2) != std::string::npos || (last = std::stoi(frames.substr(2))) < 0)
    throw Refusal("bad --frames: " + frames);
  req.frames = last + 1;
  if (!line.codec.empty()) {
    if (line.codec != "prores" || line.prores_profile != "4444" || line.pixel_format != "yuva444p10le" ||
        line.image_format != "png")
      throw Refusal("only ProRes 4444 with yuva444p10le and png frames is drawn with alpha");
    req.alpha = true;
  }
  if (!line.public_dir.empty()) req.public_dir = line.public_dir;
  return req;
}

json read_json(const fs::path& path, const std::string& what) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Refusal("cannot read " + what + ": " + path.string());
  try {
    return json::parse(in);
  } catch (const std::exception& error) {
    throw Refusal("bad " + what + " " + path.string() + ": " + error.what());
  }
}

std::string colour(const json& value, const std::string& what) {
  if (!value.is_string() || !domain::rendering::is_ffmpeg_colour(value.get<std::string>()))
    throw Refusal("Invalid colour for " + what + ": '" + (value.is_string() ? value.get<std::string>() : value.dump()) + "'");
  return value.get<std::string>();
}

int whole(const json& value, int fallback) {
  return value.is_number() ? static_cast<int>(std::lround(value.get<double>())) : fallback;
}

// Builds one filter graph over the numbered inputs; texts go to files.
class Drawing {
 public:
  Drawing(fs::path scratch, int width, int height) : scratch_(std::move(scratch)), w_(width), h_(height) {}

  void text(const std::string& content, int size, const std::string& x_expr, int y, const std::string& color) {
    if (content.empty()) return;
    const fs::path file = scratch_ / ("text" + std::to_string(texts_++) + ".txt");
    std::ofstream(file, std::ios::binary) << content;
    add("drawtext=textfile=" + file.string() + ":expansion=none:fontsize=" + std::to_string(std::max(size, 1)) +
        ":fontcolor=" + color + ":x=" + x_expr + ":y=" + std::to_string(y));
  }
  void box(int x, int y, int bw, int bh, const std::string& color) {
    add("drawbox=x=" + std::to_string(x) + ":y=" + std::to_string(y) + ":w=" + std::to_string(bw) +
        ":h=" + std::to_string(bh) + ":color=" + color + ":t=fill:replace=1");
  }
  // `from`: the picture shows from that second on (the frame below before).
  void image(const fs::path& path, int x, int y, int bw, int bh, std::optional<double> from = std::nullopt) {
    const int input = static_cast<int>(images_.size()) + 1;
    images_.push_back(path);
    const std::string scaled = "img" + std::to_string(input);
    graph_ += "[" + std::to_string(input) + ":v]scale=" + std::to_string(std::max(bw, 2)) + ":" +
              std::to_string(std::max(bh, 2)) + ":force_original_aspect_ratio=decrease[" + scaled + "];";
    const std::string next = "v" + std::to_string(++label_);
    graph_ += "[" + current_ + "][" + scaled + "]overlay=x=" + std::to_string(x) + "+(" + std::to_string(bw) +
              "-overlay_w)/2:y=" + std::to_string(y) + "+(" + std::to_string(bh) + "-overlay_h)/2" +
              (from ? ":enable='gte(t," + std::to_string(*from) + ")'" : std::string()) + "[" + next + "];";
    current_ = next;
  }
  void fade_in(double seconds, bool alpha) {
    std::ostringstream d;
    d << seconds;
    add("fade=t=in:st=0:d=" + d.str() + (alpha ? ":alpha=1" : ""));
  }

  int width() const { return w_; }
  int height() const { return h_; }
  const std::vector<fs::path>& images() const { return images_; }
  std::string graph() const { return graph_ + "[" + current_ + "]null[out]"; }

 private:
  void add(const std::string& filter) {
    const std::string next = "v" + std::to_string(++label_);
    graph_ += "[" + current_ + "]" + filter + "[" + next + "];";
    current_ = next;
  }
  fs::path scratch_;
  int w_, h_;
  int texts_ = 0;
  int label_ = 0;
  std::string graph_;
  std::string current_ = "0:v";
  std::vector<fs::path> images_;
};

fs::path public_file(const Request& req, const std::string& name) {
  if (!req.public_dir) throw Refusal("no --public-dir for image " + name);
  const fs::path rel = fs::path(name).lexically_normal();
  if (rel.empty() || rel.is_absolute() || *rel.begin() == "..") throw Refusal("image outside the public folder: " + name);
  const fs::path file = *req.public_dir / rel;
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) throw Refusal("image not found: " + file.string());
  return file;
}

void draw_lower_third(Drawing& d, const json& lt, const json& props) {
  if (!lt.is_object() || !lt.contains("title") || !lt["title"].is_string())
    throw Refusal("lowerThird needs a title");
  const std::string side = lt.value("side", std::string("left"));
  std::string accent = "#22d3ee";
  if (props.contains("accentColor") && !props["accentColor"].is_null()) accent = colour(props["accentColor"], "accentColor");
  std::string panel = "black@0.6";
  if (props.contains("backgroundColor")) panel = colour(props["backgroundColor"], "backgroundColor") + "@" +
      std::to_string(std::clamp(props.value("backgroundOpacity", 1.0), 0.0, 1.0));
  const int h = d.height(), w = d.width();
  const int pw = w * 2 / 5, ph = h / 7, py = h - ph - h / 12;
  const int px = side == "right" ? w - pw - w / 20 : w / 20;
  d.box(px, py, pw, ph, panel);
  d.box(px, py, std::max(w / 200, 2), ph, accent);
  const std::string x = std::to_string(px + w / 60);
  d.text(lt["title"].get<std::string>(), ph * 2 / 5, x, py + ph / 8, "white");
  if (lt.contains("subtitle") && lt["subtitle"].is_string())
    d.text(lt["subtitle"].get<std::string>(), ph / 4, x, py + ph * 3 / 5, "#cbd5e1");
}

void draw_layers(Drawing& d, const json& props, const Request& req) {
  const json layers = props.value("layers", json::array());
  if (!layers.is_array()) throw Refusal("layers must be a list");
  for (const auto& layer : layers) {
    if (!layer.is_object()) continue;
    const std::string type = layer.value("type", std::string());
    const int x = whole(layer.value("x", json()), 0), y = whole(layer.value("y", json()), 0);
    if (type == "text") {
      const std::string color = layer.contains("color") ? colour(layer["color"], "layer color") : "white";
      const std::string x_expr = layer.contains("x") ? std::to_string(x) : "(w-text_w)/2";
      d.text(layer.value("text", std::string()), whole(layer.value("fontSize", json()), d.height() / 15), x_expr,
             layer.contains("y") ? y : d.height() / 2, color);
    } else if (type == "image" && layer.contains("src") && layer["src"].is_string()) {
      d.image(public_file(req, layer["src"].get<std::string>()), x, y, whole(layer.value("width", json()), d.width()),
              whole(layer.value("height", json()), d.height()));
    } else if (type == "shape" || type == "rect") {
      d.box(x, y, whole(layer.value("width", json()), 100), whole(layer.value("height", json()), 100),
            layer.contains("color") ? colour(layer["color"], "layer color") : "white");
    }
  }
}

void render(const Request& req, const fs::path& scratch) {
  const json layouts = read_json(fs::current_path() / "src" / "layouts.json", "layouts");
  if (!layouts.contains(req.composition)) throw Refusal("Unknown composition: " + req.composition);
  const json& layout = layouts[req.composition];
  const json props = read_json(req.props, "props");
  if (!props.is_object()) throw Refusal("props must be an object");
  for (const auto& name : layout.value("required", json::array()))
    if (!props.contains(name.get<std::string>()))
      throw Refusal("Missing prop '" + name.get<std::string>() + "' for " + req.composition);

  int width = 1920, height = 1080;
  if (layout.value("size_from_props", false)) {
    width = whole(props["width"], 0);
    height = whole(props["height"], 0);
    if (width < 2 || height < 2 || width > 8192 || height > 8192) throw Refusal("bad width or height");
  }
  // "optional": the composition is drawn with alpha when the caller asks for
  // it (a layer composition over the video), else opaque.
  const json alpha_rule = layout.value("alpha", json(false));
  const bool alpha = alpha_rule == "optional" ? req.alpha : alpha_rule.get<bool>();
  if (alpha != req.alpha) throw Refusal(req.composition + (alpha ? " is drawn with alpha only" : " has no alpha"));

  std::string background = layout.value("background", std::string("black"));
  if (!alpha && layout.contains("background_prop") && props.contains(layout["background_prop"].get<std::string>()))
    background = colour(props[layout["background_prop"].get<std::string>()], "background");
  Drawing d(scratch, width, height);
  if (layout.contains("image")) {
    const auto& image = layout["image"];
    const json& name = props[image["prop"].get<std::string>()];
    if (!name.is_string()) throw Refusal("image prop must be a file name");
    const auto& b = image["box"];
    d.image(public_file(req, name.get<std::string>()), static_cast<int>(b[0].get<double>() * width),
            static_cast<int>(b[1].get<double>() * height), static_cast<int>(b[2].get<double>() * width),
            static_cast<int>(b[3].get<double>() * height));
  }
  // A demo's screenshots, each over the whole frame from its time in the
  // capture's track on.
  if (layout.value("track_screenshots", false)) {
    const json& track = props["cursorTrack"];
    if (!track.is_object()) throw Refusal("cursorTrack must be an object");
    for (const auto& shot : track.value("screenshots", json::array())) {
      if (!shot.is_object() || !shot.contains("file") || !shot["file"].is_string()) continue;
      const double t = shot.value("t", 0.0);
      d.image(public_file(req, "screenshots/" + shot["file"].get<std::string>()), 0, 0, width, height,
              std::max(0.0, t));
    }
  }
  for (const auto& t : layout.value("texts", json::array())) {
    const json& value = props[t["prop"].get<std::string>()];
    if (value.is_null()) continue;
    std::string color = t.value("color", std::string("white"));
    if (t.contains("color_prop") && props.contains(t["color_prop"].get<std::string>()) &&
        !props[t["color_prop"].get<std::string>()].is_null())
      color = colour(props[t["color_prop"].get<std::string>()], t["color_prop"].get<std::string>());
    d.text(value.is_string() ? value.get<std::string>() : value.dump(),
           static_cast<int>(t["size"].get<double>() * height), "(w-text_w)/2",
           static_cast<int>(t["y"].get<double>() * height), color);
  }
  if (layout.value("layers", false)) draw_layers(d, props, req);
  if (layout.value("lower_third", std::string()) == "self") draw_lower_third(d, props, props);
  else if (props.contains("lowerThird") && !props["lowerThird"].is_null()) draw_lower_third(d, props["lowerThird"], props);
  if (layout.contains("fade_in")) d.fade_in(layout["fade_in"].get<double>(), alpha);

  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  std::vector<std::string> argv{"ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i",
                                alpha ? "color=c=black@0.0:s=" + size + ":r=30,format=yuva444p"
                                      : "color=c=" + colour(json(background), "background") + ":s=" + size + ":r=30"};
  // Each picture is read and scaled once: the overlay keeps showing a
  // finished input's last frame, so looping the file would only scale the
  // same still again for every frame drawn.
  for (const auto& image : d.images()) argv.insert(argv.end(), {"-i", image.string()});
  // One thread for the graph and one for the encoder: the engine draws
  // several scenes side by side, and for a few seconds of frames the threads
  // ffmpeg starts for every core cost more than they save.
  argv.insert(argv.end(), {"-filter_threads", "1", "-filter_complex", d.graph(), "-map", "[out]", "-frames:v",
                           std::to_string(req.frames), "-r", "30", "-threads", "1"});
  if (alpha)
    argv.insert(argv.end(), {"-c:v", "prores_ks", "-profile:v", "4444", "-pix_fmt", "yuva444p10le"});
  else
    // The fastest preset: what the pipeline asks of a scene is H.264 at its
    // size and frame count, and the render encodes the picture again anyway.
    argv.insert(argv.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
  argv.push_back(req.output.string());
  base::ProcessSpec spec;
  // The engine's configured ffmpeg, so a render whose scenes come from here
  // still runs one ffmpeg from start to end.
  spec.argv = base::media_tool_argv(argv);
  spec.merge_stderr = false;
  // In this program's process group, as Remotion's own children are: a
  // render stopped by ending that group ends the drawing too, instead of
  // leaving an ffmpeg behind that draws on alone.
  spec.new_group = false;
  const auto result = base::run_process(spec);
  if (result.exit_code != 0) throw Refusal("ffmpeg failed (exit " + std::to_string(result.exit_code) + "): " + result.error);
}

}  // namespace

// Waits while QUORVANE_REMOTION_STANDIN_HOLD holds back a run writing `output`.
void wait_while_held(const fs::path& output) {
  const auto hold = base::env::non_blank("QUORVANE_REMOTION_STANDIN_HOLD");
  if (!hold) return;
  const auto split = hold->find('=');
  if (split == std::string::npos || output.string().find(hold->substr(0, split)) == std::string::npos) return;
  const fs::path release = hold->substr(split + 1);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  while (!fs::exists(release) && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (auto log = base::env::non_blank("QUORVANE_REMOTION_STANDIN_LOG")) {
    std::ofstream(*log, std::ios::app) << json(args).dump() << "\n";
  }
  CommandLine line;
  if (auto status = base::parse_command_line(line.app, {argv, argv + argc})) return *status;
  char scratch_template[] = "/tmp/standin-remotion-XXXXXX";
  try {
    const Request req = check_request(line);
    if (auto fail = base::env::non_blank("QUORVANE_REMOTION_STANDIN_FAIL")) {
      std::ofstream(req.output, std::ios::binary) << "partial";
      std::cerr << "remotion stand-in: told to fail with exit code " << *fail << "\n";
      return std::atoi(fail->c_str());
    }
    wait_while_held(req.output);
    if (!::mkdtemp(scratch_template)) throw Refusal("cannot make a scratch folder");
    render(req, scratch_template);
    fs::remove_all(scratch_template);
    return 0;
  } catch (const std::exception& error) {
    std::error_code ec;
    if (std::string(scratch_template).find("XXXXXX") == std::string::npos) fs::remove_all(scratch_template, ec);
    std::string line = error.what();
    std::replace(line.begin(), line.end(), '\n', ' ');
    std::cerr << line << "\n";
    return 1;
  }
}
