/*
 * Describes the catalogue entries and the bodies that change them. A stored avatar profile and its
 * upsert request share one template for their common fields, so a changed name or choice reaches
 * both. Entries refer to things by name, and nothing in these tables checks that a named voice,
 * face or source exists.
 */
#include "server/models/catalog.h"

#include "base/record_fields.h"
#include "server/models/allowed_values.h"

namespace server::models {

namespace {

// T is the record that owns the members. The text name and the member pointer are given
// separately, so a rename must change both; the compiler catches only a wrong member.
template <class T>
void avatar_profile_fields(base::record::TableBuilder<T>& b) {
  b.template field<&T::name>("name").required();
  b.template field<&T::voice>("voice");
  b.template field<&T::face>("face");
  b.template field<&T::source>("source");
  b.template field<&T::pip_size>("pip_size");
  b.template field<&T::pip_background>("pip_background");
  b.template field<&T::speed>("speed");
  b.template field<&T::animation_in>("animation_in").one_of(ANIMATIONS_IN);
  b.template field<&T::animation_out>("animation_out").one_of(ANIMATIONS_OUT);
  b.template field<&T::layout_overrides>("layout_overrides");
  b.template field<&T::thumbnail>("thumbnail");
}

}  // namespace

Q_RECORD_TABLE(VoiceEntry) {
  Q_FIELD(name).required();
  Q_FIELD(checkpoint).required();
  Q_FIELD(ref_audio);
  Q_FIELD(settings);
  Q_FIELD(metadata);
  Q_FIELD(remote_only);
}

Q_RECORD_TABLE(FaceEntry) {
  Q_FIELD(name).required();
  Q_FIELD(unet).required();
  Q_FIELD(settings);
}

Q_RECORD_TABLE(SourceEntry) {
  Q_FIELD(name).required();
  Q_FIELD(path).required();
  Q_FIELD(media_type).required().one_of({"video", "photo"});
}

Q_RECORD_TABLE(AvatarProfileEntry) { avatar_profile_fields(b); }

// The shared fields are members inherited from AvatarProfileEntry, so only make_default is new
// here.
Q_RECORD_TABLE(AvatarProfileUpsertRequest) {
  avatar_profile_fields(b);
  Q_FIELD(make_default);
}

Q_RECORD_TABLE(CalibrationEntry) {
  Q_FIELD(voice_id).required();
  Q_FIELD(checkpoint).required();
  Q_FIELD(words_per_second).required();
  Q_FIELD(sample_count).required();
  Q_FIELD(updated_at).required();
  Q_FIELD(seconds_per_char);
  Q_FIELD(char_sample_count);
}

Q_RECORD_TABLE(CatalogResponse) {
  Q_FIELD(voices).required();
  Q_FIELD(faces).required();
  Q_FIELD(sources).required();
  Q_FIELD(avatar_profiles);
  Q_FIELD(defaults).required();
  Q_FIELD(calibration);
}

Q_RECORD_TABLE(SetDefaultRequest) {
  Q_FIELD(kind).required().one_of({"voice", "face", "source", "avatar_profile"});
  Q_FIELD(name).required();
}

}  // namespace server::models
