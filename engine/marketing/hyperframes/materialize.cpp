/*
 * Turns storyboards and drafts into page files on disk that a render can load. For a storyboard,
 * materialize_storyboard makes a fresh folder, and _build_storyboard_document resolves the timing,
 * fetches each scene's page, wraps it as a sub-composition, writes it and returns the page that
 * hosts them. A scene may point to a saved storyboard, so page building and source lookup call
 * each other; the set of composition ids passed down stops loops, and the host prefix keeps
 * element ids apart. For a draft, materialize_draft patches a single page, adds the animation
 * library where needed and writes it, with a copy inside the project folder if it landed
 * elsewhere.
 */
#include "marketing/hyperframes/materialize.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "base/files.h"
#include "base/hashing.h"
#include "base/json_text.h"
#include "base/record.h"
#include "base/regex.h"
#include "marketing/hyperframes/blocks_folder.h"
#include "marketing/hyperframes/gsap_loader.h"
#include "marketing/hyperframes/render_folders.h"

namespace marketing::hyperframes {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Never returns, so the code after a call can rely on the refused condition being false, for
// example when it dereferences an optional it has just checked.
[[noreturn]] void refuse(const std::string& message) { throw base::ValueError(message); }

// Binary mode keeps line ends as they are in the text. The stream is closed before it is tested
// because buffered bytes may fail to reach the disk only at that point.
void write_utf8(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) throw fs::filesystem_error("cannot write file", path, std::make_error_code(std::errc::io_error));
}

