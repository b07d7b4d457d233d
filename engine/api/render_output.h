#pragma once
// Where a render may deliver when its client names the output path. A render
// writes only a new file or one it made itself: the check runs before the
// render's stream opens, so a refused path starts nothing.
#include <string>

namespace api {

// `text` as the output path of a render of `project_id`, once it passes:
// absolute and inside the project's own renders folder or the render output
// root (on a confined engine, inside the allowed folders as well); not in an
// archived take, another project's folder or among the files the engine keeps
// (the data folder outside its renders folder, the database and its side
// files wherever they lie); and each file the render would write there (the
// preview, the master and the transcript beside it) either new or holding an
// archived take of this project. Throws HttpError 403 for a place and 409 for
// an existing file, each with a message that says which and why.
std::string checked_render_output(const std::string& project_id, const std::string& text);

}  // namespace api
