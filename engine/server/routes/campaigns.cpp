/*
 * Creates the campaigns router anew whenever it is called.
 */
#include "server/routes/campaigns.h"

namespace server::routes {

tessarine_shared::Router campaigns_router() {
  tessarine_shared::Router router("/campaigns", "campaigns");
  return router;
}

}  // namespace server::routes