// Returns the raw bytes without checking that they are valid UTF-8; the patterns applied to pages
// later tolerate invalid sequences.
std::string read_utf8(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw fs::filesystem_error("cannot read file", path, std::make_error_code(std::errc::no_such_file_or_directory));
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The search resumes after the inserted text, so a replacement that contains the searched text,
// such as "&" to "&amp;", is not replaced again. An empty search text would match everywhere and
// never finish, hence the early return.
std::string materialize_replace_all(std::string text, const std::string& from, const std::string& to) {
  if (from.empty()) return text;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The ampersand goes first: done later, it would also escape the entities just written and turn
// "<" into "&amp;lt;".
std::string escape_attribute(const std::string& text) {
  std::string out = materialize_replace_all(text, "&", "&amp;");
  out = materialize_replace_all(out, "<", "&lt;");
  out = materialize_replace_all(out, ">", "&gt;");
  out = materialize_replace_all(out, "\"", "&quot;");
  return materialize_replace_all(out, "'", "&#39;");
}

std::string trim(const std::string& text) {
  const char* blanks = " \t\r\n\f\v";
  size_t start = text.find_first_not_of(blanks);
  if (start == std::string::npos) return "";
  return text.substr(start, text.find_last_not_of(blanks) - start + 1);
}

std::string fmt_number(double value) { return base::float_repr(value); }

// A number or numeric text (blanks around it allowed); nullopt otherwise.
// Starts, durations and offsets must be finite.
std::optional<double> as_number(const json& value) {
  double number;
  if (value.is_number()) {
    number = value.get<double>();
  } else if (value.is_string()) {
    std::string text = trim(value.get<std::string>());
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    number = std::strtod(text.c_str(), &end);
    // The whole text has to be consumed, so "2.5" is accepted and "2.5s" is not.
    if (end != text.c_str() + text.size()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // Needed even after a clean parse, since strtod reads "inf" and "nan" and turns "1e999" into
  // infinity.
  if (!std::isfinite(number)) return std::nullopt;
  return number;
}

// Matches an id, optionally followed by a sign and an unsigned number: "intro + 2.5" gives
// "intro", "+" and "2.5". A hyphen is also an id character and the id takes as much as it can, so
// "intro-2" is one id, while "intro -2" is "intro" with an offset of minus 2.
const base::Regex& start_reference_pattern() {
  static const base::Regex re(R"(^([A-Za-z0-9_-]+)(?:\s*([+-])\s*(\d+(?:\.\d+)?))?$)");
  return re;
}

// A group that took no part gives the same empty text as one that matched nothing, which lets the
// caller test the operator with empty().
std::string group(const std::string& text, const base::RegexMatch& m, size_t i) {
  if (i >= m.groups.size() || !m.groups[i]) return "";
  return text.substr(m.groups[i]->first, m.groups[i]->second - m.groups[i]->first);
}

// A scene without a usable id is known by its position, so the third one is "scene-2" and can be
// referenced by that name.
std::string scene_id(const json& scene, size_t i) {
  auto it = scene.find("id");
  if (it != scene.end() && it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
  return "scene-" + std::to_string(i);
}

// The absolute start is for checks and the total length; the expression is what the page carries,
// and it keeps a relative start relative.
struct ResolvedStart {
  double start = 0;
  double duration = 0;
  std::string expression;  // what data-start holds
};

// Resolves every scene's start (absolute and as written into data-start, a
// reference naming the target's host by `host_prefix` + "scene-{index}").
std::vector<ResolvedStart> _resolve_storyboard_starts(const json& scenes, const std::string& host_prefix) {
  const size_t n = scenes.size();
  // Generated ids count here too: a first scene with the explicit id "scene-1" collides with an
  // unnamed second scene. The check runs whether or not a scene uses a reference.
  std::map<std::string, size_t> index_of;
  for (size_t i = 0; i < n; ++i) {
    if (!index_of.emplace(scene_id(scenes[i], i), i).second) {
      refuse("Storyboard scene ids must be unique when using relative timing");
    }
  }
  // `done` keeps finished results so that a scene several others refer to is resolved once;
  // `visiting` marks the scenes on the current chain of references.
  std::vector<std::optional<ResolvedStart>> done(n);
  std::vector<bool> visiting(n, false);
  // Follows references depth first, so a scene may refer to one that comes later in the list. It
  // is a std::function because the lambda has to call itself.
  std::function<ResolvedStart(size_t)> resolve = [&](size_t i) -> ResolvedStart {
    if (done[i]) return *done[i];
    // Meeting a scene that is still being resolved means the chain leads back to it, as when two
    // scenes refer to each other or one refers to itself.
    if (visiting[i]) refuse("Storyboard relative timing contains a cycle");
    visiting[i] = true;
    const json& scene = scenes[i];
    // A missing field counts as 0, while an explicit null is not a number and is refused. For the
    // duration that 0 is refused further down, so a duration is in effect required.
    auto start = as_number(scene.contains("start") ? scene["start"] : json(0));
    auto duration = as_number(scene.contains("duration") ? scene["duration"] : json(0));
    if (!start || !duration) refuse("Storyboard start and duration must be numeric");
    ResolvedStart out{*start, *duration, fmt_number(*start)};
    const json reference = scene.contains("start_reference") ? scene["start_reference"] : json(nullptr);
    // Null and the empty string mean no reference. A string of blanks is not empty, so it goes on
    // to the pattern, fails it and is refused.
    const bool has_reference = !reference.is_null() && !(reference.is_string() && reference.get<std::string>().empty());
    if (has_reference) {
      const std::string label = "Storyboard scene " + std::to_string(i) + ": ";
      if (!reference.is_string()) refuse(label + "start_reference must be a string");
      const std::string text = trim(reference.get<std::string>());
      auto m = start_reference_pattern().search(text);
      if (!m) refuse(label + "invalid start_reference '" + reference.get<std::string>() + "'");
      const std::string target = group(text, *m, 1);
      auto found = index_of.find(target);
      if (found == index_of.end()) refuse(label + "start_reference target '" + target + "' was not found");
      ResolvedStart anchor = resolve(found->second);
      const std::string op = group(text, *m, 2);
      const std::string number = group(text, *m, 3);
      double offset = op.empty() ? 0.0 : std::strtod(number.c_str(), nullptr);
      // The pattern lets through plain digits only, so this catches a number too long to fit a
      // double.
      if (!std::isfinite(offset)) refuse(label + "invalid start_reference '" + reference.get<std::string>() + "'");
      // The scene begins where its target ends, shifted by the offset, and its own start value is
      // dropped. With a target at 0 lasting 5, "intro - 1" gives a start of 4.
      out.start = anchor.start + anchor.duration + (op == "-" ? -offset : offset);
      // The target is named by its position and not by its id, because the host elements get their
      // ids from the position. "intro + 2" with "intro" as the first scene becomes "scene-0 + 2",
      // or "scene-1-nested-scene-0 + 2" inside a storyboard nested in the second scene.
      out.expression = host_prefix + "scene-" + std::to_string(found->second);
      if (!op.empty()) out.expression += " " + op + " " + number;
    }
    // Checked after the reference is applied, as an offset can push the start below zero: a target
    // ending at 3 with "- 5" gives -2. The sum of two finite numbers can also overflow to
    // infinity.
    if (out.start < 0 || out.duration <= 0 || !std::isfinite(out.start)) {
      refuse("Storyboard start must be non-negative and duration must be positive");
    }
    visiting[i] = false;
    done[i] = out;
    return out;
  };
  std::vector<ResolvedStart> starts;
  for (size_t i = 0; i < n; ++i) starts.push_back(resolve(i));
  return starts;
}

// Both "lane-2" and the number 2 give "2"; a missing track, a negative or fractional number or
// other text falls back to "0". As the result holds digits only, it can go into an attribute
// without escaping.
std::string _storyboard_track_index(const json& scene) {
  auto it = scene.find("track");
  if (it == scene.end()) return "0";
  std::string text = it->is_string() ? it->get<std::string>() : base::dumps(*it);
  if (text.starts_with("lane-")) text = text.substr(5);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](unsigned char c) { return c >= '0' && c <= '9'; })) {
    return "0";
  }
  return text;
}

// The time a scene takes up on its track; `position` is its index in the storyboard, kept because
// sorting loses the order and the message needs it.
struct Span {
  size_t position;
  std::string track;
  double start, end;
};

// Takes a copy, so sorting does not disturb the caller's list. Once sorted by track and start,
// comparing neighbours is enough: if a scene runs into a later one on its track, it also runs into
// the one right after it. Tracks sort as text, "10" before "2", which does no harm as only equal
// tracks are compared.
void _check_storyboard_overlaps(std::vector<Span> spans) {
  std::stable_sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) {
    if (a.track != b.track) return a.track < b.track;
    return a.start < b.start;
  });
  for (size_t k = 0; k + 1 < spans.size(); ++k) {
    const Span& a = spans[k];
    const Span& b = spans[k + 1];
    // Strictly greater, so a scene may start at the exact moment the previous one ends.
    if (a.track == b.track && a.end > b.start) {
      refuse("Storyboard scenes " + std::to_string(a.position) + " and " + std::to_string(b.position) +
             " overlap on track " + a.track);
    }
  }
}

