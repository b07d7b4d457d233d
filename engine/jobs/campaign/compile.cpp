/*
 * Compiles storyboard, script and brief text into one result holding scenes, clips, voice lines,
 * generation requests, warnings and errors. Panels are first laid end to end, then script lines
 * are bound to the starts found there, and the narration fit then adjusts starts, durations and
 * speeds in place. The fatal checks look at a copy of the clips taken before that fit. Problems in
 * the storyboard become warnings or errors in the result, while an unreadable text policy cache
 * throws. The block catalogue and the block schemas are cached for the whole process, the policy
 * and voice timings for one compile.
 */
#include "jobs/campaign/compile.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <list>
#include <mutex>
#include <unordered_map>

#include "base/files.h"
#include "base/json_text.h"
#include "base/numbers.h"
#include "base/regex.h"
#include "base/text.h"
#include "marketing/hyperframes/blocks_folder.h"
#include "marketing/hyperframes/variable_schema.h"
#include "server/connections/peer_transport.h"
#include "server/connections/voice_timing.h"
#include "jobs/campaign/compile_testing.h"
#include "server/text_policy_cache.h"
#include "server/timing/narration_fit.h"
#include "server/timing/narration_repairs.h"
#include "server/models/allowed_values.h"

namespace jobs::campaign {

namespace fs = std::filesystem;
namespace hf = marketing::hyperframes;
namespace tm = server::timing;
using json = nlohmann::json;

namespace {

// Counts folder listings and block page reads, so that a caller of _catalogue_reads can tell
// whether the caches were used. It is atomic because reads may happen on several threads.
std::atomic<int> catalogue_reads{0};

// The order is a preference: the first id in the list that the block declares receives the panel's
// on-screen text. The next list does the same for the scene text.
const std::vector<std::string> ON_SCREEN_VARIABLES = {"title", "stat", "headline", "text", "heading", "productName"};
const std::vector<std::string> SCENE_VARIABLES = {"caption", "subtitle", "description", "tagline", "body"};
// Used when the avatar gives no size, an unreadable one or zero.
constexpr double DEFAULT_PIP_SIZE = 0.22;
constexpr size_t SCHEMA_CACHE_SIZE = 64;

bool contains(const std::vector<std::string>& set, const std::string& value) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

std::string join(const std::vector<std::string>& parts, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? sep : "") + parts[i];
  return out;
}

// The timing functions take plain JSON; records keep the Part's key order.
json plain(const ojson& value) { return json(value); }

// A value read as text the way the compile reads front-matter and extra
// values: texts as they are, anything else as its JSON text.
std::string value_text(const ojson& value) {
  return value.is_string() ? value.get<std::string>() : base::dumps(plain(value));
}

// Accepts JSON numbers and numeric text, so 1.5 and " 1.5 " read alike. Text that does not parse
// or gives an infinity or NaN is nullopt, as is any other JSON type.
std::optional<double> number_of(const ojson& value) {
  if (value.is_number()) return value.get<double>();
  if (!value.is_string()) return std::nullopt;
  auto n = base::parse_real(base::trim(value.get<std::string>()));
  if (n && !std::isfinite(*n)) return std::nullopt;
  return n;
}

// ---- block catalogue ------------------------------------------------------

// The ".html" stems of the catalogue folder, read once per process; nullopt
// when the folder cannot be read.
const std::optional<std::set<std::string>>& catalogue() {
  // The static initialiser runs once, even with several threads calling. A folder that could not
  // be opened is remembered as nullopt for the life of the process, and blocks added later are not
  // seen either.
  static const std::optional<std::set<std::string>> names = []() -> std::optional<std::set<std::string>> {
    ++catalogue_reads;
    std::error_code ec;
    fs::directory_iterator it(hf::BLOCKS_DIR() / "compositions", ec);
    if (ec) return std::nullopt;
    std::set<std::string> out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return std::nullopt;
      const auto& path = it->path();
      if (path.extension() == ".html") out.insert(path.stem().string());
    }
    return out;
  }();
  return names;
}

// An unreadable catalogue answers false here, so use this for extra hints and not as proof that a
// block is missing.
bool in_catalogue(const std::string& name) {
  const auto& names = catalogue();
  return names && names->count(name);
}

std::set<std::string> read_block_schema(const std::string& block_name) {
  // Only a bare file name reaches the catalogue folder: "../x" names no block.
  auto path = base::safe_join(hf::BLOCKS_DIR() / "compositions", hf::render_block_filename(block_name));
  if (!path) return {};
  // Counted before the read, so an attempt on a page that cannot be read counts as well.
  ++catalogue_reads;
  auto page = base::read_text(*path);
  if (!page) return {};
  std::set<std::string> ids;
  try {
    for (const auto& spec : hf::parse_variable_schema_from_html(*page)) ids.insert(spec.id);
  } catch (const std::exception&) {
    // A page whose schema does not parse is treated like one that declares nothing, so its panels
    // fall back to the plain title and caption variables.
    return {};
  }
  return ids;
}

// ---- small rules ---------------------------------------------------------

std::string voice_rule(const std::string& value) {
  if (value.empty()) return value;
  // Keeps everything up to the end of the first bracketed group and drops the rest: "Narrator
  // (warm) take 2" gives "Narrator (warm)". Without a closing bracket the whole trimmed text is
  // kept.
  auto open = value.find('(');
  if (open != std::string::npos) {
    auto close = value.find(')', open);
    if (close != std::string::npos) return strip(value.substr(0, close + 1));
  }
  return strip(value);
}

// Lower-cases ASCII letters and turns each run of other characters into one dash, with none at
// either end: " Hello, World! " gives "hello-world". Bytes outside ASCII count as separators, so a
// title written wholly in another script becomes "panel".
std::string slug(const std::optional<std::string>& title) {
  if (!title) return "panel";
  std::string out;
  bool dash = false;
  for (char c : base::ascii_lower(*title)) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      // The dash is written only when another letter or digit follows, and not while the output is
      // empty; that is what keeps the ends free of dashes.
      if (dash && !out.empty()) out += '-';
      dash = false;
      out += c;
    } else {
      dash = true;
    }
  }
  return out.empty() ? "panel" : out;
}

