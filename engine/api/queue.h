#pragma once
// Router of the API family: the batch queue.
#include "jobs/queue_run.h"
#include "server/render_runtime.h"
#include "tessarine_shared/router.h"

namespace api {

// The router with its own prefix "/queue" and tag "queue"; create_app mounts it. Its routes work on
// `queue`; a batch it starts runs on `batches` and registers its children with `renders`. All three must outlive
// it.
tessarine_shared::Router queue_router(server::queue_runtime::QueueRuntime& queue,
                                      server::render_runtime::Runtime& renders, jobs::queue_run::BatchThreads& batches);

}  // namespace api
