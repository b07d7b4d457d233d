#pragma once
// The client of the instrument engine, which renders a list of notes through
// a sound plug-in into a WAV file on the local file system both engines
// share. A render blocks until the file is written; there is no job.
//
// Every call looks up the base URL of connection "tessarine-instrument" in
// the registry when it starts. Requests carry "X-Plugin-Api-Version: 1" and
// no token; redirects are not followed.
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/errors.h"
#include "server/connections/peer_transport.h"

namespace server::connections::instrument_client {

// The base of every error of the instrument engine below.
Q_ERROR(InstrumentServiceError, base::Error);
// No registry row (the registry's message), no connection, a connect
// time-out, or any other transport failure but a stall.
Q_ERROR(InstrumentServiceUnreachable, InstrumentServiceError);
// The engine was reached but stalled past a write or read limit.
Q_ERROR(InstrumentServiceTimeout, InstrumentServiceError);
// An error status: "HTTP <code>: " and at most 200 characters of the body.
Q_ERROR(InstrumentRenderFailed, InstrumentServiceError);

inline constexpr const char* CONNECTION_ID = "tessarine-instrument";
inline constexpr const char* API_VERSION_HEADER = "X-Plugin-Api-Version";
inline constexpr int SUPPORTED_API_MAJOR_MIN = 1;
inline constexpr int SUPPORTED_API_MAJOR_MAX = 1;
inline constexpr int DEFAULT_SAMPLE_RATE = 48000;

using Timeouts = peer_transport::Timeouts;
inline constexpr Timeouts DEFAULT_TIMEOUTS{5.0, 10.0, 30.0};
inline constexpr Timeouts MANIFEST_TIMEOUTS{5.0, 5.0, 5.0, peer_transport::MAX_SMALL_ANSWER_BYTES};
inline constexpr Timeouts HEALTH_TIMEOUTS{2.0, 2.0, 2.0, peer_transport::MAX_SMALL_ANSWER_BYTES};

// GET /plugin/manifest: the manifest object; nullopt on a missing registry
// row, a transport failure, an error status or an answer that is no object.
std::optional<nlohmann::json> get_manifest();

// Whether the manifest's "apiVersion" major is 1. No manifest, no or a null
// "apiVersion", or one whose major is no whole number: compatible.
bool check_compatibility();

// GET /health answered with a 2xx status; false on any failure.
bool is_available();

// GET /instruments: the plug-in catalogue as sent. Throws the family above,
// or std::runtime_error when the answer is not JSON.
nlohmann::json list_instruments();

// POST /render with "plugin_id", "notes" (passed unchanged), "duration_s",
// "sample_rate" and "output_path"; the instrument engine writes the WAV file
// there. Returns `output_path` unchanged. Throws the family above, or
// std::runtime_error when the success answer is not JSON.
std::string render(const std::string& plugin_id, const nlohmann::json& notes, double duration_s,
                   const std::string& output_path, int sample_rate = DEFAULT_SAMPLE_RATE);

}  // namespace server::connections::instrument_client