// The id that ties a panel's scene, clips, voice line and saved composition together. Panel 3
// titled "Hello World" gives "p03-hello-world"; without a number, the position plus one is used.
// Two panels with the same number and the same slug collide, which fatal_checks reports.
std::string scene_id_of(const Panel& p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "p%02d-", p.number.value_or(p.index + 1));
  return buf + slug(p.title);
}

const base::Regex& leakage_re() {
  // Built on first use and then shared, as the pattern is the same for each line of narration.
  static const base::Regex re = [] {
    base::RegexFlags flags;
    flags.caseless = true;
    flags.ucp = true;
    return base::Regex(
        R"(\.md\b|\bidea #\d+|\bthis session\b|\bsession's search\b|\bgrill-me\b|\bidea backlog\b|)"
        R"(\bCorrected \d{4}-\d{2}-\d{2}\b|\bLine \d+\b|\bBRIEF\.md\b|\bGAPS\.md\b|\bPATTERN\.md\b)",
        flags);
  }();
  return re;
}

// The compile's inputs read once per call: the text policy and the voice
// timing of each voice.
struct Sources {
  // Owns the policy that the rules pointer refers to, so the pointer is valid only while this
  // object lives. The mutex member makes the struct impossible to copy, which keeps a copy from
  // pointing into another object. With no cached policy the pointer is null.
  std::optional<json> rules_holder;
  const json* rules = nullptr;
  std::unordered_map<std::string, tm::VoiceTiming> timings;
  std::mutex timings_mutex;

  // An unreadable cache fails the compile: the project it commits would
  // carry narration the policy never saw.
  Sources() : rules_holder(server::load_cached_text_policy()) { rules = rules_holder ? &*rules_holder : nullptr; }

  tm::VoiceTiming timing(const std::optional<std::string>& voice) {
    // The lock is held during the timing call as well, so two threads wanting the same voice do
    // not both ask for it.
    std::lock_guard lock(timings_mutex);
    // The "v:" prefix keeps a voice literally named "-" apart from having no voice at all.
    const std::string key = voice ? "v:" + *voice : "-";
    auto it = timings.find(key);
    if (it != timings.end()) return it->second;
    return timings[key] = server::connections::calibrated_timing(voice);
  }
};

// Returns the text after the policy's "speech" rules. With a result given, it also records which
// rules changed the text and whether it looks like an editorial note; with nullptr it does the
// same rewriting without warnings. Panel and line only label those warnings.
std::string narration_policy(const std::string& text, const json* rules, CompileResult* result,
                             std::optional<int> panel, std::optional<int> line) {
  tm::TextPolicyResult applied{text, {}};
  try {
    applied = tm::apply_text_policy(text, "speech", rules);
  } catch (const std::exception&) {
    applied = {text, {}};  // a rule that cannot run leaves the narration as written
  }
  if (!result) return applied.text;
  if (!applied.fixes.empty()) {
    // The set sorts the rule ids and drops repeats: three fixes from rules "a" and "b" are
    // reported as 3 fixes (a, b).
    std::set<std::string> ids;
    for (const auto& fix : applied.fixes) ids.insert(fix.rule_id);
    result->warnings.push_back({"TTS text policy applied " + std::to_string(applied.fixes.size()) +
                                    " fix(es) to narration (" +
                                    join(std::vector<std::string>(ids.begin(), ids.end()), ", ") + ")",
                                line, panel});
  }
  // Checks the text after the fixes, which is what would be spoken. The UTF-8 test comes first
  // because search_valid is meant for text already known to be valid. A match only warns and
  // leaves the text as it is.
  if (base::is_valid_utf8(applied.text) && leakage_re().search_valid(applied.text))
    result->warnings.push_back(
        {"Narration text looks like it may contain authoring/editorial commentary rather than a spoken line -- "
         "review before rendering (e.g. a reference to a .md file, a script line number, or a note about a prior "
         "edit).",
         line, panel});
  return applied.text;
}

// Front-matter cleaning: trimmed text; empty or an unfilled "<placeholder>"
// is none; otherwise the speech block rules, silently.
std::optional<std::string> cleaned(const ojson& globals, const char* key, const json* rules) {
  auto it = globals.find(key);
  if (it == globals.end() || it->is_null()) return std::nullopt;
  // Values that are not text are read as their JSON text, so a number in the front matter still
  // gives a usable string.
  std::string text = strip(value_text(*it));
  if (text.empty() || (text.front() == '<' && text.back() == '>')) return std::nullopt;
  return narration_policy(text, rules, nullptr, std::nullopt, std::nullopt);
}

// The defaults stay in place for a part that is missing or unreadable, so a demo scene still gets
// a full viewport.
struct Viewport {
  int width = 1920, height = 1080;
  bool readable = true;
};

// Reads width and height separately. "1080" gives 1080 by 1080, the height being the default, and
// still counts as readable; "1080xtall" gives the same size but clears readable, which makes the
// caller warn.
Viewport viewport_of(const std::string& format) {
  Viewport v;
  auto x = format.find('x');
  std::string w = x == std::string::npos ? format : format.substr(0, x);
  std::string h = x == std::string::npos ? "" : format.substr(x + 1);
  auto read = [&](const std::string& part, int& out) {
    std::string t = base::trim(part);
    if (t.empty()) return;
    // The six digit limit keeps stoi within int.
    if (!base::is_digits(t) || t.size() > 6) {
      v.readable = false;
      return;
    }
    out = std::stoi(t);
  };
  read(w, v.width);
  read(h, v.height);
  return v;
}

// The offset is in seconds from the start of the panel, not of the whole timeline.
struct Effect {
  std::string name;
  double offset = 0.0;
};

