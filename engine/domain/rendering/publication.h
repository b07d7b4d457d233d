#pragma once
// Publishing finished artifacts so that a killed render never leaves a half
// file under a final name: producers render into a temporary sibling,
// promote it by one atomic rename (or copy to a hidden name and rename), and
// write the claim last. A restart finds either a valid hit or a safe miss.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/held_folder.h"

namespace domain::rendering {

namespace fs = std::filesystem;

// A missing or empty artifact offered for publication.
Q_ERROR(PublicationError, base::Error);

// "." + stem + ".tmp-" + 32 random hex digits + suffix, beside `path`. The
// suffix stays last so ffmpeg still picks the container from the name, and
// the leading dot keeps it out of listings of finished files.
fs::path temporary_sibling(const fs::path& path);

// Renames a complete `temporary` over `destination` (folder made), its kept
// probe answers with it. Throws
// PublicationError "cannot promote a missing or empty artifact" and leaves
// `destination` as it was; `temporary` is gone afterwards in every case.
void promote_artifact(const fs::path& temporary, const fs::path& destination);

// Copies a complete `source` with its times to "." + name + ".tmp-" +
// `hex_digits` random hex digits beside `destination`, then renames it over
// `destination`. Throws PublicationError "cannot publish a missing or empty
// source artifact" (the destination unchanged) or a filesystem error; no
// temporary is left. The probe answers kept for `source` are kept for the
// copy too (media_probe.h).
void publish_copy(const fs::path& source, const fs::path& destination, std::size_t hex_digits = 16);

// publish_copy into `folder`, held open, under `destination`'s file name
// (HeldFolder::copy_in): the copy lands in that very folder whatever
// `destination`'s path leads to by now, and nothing else is written there.
// The probe answers kept for `source` are kept for the copy at
// delivered_probes_path(`work`, its name). Returns the delivered file's
// identity. Throws PublicationError as publish_copy, or std::system_error.
base::FileId publish_copy(const fs::path& source, const base::HeldFolder& folder, const fs::path& destination,
                          const fs::path& work);

// Where the probe answers of the delivered file `name` are kept: in the
// "delivered" folder of the render's work folder `work`, an engine folder,
// not the delivery folder. A reader of the delivered file opened through
// its folder finds them there (KeptProbesAt, media_probe.h).
fs::path delivered_probes_path(const fs::path& work, const std::string& name);

// The line a render child of the engine prints for each file it delivered:
// DELIVERED_LINE, then "<device>:<inode>:<status-change ns> <name>". The
// engine removes, when the render fails, only the files such lines name,
// never a file another render delivered under the same name.
inline constexpr std::string_view DELIVERED_LINE = "Delivered file ";
std::string delivered_line(const base::FileId& id, const std::string& name);
// The file a delivered_line names; nullopt for any other line.
std::optional<base::FileId> parse_delivered_line(std::string_view line);

// Publishes a finished `temporary` with its claim: any old claim at
// `sidecar` goes first, then the promotion, then `key` is written. A kill or
// failure at any point leaves the old artifact under its old claim, or an
// artifact without a claim (a miss), never one artifact under another's key.
// The artifact's probe answers are kept from then on (media_probe.h).
// Errors as promote_artifact and the claim write; no temporary stays behind.
void publish_claimed(const fs::path& temporary, const fs::path& destination, const fs::path& sidecar,
                     std::string_view key);

// The one way a producer publishes: `render(temporary)` writes the artifact
// into a temporary sibling of `destination`; it is promoted, then `key` is
// written to the claim at `sidecar`. Any old claim goes before the promotion,
// so a failed claim write leaves the new artifact without a claim (a miss)
// rather than under a claim it does not match. Errors of the render, the
// promotion or the claim write propagate; the temporary never stays behind.
void publish_rendered(const fs::path& destination, const fs::path& sidecar, std::string_view key,
                      const std::function<void(const fs::path& temporary)>& render);

// Whether `name` is one of the temporary names that publication and
// atomic writes give files ("<name>.tmp-<hex>", "." + stem + ".tmp-<hex>" +
// suffix).
bool is_temporary_name(const std::string& name);

// Removes every file with a temporary name below `folder`, and the kept
// probe answers of such a file (media_probe.h) (symbolic links
// are not followed), or only in `folder` itself when not `recursive`; for
// the caller that knows no render writes there now. The paths removed;
// errors are ignored.
std::vector<fs::path> remove_stale_temporaries(const fs::path& folder, bool recursive = true);

// Removes `path` when it exists, and its kept probe answers; never throws.
void remove_quietly(const fs::path& path) noexcept;

}  // namespace domain::rendering
