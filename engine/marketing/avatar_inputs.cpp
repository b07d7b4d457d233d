// Voice resolution, effective speech settings and the respelling cache.
#include "marketing/avatar_inputs.h"

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "pellowin_core/settings.h"
#include "server/connections/pellowin_client.h"
#include "server/db.h"

namespace marketing {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr double PRONOUNCE_CACHE_TTL_S = 30.0;
// Passing this size starts a sweep of expired entries; it is no hard cap, since entries still
// fresh stay.
constexpr size_t PRONOUNCE_CACHE_TRIM_AT = 4096;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string strip(const std::string& text) {
  size_t a = 0, b = text.size();
  while (a < b && is_blank(text[a])) ++a;
  while (b > a && is_blank(text[b - 1])) --b;
  return text.substr(a, b - a);
}

// The catalogue and settings as stored; defaults when the database cannot be
// read, so a status poll on a fresh engine still answers.
std::pair<json, nlohmann::ordered_json> catalog_and_settings() {
  // A failure here throws; both callers catch it and put the built-in defaults in place.
  auto db = server::get_db();
  server::init_db(db);
  return {pellowin_core::load_catalog(db), pellowin_core::load_settings(db)};
}

// A value of another type, such as the text "1.2", counts as absent, so the caller moves on to its
// next source.
const json* find_number(const base::JsonObject& settings, const char* name) {
  const json& doc = settings.get();
  if (!doc.is_object()) return nullptr;
  auto it = doc.find(name);
  return it != doc.end() && it->is_number() ? &*it : nullptr;
}

// A missing group, a group that is no object and a value that is no number all give the fallback.
template <typename T>
T dotted_number(const nlohmann::ordered_json& settings, const char* group, const char* name, T fallback) {
  auto g = settings.find(group);
  if (g == settings.end() || !g->is_object()) return fallback;
  auto it = g->find(name);
  return it != g->end() && it->is_number() ? it->get<T>() : fallback;
}

}  // namespace

std::optional<std::string> _normalize_voice_selection(const std::optional<std::string>& selection) {
  if (!selection || selection->empty()) return selection;
  const std::string& s = *selection;
  // For "narrator-02 (Warm, British female)" the blank at index 11 is followed by "(" at 12, so
  // "narrator-02" is returned. In "Studio Voice (x)" the first blank leads to "V", so the scan
  // goes on and keeps both words. A text of blanks alone never enters the loop and comes back
  // unchanged.
  size_t start = 0;
  while (start < s.size() && is_blank(s[start])) ++start;
  // The shortest non-empty run followed by blanks and "(".
  for (size_t end = start + 1; end < s.size(); ++end) {
    if (!is_blank(s[end])) continue;
    size_t k = end;
    while (k < s.size() && is_blank(s[k])) ++k;
    if (k < s.size() && s[k] == '(') {
      auto bare = strip(s.substr(start, end - start));
      if (!bare.empty()) return bare;
    }
  }
  return selection;
}