std::optional<Effect> read_effect(const ojson& entry) {
  Effect e;
  if (entry.is_object()) {
    // The first of these keys with a non-null value supplies the name, and the later ones are then
    // ignored.
    for (const char* key : {"name", "block", "kind"}) {
      auto it = entry.find(key);
      if (it != entry.end() && !it->is_null()) {
        e.name = value_text(*it);
        break;
      }
    }
    for (const char* key : {"at", "offset"}) {
      auto it = entry.find(key);
      if (it != entry.end() && !it->is_null()) {
        // A time that cannot be read counts as 0, and "offset" is not tried once "at" is present.
        e.offset = number_of(*it).value_or(0.0);
        break;
      }
    }
  } else if (entry.is_string()) {
    static const base::Regex offset_re(R"(^\s*(\d+(?:\.\d+)?)\s*s?\s*$)");
    const std::string text = entry.get<std::string>();
    auto at = text.find('@');
    // Without an "@" the position is npos, and substr then returns the whole text as the name.
    e.name = text.substr(0, at);
    if (at != std::string::npos) {
      std::string after = text.substr(at + 1);
      // Only a plain number with an optional "s" is taken as the time. Something like "zoom@-1"
      // does not match, so the effect starts with the panel.
      if (base::is_valid_utf8(after))
        if (auto m = offset_re.search_valid(after))
          e.offset = base::parse_real(after.substr(m->groups[1]->first, m->groups[1]->second - m->groups[1]->first))
                         .value_or(0.0);
    }
  } else {
    return std::nullopt;
  }
  e.name = strip(e.name);
  if (e.name.empty()) return std::nullopt;
  return e;
}

// Chooses which variables of the block receive the panel's two texts. With no block or no known
// schema they go to "title" and "caption". Otherwise only declared ids are filled, and a text for
// which the block declares none of the listed ids is left out.
ojson block_variables(const Panel& p) {
  ojson vars = ojson::object();
  std::set<std::string> declared = p.block ? _resolve_block_variable_schema(*p.block) : std::set<std::string>{};
  if (declared.empty()) {
    if (p.on_screen) vars["title"] = *p.on_screen;
    if (p.scene) vars["caption"] = *p.scene;
    return vars;
  }
  auto place = [&](const std::optional<std::string>& value, const std::vector<std::string>& ids) {
    if (!value) return;
    // Stops at the first declared id, so a block declaring both "title" and "headline" gets the
    // on-screen text in "title" only.
    for (const auto& id : ids)
      if (declared.count(id)) {
        vars[id] = *value;
        return;
      }
  };
  place(p.on_screen, ON_SCREEN_VARIABLES);
  place(p.scene, SCENE_VARIABLES);
  return vars;
}

// Writes null for an absent value instead of leaving the key out, so records of one kind have the
// same keys.
ojson opt(const std::optional<std::string>& v) { return v ? ojson(*v) : ojson(nullptr); }
ojson opt(const std::optional<int>& v) { return v ? ojson(*v) : ojson(nullptr); }

// Holds the state of one compile and writes straight into the result it was given. Call timeline
// first: it fills the starts that bind_script reads by panel position.
class Compiler {
 public:
  Compiler(CompileResult& r, Sources& s) : r_(r), s_(s) {}

  void timeline(const std::vector<Panel>& panels) {
    double start = 0.0;
    for (const auto& p : panels) {
      // A start is recorded even for a panel that is not placed, so that starts_[i] always belongs
      // to panels[i]. Durations of 4, none and 3 seconds give the starts 0, 4 and 4.
      starts_.push_back(start);
      if (!p.duration_seconds || *p.duration_seconds <= 0) continue;
      place(p, start);
      ++r_.placed_panels;
      start += *p.duration_seconds;
    }
  }

  // Gives each panel the script line it names with script_line, or else the line with its own
  // number. Each match adds a voice line, and a voiceover clip when the panel has a place on the
  // timeline. Lines that no panel used are reported together at the end.
  void bind_script(const std::vector<Panel>& panels, const ScriptManifest& script) {
    std::map<int, const ScriptLine*> by_key;
    // The map points into the manifest, which must outlive this call. A line without a number is
    // keyed by its position plus one, and a later line with the same key replaces the earlier one.
    for (const auto& line : script.lines) by_key[line.number.value_or(line.index + 1)] = &line;
    std::set<int> bound;
    for (size_t i = 0; i < panels.size(); ++i) {
      const Panel& p = panels[i];
      const int key = p.number.value_or(p.index + 1);
      const int wanted = p.script_line.value_or(key);
      auto it = by_key.find(wanted);
      // A panel without a matching line stays silent. It earns a warning only if it carried a
      // voiceover guide, since that guide is not turned into a clip here.
      if (it == by_key.end()) {
        if (p.voiceover)
          r_.warnings.push_back({"panel has a voiceover guide but SCRIPT.md has no line " + std::to_string(wanted) +
                                     " — the guide is not synthesized",
                                 {}, p.number});
        continue;
      }
      // Sharing a line only warns: both panels still get the voice line and their own clip.
      if (!bound.insert(wanted).second)
        r_.warnings.push_back({"script line " + std::to_string(wanted) + " is bound to more than one panel", {}, {}});
      // The script's voice takes precedence over the storyboard's, which is used when the script
      // names none or a blank one.
      std::optional<std::string> voice = script.voice ? std::optional(voice_rule(*script.voice)) : std::nullopt;
      if (!voice || voice->empty()) voice = r_.voice;
      const std::string text = narration_policy(it->second->text, s_.rules, &r_, p.number, wanted);
      const std::string sid = scene_id_of(p);
      r_.voice_lines.push_back(ojson{{"scene_id", sid},
                                     {"panel", key},
                                     {"line", wanted},
                                     {"text", text},
                                     {"voice", opt(voice)},
                                     {"delivery", opt(it->second->delivery)}});
      // The voice line is already recorded at this point; without a positive duration there is
      // just no stretch of the timeline for a clip.
      if (!p.duration_seconds || *p.duration_seconds <= 0) continue;
      // The clip spans its panel exactly for now, and fit_narration may change its start, duration
      // and speed later. On the "audio" track it is not compared with the default visual tracks in
      // the overlap check.
      ojson clip{{"id", sid + "-voiceover"}, {"kind", "voiceover"}, {"text", text},   {"voice", opt(voice)},
                 {"start", starts_[i]},      {"duration", *p.duration_seconds},      {"z_index", 0},
                 {"track", "audio"}};
      if (p.character) clip["avatar_profile"] = *p.character;
      r_.effects_tracks.push_back(std::move(clip));
    }
    std::vector<std::string> unused;
    // The map is ordered by key, so the unused lines are listed in ascending order.
    for (const auto& [key, line] : by_key)
      if (!bound.count(key)) unused.push_back(std::to_string(key));
    if (!unused.empty())
      r_.warnings.push_back({"SCRIPT.md lines " + join(unused, ", ") +
                                 " are not used by this storyboard (expected for a short cut; set `script_line:` on a "
                                 "panel to bind one)",
                             {}, {}});
  }

