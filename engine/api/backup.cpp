/*
 * Routes for configuration backups and project archives. The handlers call server::backup, turn
 * its exceptions into HTTP statuses and run work that needs disk space through answer_disk_full.
 * Restore and delete share `mapped`, while export, import and create catch the errors that apply
 * to them. Restore is the one route that uses the queue, the renders and the composition registry,
 * which the router holds by reference.
 */
#include "api/backup.h"

#include <nlohmann/json.hpp>

#include "base/record.h"
#include "pellowin_core/settings.h"
#include "server/backup.h"
#include "server/db.h"
#include "jobs/hyperframes_status_registry.h"
#include "server/models/api_records.h"
#include "api/assets.h"
#include "api/disk_full_answer.h"
#include "api/route_params.h"
#include "api/settings.h"
#include "server/store_errors.h"
#include "tessarine_shared/http_error.h"

namespace api {

namespace {

using tessarine_shared::HttpError;
using tessarine_shared::Request;
using tessarine_shared::Response;

namespace bk = server::backup;

// The folders a confined engine lets a client browse or import from: the
// browse roots, then the backups folder and the export folder.
std::vector<std::string> allowed_roots(const nlohmann::ordered_json& settings) {
  auto roots = pellowin_core::browse_roots(settings, server::PROJECTS_DIR());
  for (const auto& folder : {bk::BACKUPS_DIR(), bk::export_dir()}) {
    // Folders are compared as exact strings, and one already listed keeps its place: browse roots
    // {"/a"} with backups in "/a" and exports in "/e" give {"/a", "/e"}.
    if (std::find(roots.begin(), roots.end(), folder.string()) == roots.end()) roots.push_back(folder.string());
  }
  return roots;
}

Response dirs(const Request& request) {
  const auto settings = current_settings();
  const bool confined = pellowin_core::is_confined(settings);
  const auto roots = allowed_roots(settings);
  auto path = request.query_param("path");
  if (path && path->empty()) path.reset();
  // Unconfined, the browser starts at the home folder as list_dir does.
  std::optional<std::string> start;
  // front() is valid even without browse roots, because allowed_roots adds the backups folder
  // whenever it is not listed yet.
  if (confined) start = roots.front();
  auto listed = browse_listing(path, comma_separated_query(request, "exts"), roots, confined, start);
  server::models::DirListing answer;
  answer.path = listed.path;
  answer.parent = listed.parent;
  answer.dirs = std::move(listed.dirs);
  answer.files = std::move(listed.files);
  return tessarine_shared::json_response(base::dump(answer));
}

Response export_project(const Request& request) {
  const std::string& project_id = request.path_param("project_id");
  try {
    // The missing project and the missing backup are separate exception types from separate
    // modules, so both need a handler to become a 404.
    return answer_disk_full(bk::export_dir(), "export again", [&] {
      return tessarine_shared::json_response(bk::info_to_dict(bk::export_project(project_id)));
    });
  } catch (const server::NotFoundError& e) {
    throw HttpError(404, e.what());
  } catch (const bk::BackupNotFoundError& e) {
    throw HttpError(404, e.what());
  }
}

Response import_project(const Request& request) {
  // Stays outside the try. Inside it, the ValidationError handler below would answer a malformed
  // request body as if the archive's payload had been refused.
  auto body = base::validate<server::models::ImportProjectRequest>(request.json_body(), {"body"});
  base::require_path_text(body.source, {"body", "source"});
  try {
    const auto settings = current_settings();
    if (pellowin_core::is_confined(settings)) {
      // The check applies to the archive the source resolves to, not to the text the client sent.
      // The export folder is among the allowed roots, so a confined engine can import an archive
      // it exported itself.
      const auto archive = bk::resolve_import_source(body.source);
      if (!pellowin_core::is_within_roots(archive.string(), allowed_roots(settings))) {
        throw HttpError(403, "Path is outside the allowed asset folders.");
      }
    }
    // An import fills the projects folder, so that is the folder given here, where export gives
    // the export folder.
    return answer_disk_full(server::PROJECTS_DIR(), "import again", [&] {
      return tessarine_shared::json_response(base::dump(bk::import_project(body.source)));
    });
  } catch (const bk::BackupNotFoundError& e) {
    throw HttpError(404, e.what());
  } catch (const bk::BackupValueError& e) {
    throw HttpError(400, e.what());
  } catch (const server::InvalidInputError& e) {
    throw HttpError(400, e.what());
  } catch (const base::ValidationError& e) {
    // A payload the project store refuses is bad input, not a bad body.
    throw HttpError(400, e.what());
  }
}

Response create(const Request& request) {
  auto body = base::validate<server::models::CreateBackupRequest>(request.json_body(), {"body"});
  try {
    // Creating looks up no existing backup by name, so the value error is the only one of the
    // module's errors mapped here.
    return answer_disk_full(bk::BACKUPS_DIR(), "try again", [&] {
      return tessarine_shared::json_response(bk::info_to_dict(bk::create_backup(body.scope)));
    });
  } catch (const bk::BackupValueError& e) {
    throw HttpError(400, e.what());
  }
}

// Runs `work`, answering the module's not-found errors with 404, its value
// errors with 400, a refused database with 422, a restore during renders
// with 409 and a full disk with 507.
template <class Work>
Response mapped(Work&& work) {
  try {
    // The disk-full wrapper sits inside the try and has to let other exceptions through, or the
    // handlers below would not see them.
    return answer_disk_full(bk::BACKUPS_DIR(), "try again", std::forward<Work>(work));
  } catch (const bk::BackupNotFoundError& e) {
    throw HttpError(404, e.what());
  } catch (const bk::BackupValueError& e) {
    throw HttpError(400, e.what());
  } catch (const bk::BackupDatabaseError& e) {
    throw HttpError(422, e.what());
  } catch (const bk::BackupBusyError& e) {
    throw HttpError(409, e.what());
  }
}

}  // namespace

// The restore handler keeps references to all three arguments and uses them on later requests,
// long after this function has returned.
tessarine_shared::Router backup_router(server::queue_runtime::QueueRuntime& queue,
                                       server::render_runtime::Runtime& renders,
                                       jobs::hyperframes_status_registry::StatusRegistry& compositions) {
  tessarine_shared::Router router("/backups", "backups");
  router.get("", [](Request&) -> Response {
    // Starting from an explicit array makes an empty backup list answer [] instead of null.
    nlohmann::json answer = nlohmann::json::array();
    for (const auto& info : bk::list_backups()) answer.push_back(bk::info_to_dict(info));
    return tessarine_shared::json_response(answer);
  });
  router.get("/dirs", [](Request& request) { return dirs(request); });
  router.post("/project/{project_id}/export", [](Request& request) { return export_project(request); });
  // This route and "/{name}/restore" both have two segments but differ in the last one, so a
  // request matches at most one of them.
  router.post("/project/import", [](Request& request) { return import_project(request); });
  router.post("", [](Request& request) { return create(request); });
  router.post("/{name}/restore", [&queue, &renders, &compositions](Request& request) {
    return mapped([&] {
      // The restore comes first: if it throws, the registry keeps its statuses, which still fit
      // the rows that were not replaced.
      const auto restored = bk::restore_backup(request.path_param("name"), queue, renders);
      // A finished render's status held here would hide the restored row.
      jobs::hyperframes_status_registry::forget_finished_statuses(compositions);
      return tessarine_shared::json_response(base::dump(restored));
    });
  });
  router.del("/{name}", [](Request& request) {
    return mapped([&] {
      const std::string& name = request.path_param("name");
      // A throw here skips the answer below, so a backup that was not found gets its error status
      // and not "ok".
      bk::delete_backup(name);
      return tessarine_shared::json_response(nlohmann::json{{"ok", true}, {"deleted", name}});
    });
  });
  return router;
}

}  // namespace api