// Turns a standalone page into a sub-composition whose timeline key is
// `instance_id`.
std::string _adapt_block_for_storyboard(const std::string& page, const std::string& instance_id) {
  static const base::Regex id_re(R"re(data-composition-id\s*=\s*(?:"([^"]*)"|'([^']*)'))re",
                                 {.tolerate_invalid_utf = true});
  // The contents of head and body are lifted out of their tags, since both end up inside one
  // template. A page without a head is accepted; a missing or blank body is refused.
  static const base::Regex head_re(R"(<head\b[^>]*>([\s\S]*?)</head\s*>)",
                                   {.caseless = true, .tolerate_invalid_utf = true});
  static const base::Regex body_re(R"(<body\b[^>]*>([\s\S]*?)</body\s*>)",
                                   {.caseless = true, .tolerate_invalid_utf = true});
  static const base::Regex meta_re(R"(<meta\b[^>]*>)", {.caseless = true, .tolerate_invalid_utf = true});
  auto id_match = id_re.search(page);
  if (!id_match) refuse("Storyboard block is missing data-composition-id");
  // One of the two groups took part, depending on the quote used. Testing the group itself tells
  // an empty double-quoted id from a single-quoted one.
  std::string own_id = id_match->groups[1] ? group(page, *id_match, 1) : group(page, *id_match, 2);
  std::string head, body;
  if (auto m = head_re.search(page)) head = trim(group(page, *m, 1));
  if (auto m = body_re.search(page)) body = trim(group(page, *m, 1));
  if (body.empty()) refuse("Storyboard block is missing a body");
  std::string clean_head;
  size_t at = 0;
  // Copies the pieces between the meta tags and so drops the tags; styles, scripts and links of
  // the head stay with the scene.
  for (const auto& m : meta_re.find_all(head)) {
    clean_head += head.substr(at, m.begin() - at);
    at = m.end();
  }
  clean_head += head.substr(at);
  std::string scene = clean_head + "\n" + body;
  // Replaces the id wherever its text occurs, so the attribute, the timeline key and any selector
  // change together. That is what lets the same block appear in two scenes without both
  // registering the same timeline.
  if (!own_id.empty()) scene = materialize_replace_all(scene, own_id, instance_id);
  // Browsers keep the content of a template element inert, so loading this file alone does not run
  // the block's scripts.
  return "<!doctype html>\n<html lang=\"en\">\n<body>\n<template>\n" + scene + "\n</template>\n</body>\n</html>";
}

