// One stored project with a scene of every type, a clip of every kind and two
// audio tracks, saved through the store and read through the loader: each
// stored field changed on its own must change exactly the keys that read it.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "all_keys.h"
#include "marketing/avatar_inputs.h"
#include "marketing/project_loader.h"
#include "peer_standin.h"
#include "pellowin_core/catalog.h"
#include "pipeline_store.h"
#include "server/compositions_store.h"
#include "server/connections/registry.h"

namespace marketing {
namespace {

using namespace pipeline_test;
using keys_test::all_keys;

// Builds the unedited project that each row starts from. The ids given here ("tc", "vo", "bed" and
// so on) are what the rows use to find an item, and they appear again in key names such as
// "scene:tc", so renaming one means changing the rows as well. The outro ends at 34 + 4 = 38 and
// the blank scene starts at 40, which leaves the two-second gap that the gap rows depend on.
json project_body(const fs::path& media) {
  // These three names must match the files that SetUpTestSuite writes into the same folder.
  const std::string clip = (media / "clip.mp4").string();
  const std::string card = (media / "card.mp4").string();
  const std::string bed = (media / "bed.wav").string();
  // Every scene has an authored start, so one edit moves nothing else; a
  // real gap lies between the outro and the blank scene.
  json scenes = json::array({
      {{"type", "title_card"}, {"id", "tc"}, {"product", "Q"}, {"tagline", "Videos"}, {"duration", 4}, {"start", 0}},
      {{"type", "talking_head"}, {"id", "th"}, {"text", "Meet the team"}, {"voice", "ava"}, {"duration", 5},
       {"start", 4}, {"face", "f1"}},
      {{"type", "screen"}, {"id", "sc"}, {"screenshot", "shot.png"}, {"caption", "Dash"}, {"duration", 5},
       {"start", 9}},
      {{"type", "demo"}, {"id", "de"}, {"choreography", json::array({{{"action", "click"}, {"selector", "#go"}}})},
       {"base_url", "http://127.0.0.1:3000"}, {"caption", "Go"}, {"duration", 8}, {"start", 14}},
      {{"type", "media_card"}, {"id", "mc"}, {"path", card}, {"duration", 3}, {"start", 22}, {"label", "b_roll"}},
      {{"type", "clip"}, {"id", "cl"}, {"path", clip}, {"duration", 4}, {"start", 25}},
      {{"type", "custom"}, {"id", "cu"}, {"composition", "comp-k"}, {"duration", 5}, {"start", 29}},
      {{"type", "chapter_marker"}, {"id", "ch"}, {"title", "Part 2"}},
      {{"type", "outro"}, {"id", "ou"}, {"url", "q.example"}, {"tagline", "Try"}, {"product", "Q"}, {"duration", 4},
       {"start", 34}},
      {{"type", "blank"}, {"id", "bl"}, {"duration", 2}, {"start", 40}},
  });
  // The composition clip names "comp-k", as the custom scene does, yet each has its own key: the
  // rows expect "effect:co" for the clip and "provenance:cu" for the scene.
  json clips = json::array({
      {{"id", "co"}, {"kind", "composition"}, {"composition", "comp-k"}, {"start", 1}, {"duration", 3}},
      {{"id", "pp"}, {"kind", "talking_head_pip"}, {"text", "Hi there"}, {"voice", "ava"}, {"start", 10},
       {"duration", 3}},
      {{"id", "vo"}, {"kind", "voiceover"}, {"text", "Now watch"}, {"voice", "ava"}, {"start", 15}, {"duration", 3}},
      {{"id", "hf"}, {"kind", "hyperframes"}, {"composition", "hf-1"}, {"start", 20}, {"duration", 3}},
      {{"id", "lt"}, {"kind", "lower_third"}, {"lower_third_title", "Ann"}, {"start", 26}, {"duration", 3}},
  });
  // One track plays a file and the other is generated. The rows expect a "music:" key to move for
  // "gen" alone, while a change to the volume of "bed" shows up in the assembly and the composite
  // above it.
  json tracks = json::array({
      {{"id", "bed"}, {"source", bed}, {"start_at", 0}, {"end_at", 20}},
      {{"id", "gen"}, {"source", "generated"}, {"mood", "calm"}, {"start_at", 5}, {"end_at", 30}},
  });
  return {{"scenes", scenes}, {"effects_tracks", clips}, {"audio_tracks", tracks}, {"voice", "ava"},
          {"source", "video"}, {"captions", true}};
}

// One edit together with the complete set of keys it may move. An empty set is a real expectation:
// the edit must leave every key as it was.
struct Row {
  const char* what;
  std::function<void(json&)> edit;
  // Compared for equality, so a key missing from this set fails the row just as a surplus one
  // does.
  std::set<std::string> changed;
};

// Returns a reference into `body`, so an edit through it changes the caller's copy. The reference
// holds only until that list is resized or the body is destroyed.
json& item(json& body, const char* list, const std::string& id) {
  for (auto& entry : body[list])
    if (entry["id"] == id) return entry;
  // Without the throw, a mistyped id in a row that expects no change would pass without having
  // edited anything.
  throw std::runtime_error("no item " + id);
}

// The edit runs long after this call returns, so the lambda captures its arguments by copy. `list`
// is copied only as a pointer and must therefore be a string literal or something else that
// outlives the rows. Assigning through [field] adds the field when the item lacks it, as with
// "speed" on the talking head.
std::function<void(json&)> set_in(const char* list, std::string id, std::string field, json value) {
  return [=](json& body) { item(body, list, id)[field] = value; };
}
std::function<void(json&)> set_scene(std::string id, std::string field, json value) {
  return set_in("scenes", id, field, value);
}
std::function<void(json&)> set_clip(std::string id, std::string field, json value) {
  return set_in("effects_tracks", id, field, value);
}
// Writes at the top level of the body, beside the scene, clip and track lists, for settings that
// belong to the whole project.
std::function<void(json&)> set_project(std::string field, json value) {
  return [=](json& body) { body[field] = value; };
}

class KeyMutation : public ::testing::Test {
 protected:
  // Runs once, before the first test. The schema is created before the catalog and the composition
  // are stored, and the peer is started before its url is registered.
  static void SetUpTestSuite() {
    dir = new fs::path(data_root() / "mutation");
    auto file = [&](const std::string& name, const std::string& content) {
      return write_file(*dir / name, content).string();
    };
    // Starts from the default catalog and replaces only the sections the test depends on. Voices,
    // faces and sources each get two entries with different files: one used by the base project,
    // the other for a row to switch to, such as "ava" to "ben".
    json catalog = pellowin_core::default_catalog();
    catalog["voices"] = {{"ava", {{"checkpoint", file("ava.pt", "a")}, {"ref_audio", file("ava.wav", "r")}}},
                         {"ben", {{"checkpoint", file("ben.pt", "b")}, {"ref_audio", file("ben.wav", "s")}}}};
    catalog["faces"] = {{"f1", {{"unet", file("f1.pth", "1")}}}, {"f2", {{"unet", file("f2.pth", "2")}}}};
    catalog["sources"] = {{"video", {{"path", file("v.mp4", "v")}, {"type", "video"}}},
                          {"photo", {{"path", file("p.png", "p")}, {"type", "photo"}}}};
    catalog["defaults"] = {{"voice", "ava"}, {"face", "f1"}, {"source", "video"}};
    auto db = server::get_db();
    server::init_db(db);
    pellowin_core::save_catalog(catalog, db);
    // Each file holds just its own name as text, so these are not playable media; the test
    // computes keys and renders nothing from them.
    for (const char* name : {"clip.mp4", "card.mp4", "bed.wav"}) file(name, name);
    // The composition that both the custom scene and the composition clip refer to, stored under a
    // fixed id so that the body can name it.
    server::compositions_store::upsert_composition(
        {{"name", "Logo"}, {"duration", 3}, {"background", "#000"}, {"layers", json::array()}}, "comp-k");
    e2e::PeerStandinOptions options;
    options.role = "avatar";
    peer = new e2e::PeerStandin(options);
    server::connections::set_base_url("pellowin", peer->url());
  }
  // Frees the path object, not the folder it names, so the written files stay on disk.
  static void TearDownTestSuite() {
    delete peer;
    delete dir;
  }

