/*
 * Builds the compositions router, with prefix and tag sharing one name.
 */
#include "server/routes/compositions.h"

namespace server::routes {

tessarine_shared::Router compositions_router() {
  tessarine_shared::Router router("/compositions", "compositions");
  return router;
}

}  // namespace server::routes
