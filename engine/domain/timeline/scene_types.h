#pragma once
// The "type" tags of stored scenes, in one place for the scene records, their
// stored form and the timeline math. A new scene type starts here and in the
// records' unions; nothing else lists the types.
namespace domain::timeline::scene_types {

inline constexpr char TALKING_HEAD[] = "talking_head";
inline constexpr char SCREEN[] = "screen";
inline constexpr char STAT_CARD[] = "stat_card";
inline constexpr char TITLE_CARD[] = "title_card";
inline constexpr char OUTRO[] = "outro";
inline constexpr char DEMO[] = "demo";
inline constexpr char MEDIA_CARD[] = "media_card";
inline constexpr char CHAPTER_MARKER[] = "chapter_marker";
inline constexpr char CUSTOM[] = "custom";
inline constexpr char BLANK[] = "blank";
// The legacy stand-alone lower third: read from old data, never a scene now.
inline constexpr char LOWER_THIRD[] = "lower_third";

// Segment type of media cards when the crossfade rules pick a transition; the
// other segment types are scene types.
inline constexpr char CLIP_SEGMENT[] = "clip";

}  // namespace domain::timeline::scene_types