  // Panel start on the end-to-end layout, by scene id (for the total).
  std::map<std::string, double> scene_starts;

 private:
  // Turns one panel into a scene, then the visual clip, the presenter clip and the effects that it
  // asks for. The caller has already made sure that the duration is present and positive, and it
  // is read here without a further check.
  void place(const Panel& p, double start) {
    const std::string sid = scene_id_of(p);
    const double seconds = *p.duration_seconds;
    const std::string renderer = p.renderer.value_or("hyperframes");
    // Only talking-head scenes and presenter clips speak the panel's guide.
    auto voice_text = [&] { return narration_policy(p.voiceover.value_or(""), s_.rules, nullptr, {}, {}); };
    scene_starts[sid] = start;

    // Every panel starts as a "blank" scene, and the renderers below replace the type when the
    // scene itself carries the picture. The scene holds no start at this point, which is why
    // scene_starts keeps it separately.
    ojson scene{{"type", "blank"}, {"id", sid}, {"duration", seconds}};
    if (p.transition_in) scene["transition_in"] = *p.transition_in;
    if (p.track) scene["track"] = *p.track;
    // Treats a null value like a missing key and returns a pointer into the panel's own data, so
    // nothing is copied.
    auto extra = [&](const char* key) -> const ojson* {
      auto it = p.extra.find(key);
      return it == p.extra.end() || it->is_null() ? nullptr : &*it;
    };
    if (renderer == "demo-capture") {
      scene["type"] = "demo";
      scene["caption"] = p.on_screen.value_or("");
      scene["capture_mode"] = "video";
      if (auto* env = extra("capture_env")) scene["base_url_env"] = value_text(*env);
      const ojson* capture = extra("capture");
      const ojson* auth = extra("auth");
      // The capture document keeps null for a missing address or login, and marks itself a stub
      // when there are no steps. commit_blockers later reads that mark.
      ojson document{{"scene_id", sid},
                     {"base_url", capture ? ojson(value_text(*capture)) : ojson(nullptr)},
                     {"auth", auth && auth->is_object() ? *auth : ojson(nullptr)},
                     {"steps", p.capture_steps},
                     {"stub", p.capture_steps.empty()}};
      if (p.capture_steps.empty())
        r_.warnings.push_back({"capture stub written for scene " + sid + " — fill in its steps before rendering", {},
                               p.number});
      Viewport v = viewport_of(r_.output_resolution);
      // The resolution is the same for all panels, so the flag limits this warning to one per
      // compile.
      if (!v.readable && !format_warned_) {
        format_warned_ = true;
        r_.warnings.push_back({"could not read format " + quoted_form(r_.output_resolution) +
                                   " — expected WIDTHxHEIGHT",
                               {}, {}});
      }
      ojson choreography{{"viewport", {{"width", v.width}, {"height", v.height}}}, {"steps", p.capture_steps}};
      // Unlike the capture document, the choreography leaves out a key that has no value.
      if (!document["base_url"].is_null()) choreography["base_url"] = document["base_url"];
      if (!document["auth"].is_null()) choreography["auth"] = document["auth"];
      scene["choreography"] = std::move(choreography);
      r_.capture_documents.push_back(std::move(document));
    } else if (renderer == "talking_head") {
      scene["type"] = "talking_head";
      scene["text"] = voice_text();
    } else if (renderer == "media_card") {
      scene["type"] = "media_card";
      const ojson* src = extra("src");
      scene["path"] = src ? value_text(*src) : "";
      // Only a warning at compile time; commit_blockers names the same scene again as a reason not
      // to commit.
      if (scene["path"].get<std::string>().empty())
        r_.warnings.push_back({"media_card stub written for scene " + sid +
                                   " — no src; fill in the prepared footage before rendering",
                               {}, p.number});
    }
    r_.scenes.push_back(std::move(scene));

    const std::string track = p.track.value_or("");
    // A track set on the panel replaces the default of each clip made from it; otherwise the
    // visual goes on "0", the presenter on "1" and the effects on "2".
    auto track_or = [&](const char* fallback) { return track.empty() ? std::string(fallback) : track; };
    if (renderer == "hyperframes" || renderer == "remotion") {
      const bool hyperframes = renderer == "hyperframes";
      // A composition_id wins over a block. The block name is then not checked against the known
      // ones, because it is not what the clip will show.
      std::optional<std::string> composition = p.composition_id ? p.composition_id : p.block;
      if (!p.composition_id && p.block) check_known(renderer, *p.block, p.number);
      // A remotion panel gets variables only when its composition is still to be generated; a
      // HyperFrames panel gets them in either case.
      ojson variables = (hyperframes || (!composition && p.generate)) ? block_variables(p) : ojson::object();
      r_.effects_tracks.push_back(ojson{{"id", sid + "-visual"},
                                        {"kind", hyperframes ? "hyperframes" : "composition"},
                                        {"scene_id", sid},
                                        {"source_panel", opt(p.number)},
                                        {"lane", "visual"},
                                        {"composition", opt(composition)},
                                        {"start", start},
                                        {"duration", seconds},
                                        {"z_index", 0},
                                        {"track", track_or("0")}});
      if (!composition && p.generate) {
        // The first available text serves as the brief: the panel's brief, then a non-empty
        // narrative, then the scene text. A brief that is present but empty still wins over the
        // narrative.
        std::string brief = p.brief ? *p.brief : !p.narrative.empty() ? p.narrative : p.scene.value_or("");
        r_.generation_requests.push_back(ojson{{"scene_id", sid},
                                               {"panel", opt(p.number)},
                                               {"mode", *p.generate},
                                               {"brief", brief},
                                               {"reasoning_effort", opt(p.reasoning_effort)},
                                               {"renderer", renderer},
                                               {"variables", variables},
                                               {"output_resolution", r_.output_resolution},
                                               {"tag_words", p.tag_words}});
      } else if (!composition) {
        r_.warnings.push_back({renderer +
                                   " panel has no block or composition_id and does not ask for one to be generated — "
                                   "the clip will render nothing until one is set",
                               {}, p.number});
      }
      // The commit looks this record up by scene id to learn the block and variables of the
      // composition it saves.
      if (hyperframes)
        r_.hyperframes_scenes.push_back(ojson{{"id", sid},
                                              {"block_name", opt(p.block)},
                                              {"variables", variables},
                                              {"start", start},
                                              {"duration", seconds},
                                              {"track", track_or("0")}});
    }

    const std::string mode = p.avatar_mode();
    // Other avatar modes add no presenter clip. The z_index of 10 puts the presenter above the
    // effects at 5 and the visual at 0.
    if (mode == "card" || mode == "keyed") {
      ojson clip{{"id", sid + "-pip"},
                 {"kind", "talking_head_pip"},
                 {"text", voice_text()},
                 {"start", start},
                 {"duration", seconds},
                 {"z_index", 10},
                 {"pip_size", pip_size(p)},
                 {"track", track_or("1")},
                 {"avatar_mode", mode}};
      auto background = p.avatar.find("background");
      if (background != p.avatar.end() && !background->is_null()) clip["pip_background"] = value_text(*background);
      if (p.character) clip["avatar_profile"] = *p.character;
      r_.effects_tracks.push_back(std::move(clip));
    }

    // The index counts unreadable entries too, so "-fx2" is the third entry as written even when
    // the second one was skipped.
    for (size_t i = 0; i < p.effects.size(); ++i) {
      auto effect = read_effect(p.effects[i]);
      if (!effect) {
        r_.warnings.push_back({"could not read effect entry " + quoted_value(p.effects[i]), {}, p.number});
        continue;
      }
      // A name containing "lower" in any letter case becomes a lower third showing the panel's
      // on-screen text. For any other effect the name is used as the composition.
      const bool lower = base::ascii_lower(effect->name).find("lower") != std::string::npos;
      ojson clip{{"id", sid + "-fx" + std::to_string(i)},
                 {"kind", lower ? "lower_third" : "composition"},
                 {"start", start + effect->offset},
                 {"duration", std::max(seconds - effect->offset, 0.5)},
                 {"z_index", 5},
                 {"track", track_or("2")}};
      if (lower)
        clip["lower_third_title"] = p.on_screen.value_or("");
      else
        clip["composition"] = effect->name;
      r_.effects_tracks.push_back(std::move(clip));
    }
  }

