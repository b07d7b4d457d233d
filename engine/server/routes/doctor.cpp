/*
 * Constructs a router per call and passes ownership to the caller.
 */
#include "server/routes/doctor.h"

namespace server::routes {

tessarine_shared::Router doctor_router() {
  tessarine_shared::Router router("", "");
  return router;
}

}  // namespace server::routes