namespace {

// With no voice chosen and no default voice, the one voice there is, in the
// local catalogue and the avatar engine's list together (the voices the
// editor offers); nullopt when there are none or several to choose from.
std::optional<std::string> only_voice(const json& catalog) {
  // A configured default ends the search before the engine is asked; the catalogue then applies
  // that default itself.
  const auto defaults = catalog.find("defaults");
  if (defaults != catalog.end() && defaults->is_object()) {
    const auto named = defaults->find("voice");
    if (named != defaults->end() && named->is_string() && !named->get<std::string>().empty()) return std::nullopt;
  }
  // A set, so a voice listed both locally and by the engine counts once and can still be the only
  // one.
  std::set<std::string> names;
  if (const auto local = catalog.find("voices"); local != catalog.end() && local->is_object())
    for (const auto& item : local->items()) names.insert(item.key());
  try {
    const json remote = server::connections::pellowin_client::get_catalog();
    if (const auto voices = remote.find("voices"); voices != remote.end() && voices->is_array())
      for (const auto& entry : *voices)
        if (entry.is_object() && entry.value("name", json()).is_string() && !entry["name"].get<std::string>().empty())
          names.insert(entry["name"].get<std::string>());
  } catch (const std::exception&) {
    // An unreachable engine lists no voice of its own.
  }
  if (names.size() != 1) return std::nullopt;
  return *names.begin();
}

// The voice of `selection` with the catalogue already read.
pellowin_core::VoiceSelection resolve_voice_in(const std::optional<std::string>& selection, const json& catalog) {
  // The order matters: the selection is reduced to its bare name, an empty one may be filled by
  // the only voice, then the local catalogue answers, and the engine is asked only if that answer
  // lacks reference audio.
  auto name = _normalize_voice_selection(selection);
  if (!name || name->empty())
    if (auto only = only_voice(catalog)) name = only;
  auto local = pellowin_core::resolve_voice(name, catalog);
  // Without any name there is nothing to look up at the engine, so the catalogue's default is
  // returned even if it has no reference audio.
  if (local.ref_audio || !name || name->empty()) return local;
  const auto local_voices = catalog.find("voices");
  const bool listed_locally =
      local_voices != catalog.end() && local_voices->is_object() && local_voices->contains(*name);
  // A name neither catalogue holds would otherwise go to the engine as a
  // checkpoint path, and the engine would fail on it (or load a stray file).
  auto unknown = [&] {
    // A voice the local catalogue lists keeps its local answer, even when the engine does not know
    // it.
    if (!listed_locally) throw UnknownVoiceError("Voice '" + *name + "' is not in the voice catalogue or the avatar engine's voice list.");
    return local;
  };
  try {
    auto remote = server::connections::pellowin_client::get_catalog();
    auto voices = remote.find("voices");
    if (voices == remote.end() || !voices->is_array()) return unknown();
    for (const auto& entry : *voices) {
      // Comparing whole JSON values means an entry whose name is missing or not text never
      // matches. The match is exact, including case.
      if (!entry.is_object() || entry.value("name", json()) != json(*name)) continue;
      auto ckpt = entry.value("checkpoint", json());
      auto ref = entry.value("ref_audio", json());
      // The engine knows the name but cannot supply both checkpoint and reference audio, so the
      // local answer stands. This is not an unknown voice, and no half-filled selection leaves
      // here.
      if (!ckpt.is_string() || ckpt.get<std::string>().empty() || !ref.is_string() ||
          ref.get<std::string>().empty())
        return local;
      pellowin_core::VoiceSelection voice;
      voice.name = *name;
      voice.checkpoint = ckpt.get<std::string>();
      voice.ref_audio = std::filesystem::path(ref.get<std::string>());
      // Settings that are no object become an empty one, so the later lookups of speed and steps
      // fall through to the global settings.
      auto settings = entry.value("settings", json::object());
      voice.settings = settings.is_object() ? settings : json::object();
      return voice;
    }
  } catch (const UnknownVoiceError&) {
    // Thrown by unknown() inside this try; it is an answer about the name and must not be taken
    // for an unreachable engine.
    throw;
  } catch (const std::exception&) {
    // An unreachable engine (or an unreadable answer) holds no voice.
  }
  return unknown();
}

}  // namespace

// Runs the full resolution, so a voice without local reference audio can cost a request to the
// engine.
std::optional<std::string> _resolved_voice_id_or_none(const std::optional<std::string>& selection) {
  try {
    return _resolve_voice_for_pellowin_engine(selection).name;
  } catch (const pellowin_core::CatalogKeyError&) {
    return std::nullopt;  // no voice configured anywhere
  }
}

pellowin_core::VoiceSelection _resolve_voice_for_pellowin_engine(const std::optional<std::string>& selection) {
  json catalog;
  try {
    // Only the catalogue read is guarded. Errors from resolving the voice happen outside the try
    // and reach the caller.
    catalog = catalog_and_settings().first;
  } catch (const std::exception&) {
    catalog = pellowin_core::default_catalog();
  }
  return resolve_voice_in(selection, catalog);
}

