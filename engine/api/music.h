#pragma once
// Router of the API family: the music library.
#include "server/music/music_jobs.h"
#include "tessarine_shared/router.h"

namespace api {

// The router with its own prefix "/music" and tag "music"; create_app mounts
// it. Its takes and melody jobs run on `jobs`, which must outlive it.
tessarine_shared::Router music_router(server::music::music_jobs::MusicJobs& jobs);

}  // namespace api