  // Stores the body as a new project, loads it back and returns its keys by name. The body is
  // taken by value because the clip scene is cut out of it. It must contain a clip scene:
  // otherwise a null entry would be appended to the stored scenes.
  std::map<std::string, std::string> keys_of(json body) {
    // A clip scene is written only by older writers: it goes in past the
    // store's checks, kept as stored.
    json clip_scene;
    auto& scenes = body["scenes"];
    for (auto it = scenes.begin(); it != scenes.end(); ++it)
      if ((*it)["type"] == "clip") {
        clip_scene = *it;
        scenes.erase(it);
        // The erase invalidates the loop's iterator, so the loop has to end here; only the first
        // clip scene is moved.
        break;
      }
    auto id = make_project(body, "Mutation");
    json stored = stored_column(id, "scenes");
    // The clip scene goes to the end of the stored list, after the blank scene, although its start
    // of 25 lies between the media card and the custom scene. Each copy is stored in this same
    // order, so the order itself causes no difference between keys.
    stored.push_back(clip_scene);
    write_column(id, "scenes", stored);
    // Loading has to follow the column write, or the script would lack the clip scene.
    auto script = load_project_script(id);
    // One work and assets folder for every copy: a key signs the files it
    // reads by path, and the copies must differ only in the edited field.
    return all_keys(script, *dir / "work", *dir / "assets");
  }

