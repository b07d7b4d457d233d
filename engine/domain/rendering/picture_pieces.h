#pragma once
// A picture kept in pieces: each piece a stretch of frames encoded on its
// own (starting on a key frame, with the same encoder settings as the
// others), so a pass that changes some stretches re-encodes only their
// pieces and joins the rest to them by a stream copy.
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace domain::rendering {

namespace fs = std::filesystem;

// One piece: its file (picture only), the key of what made its frames and
// how many frames it holds at 30 fps.
struct PicturePiece {
  fs::path file;
  std::string key;
  long frames = 0;
};

// Writes the pieces of the picture made under `owner_key` to `list`.
void write_picture_pieces(const fs::path& list, const std::vector<PicturePiece>& pieces,
                          const std::string& owner_key);

// The pieces `list` holds for `owner_key`; nullopt when it holds another
// key's, cannot be read, or any piece is no longer there or lies outside the
// list's own folder.
std::optional<std::vector<PicturePiece>> read_picture_pieces(const fs::path& list, const std::string& owner_key);

// The concat demuxer's list: "file '<path>'" per file, joined by newlines,
// a quote inside a path escaped so it cannot end the name.
std::string concat_list_text(const std::vector<fs::path>& files);

// The concat demuxer's list of `pieces` laid end to end by their frames at
// 30 fps: each file is given the length of its frames on the demuxer's
// microsecond clock, so frame n of the joined picture plays at n/30 s. Left
// to itself the demuxer lays each piece after the length its container
// states, which an MP4 rounds up to the millisecond: a millisecond late per
// piece, the picture fell behind its sound as the pieces added up.
std::string pieces_list_text(const std::vector<PicturePiece>& pieces);

// The pieces' pictures joined in order by a stream copy, with the sound of
// `sound` (when it has any) copied under them, into `output`. `scratch` is a
// folder for the concat list. Throws CommandFailed.
void join_picture_pieces(const std::vector<PicturePiece>& pieces, const fs::path& sound, const fs::path& output,
                         const fs::path& scratch);

// Each piece's picture encoded with `encode` (options between the input and
// the output) into `store`, kept there under the piece's key and the encode,
// so a piece kept by an earlier call is not encoded again; the encodes run
// side by side. The results are joined by a stream copy into `output`
// (picture only). The store keeps only this call's files afterwards.
// Throws CommandFailed.
void encode_picture_pieces(const std::vector<PicturePiece>& pieces, const std::vector<std::string>& encode,
                           const fs::path& store, const fs::path& output);

// Removes the files of `store` that are not in `used`: pieces of an earlier
// version, temporaries of a killed run. Errors are ignored.
void drop_unused_files(const fs::path& store, const std::set<fs::path>& used);

}  // namespace domain::rendering