// Works on the path text without touching the disk and uses forward slashes on every platform, as
// the result also goes into page attributes.
std::string relative_to_project(const fs::path& path) {
  return fs::path(path).lexically_relative(RENDER_PROJECT_DIR()).generic_string();
}

// Meant for an attribute in single quotes: the double quotes of the JSON stay readable, and the
// single quote is the one that has to be escaped.
std::string variables_attribute(const json& variables) {
  std::string text = base::dumps(variables);  // ", " and ": ", ASCII escapes
  text = materialize_replace_all(text, "&", "&amp;");
  text = materialize_replace_all(text, "<", "&lt;");
  text = materialize_replace_all(text, ">", "&gt;");
  return materialize_replace_all(text, "'", "&#39;");
}

// A JSON string is also a valid script string. Splitting "</" keeps a text containing "</script>"
// from closing the element, and the script still reads "<\/" as "</".
std::string script_string(const std::string& text) { return materialize_replace_all(base::dumps(json(text)), "</", "<\\/"); }

// What a scene shows. `instance_id` becomes its composition id and timeline key; null `variables`
// mean that the scene's own are kept, while an object, even an empty one, replaces them.
struct SceneSource {
  std::string page;
  std::string instance_id;
  json variables;
};

// Declared ahead because it and _resolve_scene_source call each other.
std::string _build_storyboard_document(const std::string& composition_id, const json& scenes,
                                       const fs::path& scenes_folder, std::set<std::string> path,
                                       const MaterializeSources& sources, const std::string& host_prefix);

// Picks the first source that is set: a saved composition, then the scene's own draft, then a
// catalogue block. A saved composition is read in a similar order: its storyboard, its draft, its
// block.
SceneSource _resolve_scene_source(const json& scene, size_t i, const fs::path& scenes_folder,
                                  const std::set<std::string>& path, const MaterializeSources& sources,
                                  const std::string& host_prefix) {
  const std::string label = "Storyboard scene " + std::to_string(i) + ": ";
  const std::string host = host_prefix + "scene-" + std::to_string(i);
  // A field that is missing or not a string reads as empty, so the choice moves on to the next
  // source.
  auto text_field = [&](const char* key) -> std::string {
    auto it = scene.find(key);
    return it != scene.end() && it->is_string() ? it->get<std::string>() : "";
  };
  if (std::string ref = text_field("composition_id"); !ref.empty()) {
    // `path` holds the ids of the compositions being built around this scene, so finding the id
    // there means the composition would contain itself.
    if (path.count(ref)) {
      refuse(label + "composition '" + ref +
             "' contains itself (directly or via a nested composition) -- cannot render a cycle");
    }
    std::optional<SavedCompositionInputs> saved;
    if (sources.get_composition) saved = sources.get_composition(ref);
    if (!saved) refuse(label + "composition '" + ref + "' was not found");
    SceneSource out;
    out.instance_id = "storyboard-" + host + "-comp";
    const json& saved_variables = saved->variables.get();
    const json& saved_storyboard = saved->storyboard.get();
    out.variables = saved_variables.is_object() ? saved_variables : json::object();
    if (saved_storyboard.is_array() && !saved_storyboard.empty()) {
      // A copy, so the id counts for this branch only and a sibling scene may use the same
      // composition again.
      auto nested_path = path;
      nested_path.insert(ref);
      // The nested scenes get a folder of their own beside this scene's file, whose parent the
      // surrounding build has already created. The longer prefix, such as "scene-0-nested-", sets
      // their host ids apart from the outer ones.
      out.page = _build_storyboard_document(ref, saved_storyboard,
                                            scenes_folder / ("scene-" + std::to_string(i) + "-nested"), nested_path,
                                            sources, host + "-nested-");
    } else if (saved->draft_html && !saved->draft_html->empty()) {
      out.page = *saved->draft_html;
    } else if (!saved->block_name.empty()) {
      auto file = BLOCKS_DIR() / "compositions" / _safe_storyboard_name(saved->block_name);
      // With an error code, a path that cannot be examined counts as no file and leads to the
      // refusal below instead of a filesystem exception.
      std::error_code ec;
      if (!fs::is_regular_file(file, ec)) {
        refuse(label + "composition '" + ref + "' has no block or storyboard to render");
      }
      out.page = read_utf8(file);
    } else {
      refuse(label + "composition '" + ref + "' has no block or storyboard to render");
    }
    return out;
  }
  if (std::string draft = text_field("draft_html"); !draft.empty()) {
    return {draft, "storyboard-" + host + "-draft", json()};
  }
  const std::string file_name = _safe_storyboard_name(scene.contains("block_name") ? scene["block_name"] : json());
  fs::path file = BLOCKS_DIR() / "compositions" / file_name;
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) refuse("Storyboard block '" + file_name + "' was not found");
  // Takes off the five characters of ".html": "intro.html" in the first scene gives the instance
  // id "storyboard-scene-0-intro".
  std::string stem = file_name.substr(0, file_name.size() - 5);
  return {read_utf8(file), "storyboard-" + host + "-" + stem, json()};
}