  double pip_size(const Panel& p) {
    auto it = p.avatar.find("size");
    if (it == p.avatar.end() || it->is_null()) return DEFAULT_PIP_SIZE;
    auto size = number_of(*it);
    // Text that is no number warns and falls back to the default, whereas a plain zero falls back
    // without a warning.
    if (!size) {
      r_.warnings.push_back({"could not read avatar size " + quoted_value(*it), {}, p.number});
      return DEFAULT_PIP_SIZE;
    }
    return *size == 0.0 ? DEFAULT_PIP_SIZE : *size;
  }

  // Only warns, so an unknown name does not stop the compile. The message adds a hint when the
  // name belongs to the other renderer.
  void check_known(const std::string& renderer, const std::string& block, std::optional<int> panel) {
    if (renderer == "remotion") {
      if (!contains(REMOTION_COMPOSITIONS, block))
        r_.warnings.push_back({"remotion panel names block " + quoted_form(block) +
                                   ", which is not a known Remotion composition" +
                                   (in_catalogue(block) ? " — that's a HyperFrames block" : ""),
                               {}, panel});
      return;
    }
    const auto& names = catalogue();
    // Silent when the catalogue could not be read, as each block would otherwise be reported as
    // unknown.
    if (names && !names->count(block))
      r_.warnings.push_back({"hyperframes panel names block " + quoted_form(block) + ", which is not in the block catalog" +
                                 (contains(REMOTION_COMPOSITIONS, block) ? " — that's a Remotion composition" : ""),
                             {}, panel});
  }

 public:
  // One entry per panel, in the order given to timeline; bind_script relies on receiving the same
  // list.
  std::vector<double> starts_;

 private:
  CompileResult& r_;
  Sources& s_;
  bool format_warned_ = false;
};

// Applies the fit's changes to the records they name (a clip wins over a
// scene of the same id).
void apply_changes(const std::vector<tm::CellChange>& changes, std::map<std::string, ojson*>& by_id) {
  for (const auto& change : changes) {
    // A change for an id that is not in the map is skipped.
    auto it = by_id.find(change.clip_id);
    if (it == by_id.end()) continue;
    ojson& record = *it->second;
    record["start"] = change.proposed_start;
    record["duration"] = change.proposed_duration;
    record["duration_source"] = "estimated";
    if (change.tail_hold_seconds > 0) record["tail_hold_seconds"] = change.tail_hold_seconds;
  }
}

