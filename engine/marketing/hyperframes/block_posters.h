#pragma once
// The catalogue's posters: each block page drawn once in headless Chromium,
// at its schema's defaults and a moment from the middle of its timelines, and
// kept as a small picture beside the composition posters. A picture needs no
// script in the page that shows it, so it draws under any content policy.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace marketing::hyperframes {

// How far into each registered timeline the poster shows the block.
inline constexpr double BLOCK_POSTER_AT = 0.6;
// The 1920 x 1080 page is drawn at this scale: a 480 x 270 picture.
inline constexpr double BLOCK_POSTER_SCALE = 0.25;

// Where the poster of the catalogue page `page_file` as it reads now lives:
// POSTERS_DIR / "blocks" / "{file stem}-{16 hex}.png", the hex from the
// SHA-256 of the page's text and of how posters are drawn, so an edited page
// gets a new one. nullopt when the page cannot be read.
std::optional<std::filesystem::path> block_poster_path(const std::filesystem::path& page_file);

// What became of a poster asked for.
struct BlockPoster {
  enum class Outcome {
    drawn,          // `file` holds it
    busy,           // another call is drawing the catalogue now: ask again shortly
    tools_missing,  // no browser to draw with; `missing` says which tool and where
                    // it was looked for. Nothing is remembered: once the tool is
                    // there, the next call draws.
    failed,         // the browser could not draw this page: not tried again until
                    // its text changes
  };
  Outcome outcome = Outcome::failed;
  std::filesystem::path file;
  std::vector<std::string> missing;
};

// The poster of `page_file`, drawn now when there is none for its text, and
// with it every page of `catalogue` that lacks one: one browser draws them
// all, so opening the catalogue starts one browser, not one a block. An older
// poster of the same page is removed. A call that finds another drawing
// answers `busy` at once instead of waiting for it; the drawing call blocks
// while the browser draws.
BlockPoster ensure_block_poster(const std::filesystem::path& page_file,
                                const std::vector<std::filesystem::path>& catalogue);

}  // namespace marketing::hyperframes
