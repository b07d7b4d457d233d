/*
 * Describes the project document, the bodies that create and update it, and the timeline view
 * settings. Templates list the settings, timeline and caption fields once and are applied to both
 * ProjectData and UpdateProjectRequest, so names, choices and bounds stay equal while member types
 * may differ, plain in one and optional in the other. The caption position has a codec of its own
 * because its JSON is either a word or a number.
 */
#include "server/models/project.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/record_fields.h"
#include "server/models/allowed_values.h"
#include "server/models/shared_fields.h"

namespace server::models {

using nlohmann::json;

namespace {

const std::vector<std::string> kSeriesTypes = {"overview", "spotlight"};
// Written as width, "x", height. Each built-in render profile's resolution() is in this list;
// "1280x720" is here without such a profile.
const std::vector<std::string> kOutputResolutions = {"1920x1080", "1280x720",  "3840x2160",
                                                     "1080x1920", "1080x1080", "1080x1350"};
const std::vector<std::string> kCaptionKeywords = {"top", "center", "bottom"};

// Holds no state, so one instance can serve all fields. The constraints argument is ignored
// because the choices and bounds are checked here. The target is written only on success, so
// refused input leaves the old value in place.
class CaptionPositionCodec : public base::record::Codec {
 public:
  bool read(const json& in, void* dst, base::record::Ctx& ctx, const base::record::Constraints*) const override {
    auto& out = *static_cast<CaptionPosition*>(dst);
    // Integers count as numbers too, so 0 and 1 are accepted along with 0.25. Both ends are
    // included: 1.0 passes and 1.01 is refused.
    if (in.is_number()) {
      double v = in.get<double>();
      if (v < 0.0) {
        ctx.error("greater_than_equal", "Input should be greater than or equal to 0.0", in);
        return false;
      }
      if (v > 1.0) {
        ctx.error("less_than_equal", "Input should be less than or equal to 1.0", in);
        return false;
      }
      // The keyword is emptied so that the default "bottom" does not linger beside the number and
      // make equal positions compare unequal.
      out = CaptionPosition{"", v};
      return true;
    }
    if (in.is_string()) {
      const auto& text = in.get_ref<const std::string&>();
      if (std::find(kCaptionKeywords.begin(), kCaptionKeywords.end(), text) != kCaptionKeywords.end()) {
        // The fraction must be cleared: if an earlier 0.4 stayed behind, write would give 0.4
        // instead of "top".
        out = CaptionPosition{text, std::nullopt};
        return true;
      }
    }
    // Reached by other JSON types and by text outside the list. The match is exact, so "Top" and
    // "0.5" both end here.
    ctx.error("literal_error",
              "Input should be " + base::record::quoted_choices(kCaptionKeywords) + ", or a number from 0.0 to 1.0",
              in);
    return false;
  }
  void write(const void* src, json& out, bool) const override {
    const auto& p = *static_cast<const CaptionPosition*>(src);
    // The fraction wins when set, even if a keyword is present, so a position read as the integer
    // 1 is written as 1.0.
    if (p.fraction) out = *p.fraction;
    else out = p.keyword;
  }
};

// The caption settings, with the same names, choices and bounds in the
// document and (each optional) in the update body.
template <class T>
void caption_fields(base::record::TableBuilder<T>& b) {
  // The template keyword is needed because the type of b depends on T. T must have a member for
  // each name listed, or the call does not compile.
  b.template field<&T::captions>("captions");
  b.template field<&T::caption_style>("caption_style")
      .one_of(CAPTION_STYLES);
  b.template field<&T::caption_position>("caption_position");
  b.template field<&T::caption_accent>("caption_accent");
  b.template field<&T::caption_base_color>("caption_base_color");
  b.template field<&T::caption_border_color>("caption_border_color");
  b.template field<&T::caption_font_family>("caption_font_family");
  b.template field<&T::caption_font_size>("caption_font_size").between(6, 400);
  b.template field<&T::caption_font_weight>("caption_font_weight").between(100, 900);
  b.template field<&T::caption_text_transform>("caption_text_transform").one_of({"none", "uppercase"});
  b.template field<&T::caption_outline_width>("caption_outline_width").between(0, 50);
  b.template field<&T::caption_letter_spacing>("caption_letter_spacing").between(-20.0, 40.0);
  b.template field<&T::caption_highlight_box_color>("caption_highlight_box_color");
  b.template field<&T::caption_gradient_start_color>("caption_gradient_start_color");
  b.template field<&T::caption_gradient_end_color>("caption_gradient_end_color");
  b.template field<&T::caption_pop_direction>("caption_pop_direction").one_of({"up", "down"});
}

// The presenter, music and output settings of the document and the update body.
template <class T>
void settings_fields(base::record::TableBuilder<T>& b) {
  b.template field<&T::brand_id>("brand_id");
  b.template field<&T::voice>("voice");
  b.template field<&T::source>("source");
  b.template field<&T::face>("face");
  b.template field<&T::default_avatar_profile>("default_avatar_profile");
  b.template field<&T::music>("music");
  b.template field<&T::music_volume_db>("music_volume_db");
  b.template field<&T::mastering_target>("mastering_target").one_of(MASTERING_TARGETS);
  b.template field<&T::output_resolution>("output_resolution").one_of(kOutputResolutions);
}

// The timeline lists and the closing text settings.
template <class T>
void timeline_and_script_fields(base::record::TableBuilder<T>& b) {
  // The element type comes from T: the document holds AnySceneModel scenes, the update body
  // SceneModel ones.
  b.template field<&T::scenes>("scenes");
  b.template field<&T::audio_tracks>("audio_tracks");
  b.template field<&T::effects_tracks>("effects_tracks");
  b.template field<&T::groups>("groups");
  caption_fields(b);
  b.template field<&T::strict_pronunciation>("strict_pronunciation");
  b.template field<&T::setup_script>("setup_script");
  b.template field<&T::teardown_script>("teardown_script");
  b.template field<&T::base_color>("base_color");
}

}  // namespace

const base::record::Codec& CaptionPosition::codec() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid.
  static const CaptionPositionCodec c;
  return c;
}

