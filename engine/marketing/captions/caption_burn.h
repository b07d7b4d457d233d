#pragma once
// The render's captions stage: words timed from the authored narration, the
// caption document written beside the output, and the burn with ffmpeg.
#include <filesystem>
#include <string>
#include <vector>

#include "base/errors.h"
#include "marketing/captions/caption_document.h"
#include "domain/rendering/picture_pieces.h"

namespace marketing::captions {

// ffmpeg exited non-zero while burning the captions.
Q_ERROR(CaptionBurnError, base::Error);

// One spoken stretch of the narration: the clip's text as stored and its
// place on the timeline in seconds. Its index in the list is its segment
// number.
struct NarrationSegment {
  std::string text;
  double start = 0.0;
  double duration = 0.0;
};

// The words of each segment, sharing the segment's time in proportion to
// their letters and digits so that they fill it exactly. Blank or zero-length
// segments add nothing but keep their number.
std::vector<Word> authored_words(const std::vector<NarrationSegment>& narration);

// The program of the optional speech recogniser, looked up on the search
// path: a command line that takes the media, "--model", "--word_timestamps
// True", "--output_format json" and "--output_dir", and writes "<media
// stem>.json" there with "segments", each holding "words" with "word",
// "start" and "end".
inline constexpr const char* SPEECH_RECOGNIZER_PROGRAM = "whisper";

// Words recognised in the audio of `media` with model `model_name`, "seg"
// the recognised segment's index. Recognition is optional: without the
// recogniser, or on any failure of it, the list is empty, never an error.
std::vector<Word> transcribe_words(const std::filesystem::path& media, const std::string& model_name = "base");

// The caption document of `output`: its suffix replaced by ".ass".
std::filesystem::path caption_document_path(const std::filesystem::path& output);

// Draws `document` onto `video` with an ffmpeg that has the "ass" filter
// (H.264, audio copied unchanged) into `output` and returns it. Throws
// domain::rendering::FFmpegNotFound without such an ffmpeg and CaptionBurnError when
// ffmpeg fails or the filter reports an error (ffmpeg may still exit 0); a
// failed burn leaves no output behind.
std::filesystem::path burn_captions(const std::filesystem::path& video, const std::filesystem::path& document,
                                    const std::filesystem::path& output);

// A burn made piece by piece: the picture's pieces (the video's own picture,
// cut where its pieces meet), the folder that keeps burned pieces between
// calls, and the encode they are made with, the pieces' own, so the joined
// picture stays one stream.
struct PieceBurn {
  std::vector<domain::rendering::PicturePiece> pieces;
  std::filesystem::path store;
  std::vector<std::string> encode;
  // Told the output's pieces when given.
  std::vector<domain::rendering::PicturePiece>* burned = nullptr;
};

// Draws `document` as burn_captions does, but encodes only the pieces that
// show a caption: the others are joined as they are, and a piece burned
// before with the same captions over the same frames is taken from the
// store. The sound of `video` is copied. The store keeps only this call's
// pieces afterwards. Throws as burn_captions.
std::filesystem::path burn_captions_by_pieces(const PieceBurn& burn, const std::filesystem::path& video,
                                              const std::filesystem::path& document,
                                              const std::filesystem::path& output);

// The captions stage: the narration's words in the document of `options`,
// burned into `output`. Without words the video is stream-copied and no
// document is written. Throws CaptionValueError for unusable settings and
// the errors of burn_captions.
std::filesystem::path add_authored_captions(const std::filesystem::path& video, const std::filesystem::path& output,
                                            const std::vector<NarrationSegment>& narration,
                                            const CaptionOptions& options = {},
                                            const PieceBurn* by_pieces = nullptr);

// The same with recognised words and the default look: only the resolution,
// accent colour, voice windows, style and position of `options` apply.
std::filesystem::path add_word_captions(const std::filesystem::path& video, const std::filesystem::path& output,
                                        const CaptionOptions& options = {}, const std::string& model_name = "base");

}  // namespace marketing::captions