// Fits the clips to their narration in up to two rounds. The first fit uses the starting speeds;
// if speed changes are then proposed, they are written to the clips and the fit runs again. What
// still does not fit becomes a rewrite request, and the narration text itself is left as it is.
void fit_narration(CompileResult& r, Sources& s) {
  for (auto& clip : r.effects_tracks) {
    const std::string kind = clip.value("kind", "");
    // The starting speed is derived from the project name and the clip id, and a clip that already
    // has a speed keeps it. This comes before the first fit so that the cells are built from clips
    // with a speed.
    if (server::models::is_speech_kind(kind) && !clip.contains("speed"))
      clip["speed"] = tm::seeded_voice_speed(r.project_name, clip["id"].get<std::string>());
  }
  tm::FitOptions options;
  // Goes through the cache of this compile, so the repeated fits below do not ask for the same
  // voice's timing again.
  options.timing_for_voice = [&s](const std::optional<std::string>& voice) -> std::optional<tm::VoiceTiming> {
    return s.timing(voice);
  };
  // Holds pointers into the scenes and clips of the result. Nothing may be added to or removed
  // from either list while this map is in use, or the pointers become invalid. Scenes go in first
  // so that a clip with the same id overwrites them.
  std::map<std::string, ojson*> by_id;
  for (auto& scene : r.scenes)
    if (scene.contains("id")) by_id[value_text(scene["id"])] = &scene;
  for (auto& clip : r.effects_tracks)
    if (clip.contains("id")) by_id[value_text(clip["id"])] = &clip;
  // The cells are built from copies of the records, so they must be rebuilt after each change to
  // see the new starts, durations and speeds.
  auto cells = [&] { return tm::build_cells(plain(r.scenes), plain(r.effects_tracks)); };

  apply_changes(tm::fit_cells(cells(), options), by_id);
  auto current = cells();
  auto speeds = tm::find_speed_fixes(current, options);
  // Without speed changes the first fit stands. Otherwise the cells are refreshed after the second
  // fit, so that the rewrite requests below are measured against the final timing.
  if (!speeds.empty()) {
    for (const auto& fix : speeds)
      if (auto it = by_id.find(fix.clip_id); it != by_id.end()) (*it->second)["speed"] = fix.proposed_speed;
    apply_changes(tm::fit_cells(cells(), options), by_id);
    current = cells();
  }
  for (const auto& debt : tm::find_rewrite_debt(current, options))
    r.narration_rewrite_requests.push_back(ojson{{"clip_id", debt.clip_id},
                                                 {"text", debt.text},
                                                 {"voice", opt(debt.voice)},
                                                 {"speed", debt.speed},
                                                 {"visual_seconds", debt.visual_seconds},
                                                 {"speech_seconds", debt.speech_seconds},
                                                 {"target_speech_seconds", debt.target_speech_seconds},
                                                 {"mode", debt.mode}});
}

// Joins the parts that are filled in, in a fixed order: the genre "lofi", 90 beats and the key "C
// minor" give "lofi, 90 bpm, in C minor". Empty texts are left out, so no stray commas appear.
std::string music_prompt(const MusicBrief& b) {
  std::vector<std::string> parts;
  auto add = [&](const std::optional<std::string>& v, const std::string& prefix = "", const std::string& suffix = "") {
    if (v && !v->empty()) parts.push_back(prefix + *v + suffix);
  };
  add(b.genre);
  add(b.mood);
  if (b.bpm) parts.push_back(std::to_string(*b.bpm) + " bpm");
  add(b.key, "in ");
  add(b.energy_arc);
  add(b.reference_track, "reference: ");
  return join(parts, ", ");
}

// A missing or non-numeric duration counts as 0. The fallback start applies only when the record
// has no start key, as with a scene that the fit did not touch.
double end_of(const ojson& record, double fallback_start) {
  auto number = [](const ojson& v) { return v.is_number() ? v.get<double>() : 0.0; };
  double start = record.contains("start") ? number(record["start"]) : fallback_start;
  double duration = record.contains("duration") ? number(record["duration"]) : 0.0;
  return start + duration;
}

// Adds the errors that make the result unfit to commit. The first two cases return at once because
// nothing is left to compare. The clips passed in are those from before the narration fit, so the
// overlaps found are those of the storyboard's own timing.
void fatal_checks(CompileResult& r, const StoryboardManifest& board, const ojson& authored) {
  if (board.panels.empty()) {
    r.errors.push_back("storyboard has no panels");
    return;
  }
  if (r.scenes.empty()) {
    r.errors.push_back("no panel produced a renderable scene (every panel lacked a duration)");
    return;
  }
  std::map<std::string, int> counts;
  for (const auto& scene : r.scenes) ++counts[value_text(scene["id"])];
  std::vector<std::string> duplicates;
  for (const auto& [id, n] : counts)
    if (n > 1) duplicates.push_back(id);
  if (!duplicates.empty()) r.errors.push_back("duplicate scene ids: " + join(duplicates, ", "));

  std::map<std::string, std::vector<const ojson*>> by_track;
  std::vector<std::string> track_order;
  for (const auto& clip : authored) {
    // A clip with a null or empty track is compared with the clips on "0".
    std::string track = clip.contains("track") && !clip["track"].is_null() ? value_text(clip["track"]) : "";
    if (track.empty()) track = "0";
    if (!by_track.count(track)) track_order.push_back(track);
    by_track[track].push_back(&clip);
  }
  auto start_of = [](const ojson* c) { return c->contains("start") && (*c)["start"].is_number() ? (*c)["start"].get<double>() : 0.0; };
  for (const auto& track : track_order) {
    auto& clips = by_track[track];
    // The stable sort keeps clips with the same start in their authored order, so the messages
    // come out the same on each run.
    std::stable_sort(clips.begin(), clips.end(), [&](auto* a, auto* b) { return start_of(a) < start_of(b); });
    // Comparing neighbours is enough to notice a conflict: if a clip reaches into a later one, it
    // also reaches into the next one, which starts no later. Not every overlapping pair gets its
    // own message, though. Clips that only touch, such as 0 to 4 and 4 to 7, pass.
    for (size_t i = 0; i + 1 < clips.size(); ++i)
      if (end_of(*clips[i], 0.0) > start_of(clips[i + 1]))
        r.errors.push_back("effects " + value_text((*clips[i])["id"]) + " and " + value_text((*clips[i + 1])["id"]) +
                           " overlap on track " + track);
  }
}

CompileResult error_only(const std::string& name, const std::string& error) {
  CompileResult r;
  r.project_name = name;
  r.errors.push_back(error);
  return r;
}

}  // namespace

// ---- public ------------------------------------------------------------------

std::string panel_scene_id(const Panel& panel) { return scene_id_of(panel); }