// One storyboard page. A nested page is mounted into the page around it, so
// its hosts and instances get ids of their own (`host_prefix`, empty at the
// top): the command line resolves a start reference and a timeline key
// against the whole document, where "scene-0" would name the outer host.
std::string _build_storyboard_document(const std::string& composition_id, const json& scenes,
                                       const fs::path& scenes_folder, std::set<std::string> path,
                                       const MaterializeSources& sources, const std::string& host_prefix) {
  if (!scenes.is_array() || scenes.empty()) refuse("Storyboard must contain at least one scene");
  for (const auto& scene : scenes) {
    if (!scene.is_object()) refuse("Each storyboard scene must be an object");
  }
  // Creates one level only and returns false for an existing folder, which is treated as an error
  // so that scene files of two builds never mix. The parent has to exist already.
  if (!fs::create_directory(scenes_folder)) {
    throw fs::filesystem_error("scenes folder exists", scenes_folder, std::make_error_code(std::errc::file_exists));
  }
  // Done before any scene is fetched or written, so a timing mistake is reported before that work
  // starts.
  const auto starts = _resolve_storyboard_starts(scenes, host_prefix);
  std::vector<std::string> hosts;
  std::vector<Span> spans;
  for (size_t i = 0; i < scenes.size(); ++i) {
    const json& scene = scenes[i];
    const ResolvedStart& s = starts[i];
    if (s.start < 0 || s.duration <= 0) refuse("Storyboard start must be non-negative and duration must be positive");
    json variables = json::object();
    if (auto it = scene.find("variables"); it != scene.end() && !it->is_null()) {
      if (!it->is_object()) refuse("Storyboard variables must be an object");
      variables = *it;
    }
    SceneSource source = _resolve_scene_source(scene, i, scenes_folder, path, sources, host_prefix);
    if (!source.variables.is_null()) variables = source.variables;
    // Runs on whichever variables won above, so those of a saved composition have their media
    // assets resolved too.
    if (sources.resolve_media_assets) variables = sources.resolve_media_assets(variables);
    std::string sub_page;
    try {
      sub_page = _adapt_block_for_storyboard(source.page, source.instance_id);
    } catch (const base::ValueError& e) {
      // Thrown again with the scene's position, as the adaptation sees one page and cannot tell
      // which scene it belongs to.
      refuse("Storyboard scene " + std::to_string(i) + ": " + e.what());
    }
    const fs::path scene_file = scenes_folder / ("scene-" + std::to_string(i) + ".html");
    write_utf8(scene_file, sub_page);
    const std::string track = _storyboard_track_index(scene);
    // The start expression and the host prefix go in unescaped, as they are built from numbers,
    // signs and fixed words. The variables sit in single quotes to suit variables_attribute.
    hosts.push_back("<div id=\"" + host_prefix + "scene-" + std::to_string(i) + "\" data-composition-id=\"" +
                    escape_attribute(source.instance_id) + "\" data-composition-src=\"" +
                    escape_attribute(relative_to_project(scene_file)) + "\" data-variable-values='" +
                    variables_attribute(variables) + "' data-start=\"" + s.expression + "\" data-duration=\"" +
                    fmt_number(s.duration) + "\" data-track-index=\"" + track +
                    "\" data-width=\"1920\" data-height=\"1080\"></div>");
    spans.push_back({i, track, s.start, s.start + s.duration});
  }
  // Needs the spans of all scenes, so it runs after their files are written; on a refusal
  // materialize_storyboard removes them with the folder.
  _check_storyboard_overlaps(spans);
  double end = 0;
  // The page lasts until the latest end, not the sum of durations: scenes at 0 to 5 and 4 to 10 on
  // two tracks give 10.
  for (const auto& span : spans) end = std::max(end, span.end);
  const std::string root_id = "storyboard-" + composition_id;
  // The library is loaded in the head because the script at the end of the body calls gsap as soon
  // as it runs.
  std::string page = "<!doctype html>\n<html lang=\"en\">\n<head>\n" + gsap_loader_element() + "\n</head>\n<body>\n";
  page += "<div id=\"root\" data-composition-id=\"" + escape_attribute(root_id) +
          "\" data-start=\"0\" data-duration=\"" + fmt_number(end) + "\" data-width=\"1920\" data-height=\"1080\">\n";
  for (const auto& host : hosts) page += host + "\n";
  // The key has to equal the root element's data-composition-id. The timeline holds no tweens of
  // its own; the scenes bring theirs.
  page += "</div>\n<script>\nwindow.__timelines = window.__timelines || {};\nwindow.__timelines[" +
          script_string(root_id) + "] = gsap.timeline({ paused: true });\n</script>\n</body>\n</html>";
  return page;
}

}  // namespace

