/*
 * Pairs the caller's web files, held by pointer and so needing to outlive the context, with the
 * page policy.
 */
#include "window/app_context.h"

#include "embed/asset_serving.h"

namespace shell {

AppContext app_context(const WebFiles& files) {
  AppContext context;
  context.files = &files;
  context.policy = content_security_policy(QUORVANE_DEPENDENCY_SERVER_ORIGIN);
  return context;
}

}  // namespace shell