// Lists reasons not to commit that are not compile errors: the result can still be shown and its
// scenes filled in. Scenes are dropped from a result only when all of them are blank, so a
// media_card without footage is still there to be found.
std::vector<std::string> CompileResult::commit_blockers() const {
  std::vector<std::string> out;
  for (const auto& doc : capture_documents)
    if (doc.value("stub", false))
      out.push_back("scene " + value_text(doc["scene_id"]) + " has no capture steps — it would render black");
  for (const auto& scene : scenes)
    if (scene.value("type", "") == "media_card" && scene.value("path", "").empty())
      out.push_back("scene " + value_text(scene["id"]) + " is a media_card with no src — it would render black");
  return out;
}

// Builds the text one line at a time and leaves out the sections that have nothing to show.
std::string CompileResult::summary() const {
  std::vector<std::string> lines;
  lines.push_back(project_name + " — " + std::to_string(placed_panels) + " panels, " + fixed(total_duration, 1) +
                  "s, " + output_resolution);
  if (brand) lines.push_back("  brand: " + *brand);
  if (voice) lines.push_back("  voice: " + *voice);
  if (!render_profiles.empty()) lines.push_back("  profiles: " + join(render_profiles, ", "));
  int presenters = 0;
  for (const auto& clip : effects_tracks)
    if (clip.value("kind", "") == "talking_head_pip") ++presenters;
  // The scene count can be 0 although panels were placed, because a result whose scenes were all
  // blank has had them removed. The panel count in the first line is kept separately and does not
  // change.
  lines.push_back("  scenes " + std::to_string(scenes.size()) + " · effects " + std::to_string(effects_tracks.size()) +
                  " · presenter panels " + std::to_string(presenters) + " · voice lines " +
                  std::to_string(voice_lines.size()));
  if (!generation_requests.empty()) {
    std::vector<std::string> items;
    for (const auto& g : generation_requests)
      items.push_back(value_text(g["mode"]) + " (panel " + (g["panel"].is_null() ? "None" : value_text(g["panel"])) +
                      ")");
    lines.push_back("  to generate: " + join(items, ", "));
  }
  if (!errors.empty()) {
    lines.push_back("  ERRORS (compile refused):");
    for (const auto& e : errors) lines.push_back("    ✗ " + e);
  }
  if (!warnings.empty()) {
    lines.push_back("  warnings:");
    for (const auto& w : warnings) lines.push_back("    · " + w.text());
  }
  return join(lines, "\n");
}

// Reads the policy cache on each call, so an unreadable cache throws here as it does in a compile.
// Pass nullptr as the result to get the text without warnings.
std::string _apply_narration_text_policy(const std::string& text, CompileResult* result, std::optional<int> panel,
                                         std::optional<int> line) {
  Sources sources;
  return narration_policy(text, sources.rules, result, panel, line);
}

std::set<std::string> _resolve_block_variable_schema(const std::string& block_name) {
  if (block_name.empty()) return {};
  // Least recently used names leave first once 64 are held.
  static std::mutex mutex;
  // The list runs from the most to the least recently used name, and the index maps a name to its
  // list node. List iterators stay valid when other nodes are moved or removed, which is what lets
  // the index store them.
  static std::list<std::pair<std::string, std::set<std::string>>> order;
  static std::unordered_map<std::string, decltype(order)::iterator> index;
  {
    std::lock_guard lock(mutex);
    auto it = index.find(block_name);
    if (it != index.end()) {
      // Moves the node to the front without copying it; the iterator in the index still refers to
      // it.
      order.splice(order.begin(), order, it->second);
      return it->second->second;
    }
  }
  // The page is read without holding the lock, so a slow read does not block lookups of other
  // blocks. Two threads may therefore read the same page at once.
  std::set<std::string> ids = read_block_schema(block_name);
  std::lock_guard lock(mutex);
  // Another thread may have stored the name in the meantime. Adding it again would leave two list
  // nodes for one index entry.
  if (index.count(block_name)) return ids;
  // An empty schema is stored as well, so a page that appears or is corrected later is not seen
  // until its name has left the cache.
  order.emplace_front(block_name, ids);
  index[block_name] = order.begin();
  if (order.size() > SCHEMA_CACHE_SIZE) {
    index.erase(order.back().first);
    order.pop_back();
  }
  return ids;
}

