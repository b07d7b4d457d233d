#pragma once
// Client of the Ostrevan host's shared components: ask it to provision a
// named component and wait for the verified install folder. The host's
// endpoint is resolved anew for every request.
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/errors.h"
#include "tessarine_shared/connection_discovery.h"
#include "tessarine_shared/ostrevan_endpoint.h"

namespace tessarine_shared {

// A refused or malformed request, a failed job, or a missing install folder.
Q_ERROR(OstrevanComponentError, base::Error);
// A job that did not finish in time.
Q_ERROR(OstrevanTimeoutError, OstrevanComponentError);

// POST /api/v1/components/ensure with "component" (trimmed) and "preferId"
// when given; returns the host's answer object (an install or a job).
// Throws OstrevanComponentError ("component must not be empty" before any
// request), OstrevanUnavailable, or base::HttpTransportError.
nlohmann::json ensure_component(const std::string& component, const std::optional<std::string>& prefer_id = {},
                                const HttpFetch& http = {}, const FamilyInputs& inputs = {});

// Polls GET /api/v1/components/jobs/<job_id> every `poll_interval_s` until the
// job succeeds; returns that answer. "failed" or "cancelled" throw its
// "error" (or "Component job <id> <state>"); past the time-out throws
// OstrevanTimeoutError. At least one request is made.
nlohmann::json wait_for_component(const std::string& job_id, const HttpFetch& http = {},
                                  const FamilyInputs& inputs = {}, double poll_interval_s = 0.5,
                                  double timeout_s = 3600.0);

// The answer's "install" "dir", unchanged; throws OstrevanComponentError when
// it is not a non-blank text inside an "install" object.
std::string component_path(const nlohmann::json& answer);

}  // namespace tessarine_shared
