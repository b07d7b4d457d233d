#pragma once
// The campaign folder's Markdown, read into plain records: the storyboard
// (front matter and panels), the locked narration script and the brief's
// Music section. The parsers are lenient: no text makes them fail (but YAML
// aliases, StoryboardRefused); every surprise becomes a ParseWarning so a dry
// run shows an author every problem at once. Which problems are fatal is the
// compile's decision, not theirs.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/errors.h"

namespace jobs::campaign {

using ojson = nlohmann::ordered_json;

// Storyboard text refused outright instead of warned about: YAML aliases in
// the front matter or an inline bullet value, since a few hundred bytes of
// nested aliases expand to gigabytes. The message names the file's line.
Q_ERROR(StoryboardRefused, base::Error);

// One problem found while reading. Its text form is the place ("panel N" or
// "storyboard"), " (line L)" when a line is known, then ": " and the message.
struct ParseWarning {
  std::string message;
  std::optional<int> line;
  std::optional<int> panel;
  std::string text() const;
  bool operator==(const ParseWarning&) const = default;
};

// One key moment of the video, as written under its heading. Scalar bullet
// values stay text; lists and mappings come from inline YAML.
struct Panel {
  int index = 0;
  std::optional<int> number;
  std::optional<std::string> title;
  std::optional<std::string> status = "outline";
  std::optional<std::string> scene;
  std::optional<std::string> voiceover;
  std::optional<std::string> voiceover_source;
  std::string narrative;
  std::optional<std::string> timing;
  std::optional<std::string> duration;
  std::optional<double> duration_seconds;
  std::optional<double> start;
  std::optional<std::string> start_reference;
  std::optional<std::string> track;
  std::optional<std::string> transition_in;
  std::optional<std::string> shot_type, camera_angle, lighting, on_screen, sfx, music;
  ojson tag_words = ojson::array();
  std::optional<std::string> renderer;
  std::optional<std::string> block;
  std::optional<int> script_line;
  std::optional<std::string> composition_id;
  std::optional<std::string> generate;
  std::optional<std::string> brief;
  std::optional<std::string> reasoning_effort;
  ojson capture_steps = ojson::array();
  ojson avatar = ojson::object();
  ojson effects = ojson::array();
  std::optional<std::string> character;
  ojson extra = ojson::object();

  // The avatar's "mode" as text when the avatar names a non-empty one, else
  // "hidden": a panel shows no presenter unless it asks for one.
  std::string avatar_mode() const;
};

struct StoryboardManifest {
  ojson globals = ojson::object();
  std::vector<Panel> panels;
  std::vector<ParseWarning> warnings;
  std::string raw;

  // Sum of the panels' duration_seconds (missing ones count 0).
  double total_duration() const;
  // The front matter's "duration" by the seconds rule; nullopt when absent or
  // unreadable.
  std::optional<double> expected_duration() const;
};

struct ScriptLine {
  int index = 0;
  std::optional<int> number;
  std::optional<std::string> label;
  std::optional<int> panel;
  std::optional<std::string> delivery;
  std::optional<std::string> time;
  std::string text;
};

struct ScriptManifest {
  std::optional<std::string> voice, voice_settings, voice_direction;
  std::vector<ScriptLine> lines;
  std::vector<ParseWarning> warnings;
  std::string raw;
};

struct MusicBrief {
  std::optional<std::string> mood, genre;
  std::optional<long long> bpm;
  std::optional<std::string> key, energy_arc, reference_track;
  std::vector<ParseWarning> warnings;
  bool has_content() const;
};

inline const std::vector<std::string> VALID_RENDERERS = {"remotion", "media_card", "hyperframes", "talking_head",
                                                         "demo-capture"};
inline const std::vector<std::string> VALID_STATUSES = {"outline", "built", "bound"};
inline const std::vector<std::string> VALID_GENERATE_MODES = {"fine-tune", "copy", "yolo", "brainstorm"};
inline const std::vector<std::string> VALID_REASONING_EFFORTS = {"low", "medium", "high", "max"};
inline const std::vector<std::string> VALID_AVATAR_MODES = {"hidden", "card", "keyed"};

// Front matter, panels, then validation. Fails only with StoryboardRefused;
// text that is not UTF-8 is read with its bad bytes replaced.
StoryboardManifest parse_storyboard(std::string_view text);

// The spoken lines of SCRIPT.md. Lines are scanned with the cached text
// policy's "warn" rules (`rules` when given, else the engine's cache). Fails
// only with the cache's error when it cannot be read.
ScriptManifest parse_script(std::string_view text);
ScriptManifest parse_script(std::string_view text, const nlohmann::json* rules);

// The Music section of BRIEF.md. Never fails.
MusicBrief parse_brief_music(std::string_view text);

// How warnings quote a text: between single quotes, or double quotes when it
// holds a single quote and no double quote; backslashes, the enclosing quote
// and non-printable characters escaped ("\n", "\t", "\xNN", "\uNNNN").
std::string quoted_form(std::string_view text);
// At most the first 120 bytes of an input value (whole characters), "…"
// marking a cut: what a warning may echo of what the author wrote.
std::string input_excerpt(std::string text);
// A value as warnings quote it: a text's quoted form, null as None, anything
// else as its compact JSON text; an excerpt of a long value.
std::string quoted_value(const ojson& value);

// `text` cut at every line break the campaign files may hold: LF, CR LF, CR,
// VT, FF, U+001C..U+001E, NEL, U+2028 and U+2029. No trailing empty line.
std::vector<std::string> split_lines(std::string_view text);

// `text` without surrounding Unicode white space.
std::string strip(std::string_view text);

// The seconds rule: a number text, a clock ("1:05", "1:02:03") or a number
// with "s", "sec", "secs", "seconds" or "ms"; nullopt otherwise (signs and
// other units are not read).
std::optional<double> parse_seconds(const ojson& value);
// The span rule: "start – end" (en or em dash, hyphen or "to"), end after
// start; end minus start, else nullopt.
std::optional<double> parse_timing_span(std::string_view text);

// {x:.Nf}: the number with `digits` decimals, ties to even on the exact value.
std::string fixed(double x, int digits);

// The loaded YAML document as JSON with every scalar kept as text and null
// for YAML nulls. Throws std::runtime_error with the reader's message, and
// StoryboardRefused naming the line (counted from `first_line`, the file's
// line of the text's first line) for a text that uses an alias.
ojson load_yaml(const std::string& text, int first_line = 1);

}  // namespace jobs::campaign