  static fs::path* dir;
  static e2e::PeerStandin* peer;
};
fs::path* KeyMutation::dir = nullptr;
e2e::PeerStandin* KeyMutation::peer = nullptr;

TEST_F(KeyMutation, EachStoredFieldChangesExactlyTheKeysThatReadIt) {
  const json base = project_body(*dir);
  const auto before = keys_of(base);
  // The same body is stored twice and gets two projects. If their keys differed, each row would
  // report changes that its edit did not cause, so the test stops here.
  ASSERT_EQ(keys_of(base), before) << "keys must not depend on the project's id";

  // Shared by the row that changes the output resolution. Keys left out, such as "scene:tc" and
  // "mastering", are thereby required to stay the same when the frame size changes.
  const std::set<std::string> resolution_keys = {
      "scene:bl", "scene:de", "provenance:cu", "vo_carrier:vo", "pip:pp", "assembly",
      "effects_comp", "caption", "transcript", "post", "preview"};
  // A key built on another key moves with it, which is why "assembly" comes with "effects_comp" in
  // these sets. For example, moving the blank scene from 40 to 41 widens the gap after the outro
  // from two seconds to three and must change those two keys and no scene key.
  const std::vector<Row> rows = {
      // Scene content.
      {"title tagline", set_scene("tc", "tagline", "New"), {"scene:tc"}},
      {"outro url", set_scene("ou", "url", "x.example"), {"scene:ou"}},
      {"screen caption", set_scene("sc", "caption", "Board"), {"scene:sc"}},
      {"demo caption", set_scene("de", "caption", "Stop"), {"scene:de"}},
      {"demo capture nonce", set_scene("de", "capture_nonce", 4), {"scene:de"}},
      {"media card fade", set_scene("mc", "fade_in", 0.25), {"scene:mc"}},
      {"media card label", set_scene("mc", "label", "intro"), {}},
      {"media card audio", set_scene("mc", "audio", "voice.wav"), {}},
      {"custom composition", set_scene("cu", "composition", "comp-z"), {"provenance:cu"}},
      {"talking-head text", set_scene("th", "text", "Meet the crew"),
       {"scene:th", "audio:th", "caption", "transcript"}},
      {"talking-head voice", set_scene("th", "voice", "ben"), {"scene:th", "audio:th"}},
      {"talking-head speed", set_scene("th", "speed", 0.9), {"scene:th", "audio:th"}},
      {"talking-head face", set_scene("th", "face", "f2"), {"scene:th"}},
      {"project source", set_project("source", "photo"), {"scene:th"}},
      // Timing.
      // Timing: the composite is keyed on the assembly above it.
      {"transition out", set_scene("sc", "transition_out", "fade"), {"assembly", "effects_comp"}},
      {"trim", set_scene("sc", "trim_out", 0.5), {"assembly", "effects_comp"}},
      {"pip hide", set_scene("th", "pip_hide", json::array({json::array({1, 2})})), {"assembly", "effects_comp"}},
      {"authored start after a gap", set_scene("bl", "start", 41), {"assembly", "effects_comp"}},
      {"gap fade before the first scene", set_scene("tc", "gap_fade_in", "fade"), {}},
      // The assembly burns the fades in as it joins.
      {"gap fade beside a real gap", set_scene("ou", "gap_fade_out", "fade"), {"assembly", "effects_comp"}},
      // Clips.
      {"composition clip offset", set_clip("co", "offset_x", 0.1), {"effect:co", "effects_comp"}},
      {"composition clip trim", set_clip("co", "trim_in", 0.5), {"effect:co", "effects_comp"}},
      {"clip z index", set_clip("hf", "z_index", 3), {"effects_comp"}},
      {"voice-over text", set_clip("vo", "text", "Now look"), {"vo_audio:vo", "caption", "transcript"}},
      {"voice-over start", set_clip("vo", "start", 16), {"effects_comp", "caption", "transcript"}},
      {"voice-over voice", set_clip("vo", "voice", "ben"), {"vo_audio:vo"}},
      {"voice-over duration", set_clip("vo", "duration", 4),
       {"vo_carrier:vo", "effects_comp", "caption", "transcript"}},
      {"voice-over speed", set_clip("vo", "speed", 0.8), {"vo_audio:vo"}},
      {"voice-over trim", set_clip("vo", "trim_out", 0.5),
       {"vo_carrier:vo", "effects_comp", "caption", "transcript"}},
      {"pip size", set_clip("pp", "pip_size", 0.3), {"pip:pp", "effects_comp"}},
      {"pip text", set_clip("pp", "text", "Bye"), {"pip:pp", "caption", "transcript"}},
      // Tracks and project.
      {"track volume", set_in("audio_tracks", "bed", "volume_db", -10), {"assembly", "effects_comp"}},
      {"generated track end", set_in("audio_tracks", "gen", "end_at", 27), {"music:gen", "assembly", "effects_comp"}},
      {"generated mood", set_in("audio_tracks", "gen", "mood", "epic"), {"music:gen"}},
      {"caption style", set_project("caption_style", "karaoke"), {"caption"}},
      {"caption position", set_project("caption_position", "top"), {"caption"}},
      {"caption font size", set_project("caption_font_size", 64), {"caption"}},
      {"caption accent", set_project("caption_accent", "#ff0000"), {"caption", "scene:sc", "scene:de"}},
      {"mastering target", set_project("mastering_target", "social"), {"mastering"}},
      {"music volume", set_project("music_volume_db", -12), {"assembly", "effects_comp"}},
      {"output resolution", set_project("output_resolution", "1080x1920"), resolution_keys},
      {"demo resolution stays out at its default", set_project("output_resolution", "1920x1080"), {}},
      // What the editor alone reads.
      {"clip locked", set_clip("co", "locked", true), {}},
      {"clip duration source", set_clip("vo", "duration_source", "actual"), {}},
      {"scene duration source", set_scene("th", "duration_source", "actual"), {}},
      {"pip source panel", set_clip("pp", "source_panel", 2), {}},
      {"speech fingerprint", set_scene("th", "speech_fingerprint", "abc"), {}},
      {"clip track", set_clip("co", "track", "overlay-2"), {}},
      {"clip duration anchor", set_clip("vo", "duration_anchor", "end"), {}},
      {"media source duration", set_scene("mc", "source_duration", 9.5), {}},
      {"composition update time", set_clip("hf", "composition_updated_at", "2026-01-01T00:00:00+00:00"), {}},
      {"project name", set_project("name", "Other"), {}},
  };
  for (const auto& row : rows) {
    // A fresh copy for each row, so edits never add up and each difference comes from one field.
    json body = base;
    row.edit(body);
    const auto after = keys_of(body);
    std::set<std::string> changed;
    // This pass finds keys that changed or vanished; the next finds keys that exist only after the
    // edit. Both are needed, since an edit could remove one key and add another.
    for (const auto& [name, key] : before)
      if (!after.count(name) || after.at(name) != key) changed.insert(name);
    for (const auto& [name, key] : after)
      if (!before.count(name)) changed.insert(name);
    // EXPECT lets the remaining rows run after a mismatch, and the label tells which edit failed.
    EXPECT_EQ(changed, row.changed) << row.what;
  }
}

}  // namespace
}  // namespace marketing