// The name ends up in a path below the blocks folder, so one that safe_join rejects, that has
// nothing before ".html" or that holds a backslash, a separator on Windows, is refused. The
// message quotes the name as it was given.
std::string _safe_storyboard_name(const json& block_name) {
  if (!block_name.is_string() || block_name.get<std::string>().empty()) {
    refuse("Each storyboard scene needs a block_name");
  }
  const std::string given = block_name.get<std::string>();
  const std::string name = render_block_filename(given);
  if (!base::safe_join(BLOCKS_DIR(), name) || name == ".html" || name.find('\\') != std::string::npos) {
    refuse("Invalid storyboard block name: '" + given + "'");
  }
  return name;
}

StoryboardWorkspace materialize_storyboard(const std::string& composition_id, const json& storyboard,
                                           const MaterializeSources& sources) {
  StoryboardWorkspace workspace;
  // The random part gives each call its own folder, so renders of the same composition do not
  // overwrite each other.
  workspace.folder = STORYBOARDS_DIR() / (composition_id + "-" + base::uuid4_hex());
  try {
    fs::create_directories(workspace.folder);
    // The set starts with the composition's own id, so a scene that refers back to it is refused
    // at the first level.
    std::string page = _build_storyboard_document(composition_id, storyboard, workspace.folder / "scenes",
                                                  {composition_id}, sources, "");
    write_utf8(workspace.folder / "index.html", page);
  } catch (...) {
    // Removal reports through an error code, so a failed cleanup cannot take the place of the
    // error that is passed on.
    std::error_code ec;
    fs::remove_all(workspace.folder, ec);
    throw;
  }
  workspace.root_page = relative_to_project(workspace.folder / "index.html");
  return workspace;
}