// Runs the whole compile in a fixed order: overrides, front matter, panel layout, script,
// narration fit, music, total length, checks. Apart from what throws, the caller gets a result in
// each case and must look at its errors before committing.
CompileResult compile_campaign(const std::string& storyboard_text, const std::optional<std::string>& script_text,
                               const std::optional<std::string>& project_name,
                               const std::optional<std::string>& brief_text,
                               const std::optional<VoiceoverOverrides>& voiceover_overrides) {
  // Each voice's timing asks the avatar engine; a hung one costs one wait.
  server::connections::peer_transport::WaitOncePerPeer one_wait_per_peer;
  Sources sources;
  StoryboardManifest board = parse_storyboard(storyboard_text);
  // Must happen before the layout, which copies the voiceover text into scenes and clips.
  // Overrides are matched by panel position, not by panel number, and a voiceover whose source is
  // not "ai_generated" is left alone.
  if (voiceover_overrides)
    for (auto& p : board.panels)
      if (p.voiceover_source == "ai_generated")
        if (auto it = voiceover_overrides->find(p.index); it != voiceover_overrides->end()) p.voiceover = it->second;
  std::optional<ScriptManifest> script;
  // An empty script counts as no script, so no voiceover clips are made and no lines are reported
  // as unused.
  if (script_text && !script_text->empty()) script = parse_script(*script_text, sources.rules);

  CompileResult r;
  // The caller's name comes first, then the front matter's "message", then a fixed title. The
  // choice has to be made before the fit, which derives the starting speeds from the name.
  if (project_name && !project_name->empty())
    r.project_name = *project_name;
  else
    r.project_name = cleaned(board.globals, "message", sources.rules).value_or("Untitled campaign");
  r.storyboard_source = storyboard_text;
  r.warnings = board.warnings;
  if (script) r.warnings.insert(r.warnings.end(), script->warnings.begin(), script->warnings.end());

  r.brand = cleaned(board.globals, "brand", sources.rules);
  if (auto voice = cleaned(board.globals, "voice", sources.rules)) r.voice = voice_rule(*voice);
  r.default_avatar_profile = cleaned(board.globals, "character", sources.rules);
  // Without a usable format the result keeps its default resolution. The text is taken as written
  // here, and its parts are read only where a size is needed.
  if (auto format = cleaned(board.globals, "format", sources.rules)) r.output_resolution = *format;
  if (auto it = board.globals.find("render_profiles"); it != board.globals.end() && !it->is_null()) {
    // Accepts a list or a single value; null items in a list and an empty single value are
    // dropped.
    if (it->is_array()) {
      for (const auto& item : *it)
        if (!item.is_null()) r.render_profiles.push_back(value_text(item));
    } else if (std::string single = value_text(*it); !single.empty()) {
      r.render_profiles.push_back(single);
    }
  }
  if (!r.brand) r.warnings.push_back({"no brand node — the composition will resolve the tessarine root", {}, {}});
  if (!r.voice) r.warnings.push_back({"no voice in frontmatter", {}, {}});

  Compiler compiler(r, sources);
  // The layout has to come first, since bind_script takes the clip starts from it.
  compiler.timeline(board.panels);
  if (script) compiler.bind_script(board.panels, *script);
  // A copy and not a reference, because the next step changes starts and durations in place while
  // fatal_checks needs the authored ones.
  const ojson authored = r.effects_tracks;
  fit_narration(r, sources);

  if (!brief_text) {
    r.warnings.push_back({"no BRIEF.md provided — music will not be generated", {}, {}});
  } else {
    // A brief that is present but empty gives no music bed and no warning about a missing file;
    // only an absent one is reported.
    MusicBrief brief = brief_text->empty() ? MusicBrief{} : parse_brief_music(*brief_text);
    r.warnings.insert(r.warnings.end(), brief.warnings.begin(), brief.warnings.end());
    // The track gets its mood text from the filled-in parts of the brief, and a null end_at
    // because no end is set for it here.
    if (brief.has_content())
      r.audio_tracks.push_back(ojson{{"id", "music-bed"},
                                     {"source", "generated"},
                                     {"mood", music_prompt(brief)},
                                     {"start_at", 0.0},
                                     {"end_at", nullptr},
                                     {"volume_db", -18}});
  }

  double total = 0.0;
  for (const auto& scene : r.scenes) {
    // A scene without its own start uses the one from the layout: 3 seconds starting at 4 end at
    // 7. Without this it would count as ending at 3.
    auto it = compiler.scene_starts.find(value_text(scene["id"]));
    total = std::max(total, end_of(scene, it == compiler.scene_starts.end() ? 0.0 : it->second));
  }
  // Clips count as well, since an effect or a fitted voiceover may end after the last scene.
  for (const auto& clip : r.effects_tracks) total = std::max(total, end_of(clip, 0.0));
  r.total_duration = base::round3(total);
  // When nothing was placed or everything has zero length, the storyboard's own total is used
  // instead.
  if (r.total_duration == 0.0) r.total_duration = board.total_duration();

  // Has to run before the blank scenes are removed below, or a storyboard made only of HyperFrames
  // panels would be refused for having no renderable scene.
  fatal_checks(r, board, authored);

  // When all the scenes are blank and there are clips, the clips carry the content and the scenes
  // are dropped. One scene of another type keeps the whole list, blanks included.
  if (!r.scenes.empty() && !r.effects_tracks.empty() &&
      std::all_of(r.scenes.begin(), r.scenes.end(), [](const ojson& s) { return s.value("type", "") == "blank"; }))
    r.scenes = ojson::array();
  return r;
}

// Reads the three files and compiles them. A missing storyboard is an error; a missing script or
// brief is passed on as absent. A file that exists but cannot be read, or is not UTF-8, ends in a
// result holding only that error.
CompileResult compile_campaign_from_dir(const fs::path& campaign_dir, const std::string& storyboard,
                                        const std::string& script, const std::string& brief,
                                        const std::optional<std::string>& project_name,
                                        const std::optional<VoiceoverOverrides>& voiceover_overrides) {
  // Made absolute and normalised so that a relative path such as "." still yields a folder name
  // for the project.
  fs::path folder = fs::absolute(campaign_dir).lexically_normal();
  // A path with a trailing slash has an empty file name, so "campaigns/spring/" goes to its parent
  // path and gives "spring".
  if (folder.filename().empty()) folder = folder.parent_path();
  const std::string folder_name = project_name && !project_name->empty() ? *project_name : folder.filename().string();
  const fs::path board_path = campaign_dir / storyboard;
  std::error_code ec;
  if (!fs::is_regular_file(board_path, ec)) return error_only(folder_name, "no storyboard at " + board_path.string());
  // Returns an error message, or nullopt when there is nothing to report. A missing file is not an
  // error here: it leaves the output unset, which the compile reads as not provided.
  auto read = [&](const fs::path& path, std::optional<std::string>& out) -> std::optional<std::string> {
    std::error_code e;
    if (!fs::is_regular_file(path, e)) return std::nullopt;
    out = base::read_text(path);
    if (!out) return path.string() + " could not be read";
    if (!base::is_valid_utf8(*out)) return path.string() + " is not UTF-8 text";
    return std::nullopt;
  };
  std::optional<std::string> board_text, script_text, brief_text;
  // The files are read in this order and the first error ends the call, so a result from here
  // names one problem file at a time.
  for (auto [path, out] : {std::pair{board_path, &board_text}, std::pair{campaign_dir / script, &script_text},
                           std::pair{campaign_dir / brief, &brief_text}})
    if (auto error = read(path, *out)) return error_only(folder_name, *error);
  // The folder name goes in as the project name, so a non-empty one wins over the "message" of the
  // front matter.
  return compile_campaign(board_text.value_or(""), script_text, folder_name, brief_text, voiceover_overrides);
}

int _catalogue_reads() { return catalogue_reads.load(); }

}  // namespace jobs::campaign
