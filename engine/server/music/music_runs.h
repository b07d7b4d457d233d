#pragma once
// One generated take of a music track from its stored settings: the prompt
// (extended by key, arrangement and video analysis), duration, model,
// guidance and seed. The generate route queues it on the music worker; the
// render command line's music-generate runs it in a child process.
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "server/music/music_jobs.h"

namespace server::music {

// Receives each reported stage's message.
using LogFn = std::function<void(const std::string& message)>;

// The arrangement's sections when it is an object holding a list, else none.
std::vector<nlohmann::json> _arrangement_sections(const nlohmann::json& track);

// "" without a key; else key and key_mode joined by a blank, trimmed.
std::string _key_descriptor(const nlohmann::json& track);

// The full prompt: the user's (or the video analysis's, by the
// arrangement's generation_source), the key, up to 8 arrangement sections
// with the consistency sentence, and the avoid list.
std::string _generation_prompt(const nlohmann::json& track);

// The continuation threshold of the music settings, read on every call.
double _continuation_threshold();

// A number as the record holds it: integers as written, reals in their
// shortest form with at least one decimal; texts as they are.
std::string number_text(const nlohmann::json& value);

// Generates one take into the track's draft file and stores the outcome;
// every stage goes to the progress registry and its message to `log`.
// Cancels and progress go through `jobs`. Throws the MusicError Missing of
// a missing track before anything else, and a failure of the final write;
// any other failure ends as the track's error.
void run_track_generation(music_jobs::MusicJobs& jobs, const std::string& track_id, const LogFn& log = {});

// The render command line's music-generate: one take, on a record of its own, each stage's message
// printed as a line on `out` and flushed at once. 1 when the track ends in
// "error" or does not exist (its message on `err`), else 0.
int music_generate_command(const std::string& track_id, std::ostream& out, std::ostream& err);

// A seed drawn uniformly from 1 to 2147483647.
int64_t roll_seed();

}  // namespace server::music