DraftInput materialize_draft(const std::string& composition_id, const std::string& page) {
  static const base::Regex gsap_script(R"(<script\b[^>]*\bsrc\s*=[^>]*gsap)",
                                       {.caseless = true, .tolerate_invalid_utf = true});
  static const base::Regex head_close(R"(</head\s*>)", {.caseless = true, .tolerate_invalid_utf = true});
  fs::create_directories(DRAFTS_DIR());
  const std::string name = composition_id + "-" + base::uuid4_hex() + ".html";
  std::string text = normalize_legacy_draft_lint(page);
  // A script element with "gsap" after its src counts as loading the library, whatever version or
  // address it names.
  if (!gsap_script.search(text)) {
    const std::string loader = gsap_loader_element() + "\n";
    auto close = head_close.search(text);
    text.insert(close ? close->begin() : 0, loader);
  }
  DraftInput input;
  input.written = DRAFTS_DIR() / name;
  write_utf8(input.written, text);
  // The renderer needs a file inside the project folder, so a drafts folder elsewhere calls for a
  // second copy under the same name, with the write time of the first.
  if (base::is_within(RENDER_PROJECT_DIR(), input.written)) {
    input.rendered = input.written;
  } else {
    fs::path copy_dir = RENDER_PROJECT_DIR() / ".drafts";
    fs::create_directories(copy_dir);
    input.rendered = copy_dir / name;
    fs::copy_file(input.written, input.rendered, fs::copy_options::overwrite_existing);
    fs::last_write_time(input.rendered, fs::last_write_time(input.written));
  }
  input.relative = relative_to_project(input.rendered);
  return input;
}

std::string normalize_legacy_draft_lint(const std::string& page) {
  std::string text = page;
  static const base::Regex sora_use(R"(font-family\s*:[^;}]*\bSora\b)", {.tolerate_invalid_utf = true});
  static const base::Regex sora_face(R"(@font-face\s*\{[^}]*font-family\s*:\s*['"]?Sora\b)",
                                     {.tolerate_invalid_utf = true});
  static const base::Regex style_open(R"(<style\b[^>]*>)", {.caseless = true, .tolerate_invalid_utf = true});
  // The first pattern also matches a font-face rule, so the second makes sure that a page defining
  // the font itself is left alone. Without a style element there is nowhere to put the rule and
  // the page stays as it is.
  if (sora_use.search(text) && !sora_face.search(text)) {
    if (auto m = style_open.search(text)) {
      text.insert(m->end(),
                  "\n@font-face { font-family: 'Sora'; src: local('Sora'); font-style: normal; font-weight: 100 800; }");
    }
  }
  static const base::Regex title_rule(R"(\.title-block\s*\{[^}]*transform\s*:\s*translateY\(18px\))",
                                      {.tolerate_invalid_utf = true});
  static const base::Regex offset_decl(R"([ \t]*transform\s*:\s*translateY\(18px\)\s*;?)",
                                       {.tolerate_invalid_utf = true});
  if (title_rule.search(text)) {
    if (auto m = offset_decl.search(text)) text.erase(m->begin(), m->end() - m->begin());
    const std::string statement = "const tl = gsap.timeline({ paused: true, defaults: { ease: 'power3.out' } });";
    // Searched after the declaration is erased, since erasing shifts the positions. The new call
    // has to follow the statement that creates `tl`, and y: 18 is GSAP's form of translateY(18px).
    if (size_t at = text.find(statement); at != std::string::npos) {
      text.insert(at + statement.size(), "\n" + std::string(13, ' ') + "tl.set('.title-block', { y: 18 });");
    }
  }
  for (const char* mark : {"waveMark", "nodeMark"}) {
    for (const char* scale : {"1.01", "1.02"}) {
      const std::string tween =
          std::string("tl.to(") + mark + ", { scale: " + scale + ", duration: 2.0, ease: 'sine.inOut'";
      // The match includes the closing brace right after the ease, so a tween that already has the
      // overwrite setting is not matched and running the fixes twice adds nothing.
      text = materialize_replace_all(text, tween + " }", tween + ", overwrite: 'auto' }");
    }
  }
  return text;
}

std::string _adapt_block_for_portrait(const std::string& page) {
  static const base::Regex landscape(R"(data-resolution\s*=\s*"landscape")", {.tolerate_invalid_utf = true});
  auto matches = landscape.find_all(page);
  if (matches.empty()) return page;
  std::string text;
  size_t at = 0;
  for (const auto& m : matches) {
    text += page.substr(at, m.begin() - at) + "data-resolution=\"portrait\"";
    at = m.end();
  }
  text += page.substr(at);
  // A control character stands in for one size during the swap; replacing directly would turn 1920
  // into 1080 and then back again. "1920x1080" passes through "\x01x1080" and "\x01x1920" to
  // "1080x1920". The swap covers these digits anywhere in the page.
  text = materialize_replace_all(text, "1920", "\x01");
  text = materialize_replace_all(text, "1080", "1920");
  return materialize_replace_all(text, "\x01", "1080");
}

}  // namespace marketing::hyperframes