EffectiveAvatarInputs _resolve_effective_avatar_inputs(const TalkingHeadScene& scene,
                                                       const std::optional<std::string>& voice_name,
                                                       const std::optional<std::string>& source_name,
                                                       bool resolve_visual_source) {
  EffectiveAvatarInputs in;
  json catalog;
  try {
    // Both values come as one pair, so a failed read replaces both and stored settings are never
    // mixed with the default catalogue.
    std::tie(catalog, in.settings) = catalog_and_settings();
  } catch (const std::exception&) {
    catalog = pellowin_core::default_catalog();
    in.settings = pellowin_core::DEFAULT_SETTINGS();
  }
  // A scene voice that is present but empty still wins over voice_name; the resolution then treats
  // it as no choice.
  in.voice = resolve_voice_in(scene.voice ? scene.voice : voice_name, catalog);
  if (resolve_visual_source) in.face = pellowin_core::resolve_face(scene.face, catalog);
  auto source = scene.source ? scene.source : source_name;
  if (resolve_visual_source || source) in.source = pellowin_core::resolve_source(source, catalog);

  // The first source that has a number wins: with no scene speed, a voice speed of 1.2 and a
  // global 1.0, the result is 1.2. The last resort, 1.1, equals the default of the struct.
  if (scene.speed) {
    in.tts_speed = *scene.speed;
  } else if (const json* speed = find_number(in.voice.settings, "speed")) {
    in.tts_speed = speed->get<double>();
  } else {
    in.tts_speed = dotted_number<double>(in.settings, "tts", "speed", 1.1);
  }
  if (const json* nfe = find_number(in.voice.settings, "nfe_steps")) {
    // Read as a double and then cut to a whole number, so a stored 24.9 gives 24 steps.
    in.tts_nfe = static_cast<int>(nfe->get<double>());
  } else {
    in.tts_nfe = static_cast<int>(dotted_number<double>(in.settings, "tts", "nfe_steps", 32));
  }
  auto device = in.settings.find("device");
  // A missing or null device keeps the struct's default. A value that is not text is written out
  // as JSON, so the number 0 becomes "0".
  if (device != in.settings.end() && !device->is_null())
    in.tts_device = device->is_string() ? device->get<std::string>() : device->dump();
  return in;
}

namespace {

using PronounceKey = std::pair<std::string, std::optional<std::string>>;
// Guards pronounce_cache; the lookup, the store and the clearing each take it.
std::mutex pronounce_mutex;
std::map<PronounceKey, std::pair<std::string, Clock::time_point>> pronounce_cache;

}  // namespace

void clear_pronunciation_cache() {
  std::lock_guard lock(pronounce_mutex);
  pronounce_cache.clear();
}

std::string _pronounce_for_voice(const std::string& text, const std::optional<std::string>& voice_id) {
  auto& mutex = pronounce_mutex;
  auto& cache = pronounce_cache;
  using Key = PronounceKey;
  const auto ttl = std::chrono::duration<double>(PRONOUNCE_CACHE_TTL_S);
  Key key{text, voice_id};
  {
    std::lock_guard lock(mutex);
    auto it = cache.find(key);
    // An expired entry is not erased here; the fresh answer overwrites it below. The steady clock
    // keeps changes of the system time from stretching or cutting an entry's life.
    if (it != cache.end() && Clock::now() - it->second.second < ttl) return it->second.first;
  }
  // Asked outside the lock: one slow engine must not stall every poll.
  std::string spoken = server::connections::pellowin_client::apply_pronunciations(text, voice_id);
  std::lock_guard lock(mutex);
  auto now = Clock::now();
  // Two threads that miss the same key at once may both ask the engine; the later store replaces
  // the earlier one. The time is taken after the answer, so a slow request does not use up the
  // entry's life.
  cache[key] = {spoken, now};
  // The 4097th entry triggers the sweep. The entry just stored has age zero and survives it.
  if (cache.size() > PRONOUNCE_CACHE_TRIM_AT) {
    for (auto it = cache.begin(); it != cache.end();)
      it = now - it->second.second >= ttl ? cache.erase(it) : std::next(it);
  }
  return spoken;
}

}  // namespace marketing
