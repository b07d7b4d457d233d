#pragma once
// Presenter matting for keyed PIP cards: a person-matting model, run in its
// own machine-learning environment by "matting_runner.py" (in the "post"
// folder beside the marketing modules), cuts the presenter out of a whole
// talking-head segment. Runner and weights lie outside the engine; when they
// are missing or fail, callers fall back to ordinary card rendering.
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "marketing/effect_keys.h"

namespace marketing::matting {

namespace fs = std::filesystem;

inline constexpr const char* MODEL_FILENAME = "rvm_mobilenetv3.pth";
// Enters the matte key, the card key and the provenance of keyed cards.
inline constexpr const char* MODEL_VERSION = MATTE_MODEL_VERSION;
inline constexpr double FEATHER_SIGMA = 1.5;
inline constexpr int DESPILL_BAND_SLOPE = 4;

// A failed matting run, with the runner's diagnostic text.
class MattingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The environment's interpreter: MATTING_ENV_PYTHON when set (that file or
// nothing); in installed mode or with QUORVANE_ML_DIR the "matting"
// environment of the ML bundle (a failed lookup is nothing); else
// "bin/python" under MATTING_ENV_PREFIX (or the development default).
std::optional<fs::path> interpreter();
// MODEL_FILENAME in MATTING_MODEL_DIR (or the development default).
fs::path checkpoint_path();
// The runner script's place.
fs::path runner_script();

// True only when the interpreter and the checkpoint both exist; never throws.
bool available();

// Runs the runner over the whole `source` into `output` (ProRes 4444 with
// alpha, same timing). The output path on success; absent on any failure,
// or MattingError when `raise_on_error`.
std::optional<fs::path> matte_person(const fs::path& source, const fs::path& output, bool raise_on_error = false);

}  // namespace marketing::matting
