#pragma once
// Composition lanes rendered one take at a time by MusicGen: each take has a
// seed of its own derived from the track's, a lane keeps up to four
// alternate takes, and the routes render, choose, batch and mix the lanes.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace api::music {

inline constexpr size_t MAX_STEM_ALTERNATES = 4;

// nullopt without a base; else (base + Σ position × code point of `key`,
// positions from 1) modulo 2147483647, never negative.
std::optional<int64_t> _stable_seed(std::optional<int64_t> base, const std::string& key);

// Renders one take of lane `stem_id` of `track` and stores it (as the lane's
// take, or as an alternate); returns the lane as stored. Throws HttpError
// 404 "Stem not found", the 400s of a missing generator or a bad duration or
// guidance, 500 "Stem generation returned no output", and the adapter's
// failure, after marking the lane "error" only for the missing output.
nlohmann::json _render_stem(const nlohmann::json& track, const std::string& stem_id, bool save_as_alternate);

}  // namespace api::music