Q_RECORD_TABLE(ProjectMeta) {
  Q_FIELD(id).required();
  Q_FIELD(name).required();
  Q_FIELD(product);
  Q_FIELD(series_type).one_of(kSeriesTypes);
  Q_FIELD(created_at).required().datetime();
  Q_FIELD(updated_at).required().datetime();
  Q_FIELD(last_render).datetime();
  Q_FIELD(render_status).one_of({"idle", "rendering", "done", "error"});
  Q_FIELD(review_status).one_of({"in_progress", "reviewed", "complete"});
  Q_FIELD(needs_work);
  Q_FIELD(review_note);
  Q_FIELD(thumbnail);
  Q_FIELD(is_template);
}

// Name, product and series type sit inside meta here but at the top level of the update body, so
// an update has to carry them across.
Q_RECORD_TABLE(ProjectData) {
  Q_FIELD(meta).required();
  settings_fields(b);
  timeline_and_script_fields(b);
  Q_FIELD(text_policy_fixes);
}

// The id and timestamps that ProjectMeta requires have no field here, so they must come from
// whoever creates the project.
Q_RECORD_TABLE(CreateProjectRequest) {
  Q_FIELD(name).required();
  Q_FIELD(product);
  Q_FIELD(series_type).one_of(kSeriesTypes);
  Q_FIELD(voice);
  Q_FIELD(source);
  Q_FIELD(default_avatar_profile);
  Q_FIELD(brand_id);
}

Q_RECORD_TABLE(UpdateProjectRequest) {
  Q_FIELD(name);
  Q_FIELD(product);
  Q_FIELD(series_type).one_of(kSeriesTypes);
  settings_fields(b);
  // A plain flag rather than an optional one: it is false unless set, and it has no counterpart in
  // the document.
  Q_FIELD(allow_empty_scenes);
  timeline_and_script_fields(b);
  // Ties the table to fields_set. Without this the member would stay empty, and a null sent to
  // clear a field would look like a field left out.
  b.track_sent<&UpdateProjectRequest::fields_set>();
}

Q_RECORD_TABLE(TimelinePrefs) {
  Q_FIELD(zoom);
  Q_FIELD(snap_interval);
  Q_FIELD(show_guides);
  Q_FIELD(guides);
}

}  // namespace server::models
