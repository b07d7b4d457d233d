#pragma once
// Where a render may deliver when its client names the output path. A render
// writes only a new file or one it made itself: the check runs before the
// render's stream opens, so a refused path starts nothing.
#include <memory>
#include <string>
#include <vector>

#include "base/held_folder.h"

namespace api {

// A client's output path that passed, and its folder held open since: the
// render writes its files into that very folder, whatever the path leads to
// by then.
struct CheckedOutput {
  std::string path;
  std::shared_ptr<const base::HeldFolder> folder;
  // The names of the delivered files that were new at the check: the
  // render delivers each only where nothing lies yet.
  std::vector<std::string> new_names;
};

// `text` as the output path of a render of `project_id`, once it passes:
// absolute, ending with a file name, and inside the project's own renders
// folder or the render output root (on a confined engine, inside the allowed
// folders as well); not in an archived take, another project's folder or
// among the files the engine keeps (the data folder outside its renders
// folder, the database and its side files wherever they lie); and each file
// the render would write there (the preview, the master and the transcript
// beside it) either new or holding an archived take of this project (a new
// one is then delivered only as a new file, never over another's). Its
// folder is then made when missing and held, and the same checks run again
// on where the held folder lies. Throws HttpError 400 for a path that names
// no file, 403 for a place and 409 for an existing file or a folder that
// cannot be made, each with a message that says which and why.
CheckedOutput checked_render_output(const std::string& project_id, const std::string& text);

}  // namespace api
