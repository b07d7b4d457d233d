#pragma once
// The assembler: the rendered scene segments of one project become its base
// video. A talking head is folded as a card over the visual that follows it,
// the results are joined with crossfades, black gaps, trims and a lead gap,
// and the audio tracks (or else the music bed) are mixed under the narration,
// ducked by it. The join's own graph fits every segment into the output
// frame and locks it to 30 fps, so a scene's frames are encoded once.
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "domain/rendering/picture_pieces.h"
#include "marketing/script.h"
#include "domain/timeline/positions.h"

namespace marketing {

namespace fs = std::filesystem;

// Every failure of an assembly that is not an ffmpeg or probe failure.
Q_ERROR(AssemblyError, base::Error);

// The sidechaincompress parameters of each ducking profile ("subtle",
// "balanced", "strong"); the narration is the side-chain key.
const std::map<std::string, std::string, std::less<>>& SPEECH_DUCK_FILTERS();

// The inputs of one assembly after the segments and the output, in the
// order of `assemble`'s parameters, with their defaults. An empty list
// stands for an absent one; entries past the end of a list count as absent.
struct AssemblyOptions {
  std::string resolution = "1920x1080";  // "WxH"
  std::optional<fs::path> music;
  int music_volume_db = -18;
  // One per segment: "talking_head", "screen", "outro", "demo", "clip",
  // "custom", "blank". Absent: every segment is a talking head.
  std::vector<std::string> segment_types;
  // One per segment: the seconds it plays, its last frame held or its end
  // cut and its sound padded with silence or cut to fit; 0 or absent: as
  // rendered.
  std::vector<double> spans;
  double pip_size = 0.22;  // card video width as a fraction of W
  int pip_margin = 24;     // pixels from the top and right edges
  double transition_duration = 0.4;
  // One per segment: a talking head's hide windows, seconds of that segment.
  std::vector<std::optional<std::vector<Span>>> pip_hide;
  // One per boundary: "auto", "cut", a type, or "type:seconds".
  std::vector<std::optional<std::string>> transition_overrides;
  // Tracks whose `source` is the resolved file; they replace the music bed.
  std::vector<AudioTrack> audio_tracks;
  std::function<void(std::string_view line)> logger;  // absent: silent
  std::vector<double> gaps;                           // one per boundary: black before segment i+1
  std::vector<std::pair<double, double>> trims;       // one per segment: (trim_in, trim_out)
  double lead_gap = 0.0;                              // black before the first segment
  std::string audio_codec = "aac";                    // or "flac"
  int audio_sample_rate = 44100;
  // Fades from and to black (picture and sound) on the joined timeline,
  // burned in as it is encoded; they never add time.
  std::vector<domain::timeline::EdgeWindow> edge_fades;
  // Where to write the browser preview's picture too (video only), encoded
  // from the very frames of the master as the preview encodes them; absent:
  // not written.
  std::optional<fs::path> preview_video;
  // A folder of the assembly's own where the crossfade join's encoded pieces
  // (and merged cards) are kept between calls, each under a key of exactly
  // what makes its frames, so a call re-encodes only the pieces whose
  // inputs or plan changed; what the folder holds beyond one call's files
  // is removed after that call succeeds. Absent: nothing is kept.
  std::optional<fs::path> piece_store;
  // Told the joined picture's pieces (kept in `piece_store`) when the join
  // was made in pieces; absent, or a join in one encode: not called.
  std::function<void(const std::vector<domain::rendering::PicturePiece>& pieces)> on_picture_pieces;
  // Told a file holding only the assembled sound (joined, mixed, faded) as
  // soon as it is made, while the picture's pieces still encode, on a
  // thread of its own; the call returns only once it has returned. Only a
  // join in pieces with "flac" sound makes its sound ahead; the file may
  // still differ from the sound the call delivers (it is then not used).
  // Absent: the sound is mixed after the picture is joined.
  std::function<void(const fs::path& sound)> on_sound;
};

// Writes `output` (its folder made). The work happens in a hidden folder
// beside the output, removed in every case, and the result reaches
// `output` by one rename only when everything succeeded. Throws
// AssemblyError for bad input ("No segments to assemble.", "Unsupported
// assembly audio codec: x", "Lossless assembly output must use an MKV or
// FLAC container", an unreadable resolution) before anything is written;
// domain::rendering::CommandFailed "ffmpeg failed (exit N):" with ffmpeg's error
// tail; domain::rendering::MediaProbeError when a duration cannot be probed.
void assemble(const std::vector<fs::path>& segments, const fs::path& output, const AssemblyOptions& options = {});

// The encode of every picture of the master chain's pieces: libx264 at crf
// 16, preset "slow", in `pix_fmt`, ready for fast start.
std::vector<std::string> _master_video_encode(const std::string& pix_fmt);

// Encodes into `options.piece_store` the join pieces of `segments` (the
// first scenes of a timeline still being rendered) that cannot change with
// what follows them: every piece but those playing the last of them. Each
// is kept under the key the whole timeline's join gives it, so the join
// reuses it when it turns out the same and drops it otherwise. Runs only in
// encode places nothing else waits for, and returns when `stop` says so
// between encodes or when done. Best effort: a failure leaves no file and
// ends the work silently.
void encode_pieces_ahead(const std::vector<fs::path>& segments, const AssemblyOptions& options,
                         const std::function<bool()>& stop);

// How many inputs `assemble` joins for `segments` segments of
// `segment_types`: each talking head followed by a visual of another type is
// folded into it as a card. More than one, with crossfades, are joined in
// pieces laid end to end by their frames.
std::size_t _joined_inputs(const std::vector<std::string>& segment_types, std::size_t segments);

// "yuv420p" from 2160 lines on (where a 4:4:4 encode's memory is the
// limit), else "yuv444p".
std::string _intermediate_pix_fmt(int height);

// A segment's length as the join counts it when it is given no span: its
// picture's length as its container states it (the container's own where
// the picture's is not stated), in whole milliseconds, never its sound's.
// Throws when the segment cannot be probed.
double _assembled_seconds(const fs::path& segment);

// "not(between(t,A,B)+...)" with two decimals; "" without windows.
std::string _pip_enable_expr(const std::vector<Span>& windows);

// The geometry of the talking-head card in a W x H frame.
struct PipCard {
  int video_width = 0;   // whole part of W x pip_size
  int video_height = 0;  // video_width x 9 / 16, fraction dropped
  int x = 0;             // W - (video_width + 12) - margin
  int y = 0;             // margin
  int width() const { return video_width + 12; }
  int height() const { return video_height + 12; }
};
PipCard _pip_card(int width, int height, double pip_size, int pip_margin);

// Where a talking head and the visual after it lie on the timeline, within
// the card that merges them: each segment's trim cut ("start=A:end=B") when
// it is trimmed, the black of a gap between them and their crossfade in
// seconds (0: a cut), and so the second at which the visual starts (head
// length + gap - crossfade).
struct PipTiming {
  std::optional<std::string> head_trim;
  std::optional<std::string> visual_trim;
  // Their start and end seconds, the sound's cut.
  std::pair<double, double> head_trim_at{};
  std::pair<double, double> visual_trim_at{};
  double gap = 0.0;
  double crossfade = 0.0;
  double visual_start = 0.0;
  // The seconds each plays before its trim (AssemblyOptions::spans); 0: as
  // rendered.
  double head_span = 0.0;
  double visual_span = 0.0;
  // The seconds the visual plays after its trim (its span, else as rendered).
  double visual_length = 0.0;
};

// The filter graph that lays a talking head (input 0) as a card over the
// visual (input 1), both as rendered (each fitted into the frame in
// `pix_fmt` and locked to 30 fps first), and ends in [v]: the card for the
// head's length, the visual from `timing.visual_start` to its own end (its
// first frame held before that).
std::string _pip_filtergraph(int width, int height, const PipCard& card, const std::vector<Span>& hide,
                             const std::string& pix_fmt, const PipTiming& timing = {});

// Writes `talking_head` as a card over `visual` to `output`, as long as the
// two segments span on the timeline (head + gap + visual - crossfade): the
// head's sound, then the visual's, crossfaded as the join would (silence
// for a segment without sound). Throws CommandFailed.
void _merge_th_into_screen(const fs::path& talking_head, const fs::path& visual, const fs::path& output,
                           int width, int height, const PipCard& card, const std::vector<Span>& hide,
                           const std::string& pix_fmt, const std::string& codec, int sample_rate,
                           const PipTiming& timing = {});

// The concat demuxer's list: "file '<path>'" per file, joined by newlines,
// a quote inside a path escaped so it cannot end the name.
std::string _concat_list_text(const std::vector<fs::path>& files);

// One input of the crossfade graph.
struct XfadeInput {
  double duration = 0.0;
  std::string type;
  // Its video frames as read (0: unknown); it is laid by its duration,
  // whatever frames it has.
  long frames = 0;
  // The type its incoming boundary enters when it differs from `type` (a
  // merged card enters as its talking head and leaves as its visual).
  std::string entry_type;
};

// The one-pass join graph over inputs 0..n-1, ending in [vout] and [aout].
// Overrides, gaps and trims are read by input position (the assembly hands
// it the joined inputs' own, each merged card taking its head's boundary).
std::string _build_xfade_filtergraph(const std::vector<XfadeInput>& inputs, double transition_duration,
                                     const std::vector<std::optional<std::string>>& overrides,
                                     const std::vector<double>& gaps,
                                     const std::vector<std::pair<double, double>>& trims, double lead_gap);

// One piece of the joined video: frames [first_frame, end_frame) of the
// 30 fps timeline, made from emitted inputs from..to. A piece is one input
// alone or one run of overlapping crossfades, so no piece holds more inputs
// than its overlaps need.
struct JoinPiece {
  long first_frame = 0;
  long end_frame = 0;
  std::size_t from = 0;
  std::size_t to = 0;
  bool operator==(const JoinPiece&) const = default;
};

// The pieces of the chain `_build_xfade_filtergraph` describes, in order,
// covering its whole video once.
std::vector<JoinPiece> _plan_join_pieces(const std::vector<XfadeInput>& inputs, double transition_duration,
                                         const std::vector<std::optional<std::string>>& overrides,
                                         const std::vector<double>& gaps,
                                         const std::vector<std::pair<double, double>>& trims, double lead_gap);

// The profile's sidechaincompress parameters; "" or an unknown profile is
// "subtle".
std::string _speech_duck_filter(std::string_view profile);

// The track mix over the joined file (input 0, `duration` seconds) and the
// tracks' sources (inputs 1..), ending in [aout].
std::string _audio_tracks_filter(const std::vector<AudioTrack>& tracks, double duration);

// The music bed (input 1) at `music_volume_db` under the joined file's
// audio (input 0, `duration` seconds), ending in [aout].
std::string _music_filter(double duration, int music_volume_db);

}  // namespace marketing
