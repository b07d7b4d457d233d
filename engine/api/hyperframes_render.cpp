// The render stream of a saved composition, its status, stop, history and
// media, all through the composition render runtime.
#include <algorithm>
#include <charconv>
#include <climits>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/record.h"
#include "marketing/hyperframes/render_folders.h"
#include "jobs/hyperframes_status_registry.h"
#include "server/hyperframes_store.h"
#include "api/hyperframes_internal.h"
#include "server/store_errors.h"
#include "tessarine_shared/event_stream.h"
#include "tessarine_shared/http_error.h"

namespace api::hyperframes_routes {

namespace {

namespace fs = std::filesystem;
namespace hf = marketing::hyperframes;
namespace runtime = server::hyperframes_runtime;
namespace statuses = ::jobs::hyperframes_status_registry;
using statuses::StatusRegistry;
using nlohmann::json;
using nlohmann::ordered_json;
using tessarine_shared::EventStream;
using tessarine_shared::HttpError;
using tessarine_shared::Request;
using tessarine_shared::Response;
using tessarine_shared::SseEvent;
using namespace std::chrono_literals;

// The shortest gap between two status reads of one follower. Lines logged within it go out
// together at the next read.
constexpr auto FOLLOW_INTERVAL = 300ms;

// One lock for all compositions. It has to span both the status check and start_render, or two
// streams could each see no render and start one.
std::mutex start_mutex;

// "Last-Event-ID" as a whole decimal number with an optional leading minus;
// a missing or other value is -1.
long long last_event_id(const Request& request) {
  const std::string text = request.header("Last-Event-ID").value_or("");
  const size_t digits_at = text.starts_with("-") ? 1 : 0;
  // Covers a missing header, a lone "-", and signs, blanks or letters anywhere else: "+5" and "5 "
  // both give -1.
  if (text.size() == digits_at || text.find_first_not_of("0123456789", digits_at) != std::string::npos) return -1;
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The text is known to be digits here, so overflow is the one failure left. It is clamped by
  // sign, which keeps a huge id a reconnect and a hugely negative one a fresh start.
  if (ec == std::errc::result_out_of_range) return digits_at ? LLONG_MIN : LLONG_MAX;
  return value;
}

// What the stored composition asks a render to make.
runtime::RenderRequest render_request(const std::string& comp_id, const ordered_json& doc) {
  // A field of the wrong type is treated as missing, so an odd document does not throw here.
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  runtime::RenderRequest r;
  r.composition_id = comp_id;
  r.block_name = text("block_name").value_or("");
  if (auto it = doc.find("variables"); it != doc.end() && it->is_object()) r.variables = json(*it);
  // The id becomes the file name as it stands, which is why saving under a caller's id requires a
  // usable file name.
  r.output_name = comp_id + ".mp4";
  r.draft_html = text("draft_block_html");
  // Passed on whatever its type, null included, unlike variables, which must be an object to be
  // taken over.
  if (auto it = doc.find("storyboard"); it != doc.end()) r.storyboard = json(*it);
  const auto resolution = text("resolution");
  // A known stored resolution wins. Otherwise the id decides: "promo-9x16-a1" gives portrait,
  // while "promo-9x16" lacks the closing hyphen and leaves the resolution unset.
  if (resolution == "portrait" || resolution == "landscape") {
    r.resolution = resolution;
  } else if (comp_id.find("-9x16-") != std::string::npos) {
    r.resolution = "portrait";
  }
  r.brand_id = text("brand_id");
  return r;
}

// An event source sends the last id it saw back as Last-Event-ID, so the id must stay a plain
// number that last_event_id can read. The closing events carry no id and leave that of the last
// line in place.
SseEvent log_event(const std::string& line, size_t index) { return {line, "log", std::to_string(index), {}}; }

// Follows the render until it leaves "rendering": every progress line from
// index `next` on, then `done` or `error`.
void follow(StatusRegistry& registry, EventStream& stream, const std::string& comp_id, size_t next) {
  // Starts at the clock's epoch, so the first pass reads the status at once instead of waiting an
  // interval.
  auto last_poll = std::chrono::steady_clock::time_point{};
  tessarine_shared::run_event_loop(stream, [&](EventStream& s, std::chrono::milliseconds max_wait) {
    const auto due = last_poll + FOLLOW_INTERVAL;
    const auto now = std::chrono::steady_clock::now();
    if (now < due) {
      // The cast cuts off fractions, so 120.7 ms left would wait 120 and wake too early; the extra
      // millisecond makes it 121. The wait never exceeds what the loop allows.
      s.wait_for(std::min(max_wait, std::chrono::duration_cast<std::chrono::milliseconds>(due - now) + 1ms));
      return true;
    }
    last_poll = now;
    // Lines and state come from one read, so the lines that read holds are sent before its closing
    // event.
    const auto status = statuses::get_status(registry, comp_id);
    // `next` lives across passes and moves on only after a successful send. A failed send ends the
    // loop.
    for (; next < status.progress_lines.size(); ++next)
      if (!s.send(log_event(status.progress_lines[next], next))) return false;
    // Returning true keeps the loop going. Any state other than "rendering" and "done" closes the
    // stream as an error, with a stock text when none was recorded.
    if (status.status == "rendering") return true;
    if (status.status == "done") {
      (void)s.send({status.output_path.value_or(""), "done", {}, {}});
    } else {
      (void)s.send({status.error.value_or("render failed"), "error", {}, {}});
    }
    return false;
  });
}

Response render_stream(StatusRegistry& registry, Request& request) {
  const std::string comp_id = request.path_param("comp_id");
  auto doc = server::hyperframes_store::get_hyperframes_composition(comp_id);
  // Thrown before the stream opens, so the client gets a real HTTP status. Once the stream runs,
  // failures can only be told as events.
  if (!doc) throw HttpError(404, "Composition '" + comp_id + "' not found");
  const auto status = statuses::get_status(registry, comp_id);
  const long long last = last_event_id(request);
  // A client that reconnects after the render has ended must not start a new one. The 400 also
  // makes a browser's event source give up instead of trying again.
  if (last >= 0 && status.status != "rendering") throw HttpError(400, "No render in progress to reconnect to");

  // Id, document and status are captured by copy, so the stream does not depend on the request.
  // The registry is held by reference and must outlive the stream.
  return tessarine_shared::event_stream_response([&registry, comp_id, doc = *doc, status, last](EventStream& stream) {
    if (status.status == "rendering") {
      // Replay and follow share this one snapshot of the lines, so a
      // reconnect neither repeats nor skips one.
      const auto& lines = status.progress_lines;
      const size_t from = last < 0 ? 0 : static_cast<size_t>(last);
      for (size_t i = from; i < lines.size(); ++i)
        if (!stream.send(log_event(lines[i], i))) return;
      follow(registry, stream, comp_id, std::max(from, lines.size()));
      return;
    }
    try {
      // Streams opened at one moment start one render: the later ones find it
      // running and follow it from its first line.
      std::unique_lock lock(start_mutex);
      // Read again under the lock, because the captured status dates from before it and another
      // stream may have started the render since.
      if (statuses::get_status(registry, comp_id).status == "rendering") {
        // Released before following, which lasts as long as the render; holding it would block the
        // start of every other composition.
        lock.unlock();
        follow(registry, stream, comp_id, 0);
        return;
      }
      // Still under the lock, so the next stream to get it finds this render already registered.
      statuses::start_render(registry, render_request(comp_id, doc));
    } catch (const std::exception& e) {
      // Every failed start says why: a stream that just ended would make the
      // event source reconnect and start again.
      (void)stream.send({e.what(), "error", {}, {}});
      return;
    }
    // The lock ended with the try block. Following from index 0 also delivers lines logged between
    // the start and the first read.
    follow(registry, stream, comp_id, 0);
  });
}

// `path` resolved, when it lies inside `root`; else 400 with `outside`.
fs::path confined(const fs::path& root, const std::string& path, const std::string& outside) {
  if (!base::is_within(root, path)) throw HttpError(400, outside);
  std::error_code ec;
  // Unlike a strict canonical path, this also accepts a path whose file does not exist, so a
  // vanished file reaches the callers' own 404.
  fs::path resolved = fs::weakly_canonical(path, ec);
  return ec ? fs::path(path) : resolved;
}

const char* const OUTSIDE_RENDERS = "Render output path is outside the renders directory";

Response final_video(StatusRegistry& registry, Request& request) {
  const auto status = statuses::get_status(registry, request.path_param("comp_id"));
  // The path comes from the render status and not from the request, and the status has none unless
  // there is an output to show.
  if (!status.output_path) throw HttpError(404, "No render available for this composition");
  const fs::path file = confined(hf::RENDERS_DIR(), *status.output_path, OUTSIDE_RENDERS);
  std::error_code ec;
  // With an error code instead of an exception, a file that cannot be examined counts as missing
  // and gives a 404.
  if (!fs::is_regular_file(file, ec)) throw HttpError(404, "Render output file not found");
  return tessarine_shared::file_response(request, file, "video/mp4");
}

// Asking for the poster never starts a render; a render made before posters
// existed gets its poster now.
Response thumbnail(StatusRegistry& registry, Request& request) {
  const std::string& comp_id = request.path_param("comp_id");
  const auto status = statuses::get_status(registry, comp_id);
  if (!status.output_path) throw HttpError(404, "No rendered thumbnail available for this composition");
  const fs::path file = confined(hf::RENDERS_DIR(), *status.output_path, OUTSIDE_RENDERS);
  // Runs only after the video path was confined, so no poster is made from a file elsewhere. An
  // empty result, or a path with no file behind it, is answered with 404.
  auto poster = runtime::ensure_poster(comp_id, file);
  std::error_code ec;
  if (!poster || !fs::is_regular_file(*poster, ec)) throw HttpError(404, "Rendered thumbnail could not be created");
  return tessarine_shared::file_response(request, *poster, "image/jpeg");
}

Response history_video(Request& request) {
  auto entry = runtime::get_history_entry(request.path_param("comp_id"), request.path_param("history_id"));
  // An unknown entry and an entry recorded without a video get the same answer. The file is then
  // confined to the history folder, not to the renders folder the latest video uses.
  if (!entry || !entry->output_path) throw HttpError(404, "Render history video not found");
  const fs::path file = confined(hf::HISTORY_DIR(), *entry->output_path,
                                 "Render history output path is outside the history directory");
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) throw HttpError(404, "Render history video file not found");
  return tessarine_shared::file_response(request, file, "video/mp4");
}

}  // namespace

// Handlers that need the live render state hold `registry` by reference, so it must outlive the
// router. The history routes go to the runtime and do not use it.
void add_render_routes(tessarine_shared::Router& router, StatusRegistry& registry) {
  router.get("/compositions/{comp_id}/render",
             [&registry](Request& request) { return render_stream(registry, request); });
  router.get("/compositions/{comp_id}/status", [&registry](Request& request) {
    // No stored composition is required here, unlike the history route below.
    return tessarine_shared::json_response(base::dump(statuses::get_status(registry, request.path_param("comp_id"))));
  });
  router.get("/compositions/{comp_id}/history", [](Request& request) {
    const std::string& comp_id = request.path_param("comp_id");
    // Makes an unknown composition a 404, which an empty array would hide as a composition without
    // renders.
    require_composition(comp_id);
    json out = json::array();
    for (const auto& entry : runtime::list_history(comp_id)) out.push_back(base::dump(entry));
    return tessarine_shared::json_response(out);
  });
  router.post("/compositions/{comp_id}/stop", [&registry](Request& request) {
    // The answer does not depend on whether a render was running: unless the call throws, it is
    // "stopped".
    statuses::stop_render(registry, request.path_param("comp_id"));
    return tessarine_shared::json_response({{"status", "stopped"}});
  });
  router.get("/compositions/{comp_id}/video", [&registry](Request& request) { return final_video(registry, request); });
  router.get("/compositions/{comp_id}/thumbnail",
             [&registry](Request& request) { return thumbnail(registry, request); });
  router.get("/compositions/{comp_id}/history/{history_id}/video", history_video);
  router.del("/compositions/{comp_id}/history/{history_id}", [](Request& request) {
    runtime::delete_history_entry(request.path_param("comp_id"), request.path_param("history_id"));
    Response response;
    response.status = 204;
    return response;
  });
}

}  // namespace api::hyperframes_routes
