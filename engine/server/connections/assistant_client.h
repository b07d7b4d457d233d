#pragma once
// The client of the assistant engine (Nimbrel), the family program that
// writes block candidates, naturalised copy and narration rewrites. Calls
// carry no credential and never retry; every failure of a call (refused,
// timed out, a status outside 2xx, an unusable answer) is one
// AssistantEngineError, so callers need one catch.
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/errors.h"

namespace server::connections::assistant_client {

// A failed assistant-engine call. `status()` is the HTTP status when one was
// answered (0 otherwise); the message then holds the first 200 characters of
// the answer's body.
class AssistantEngineError : public base::Error {
 public:
  explicit AssistantEngineError(const std::string& message, long status = 0) : Error(message), status_(status) {}
  long status() const noexcept { return status_; }
  const char* type_name() const noexcept override { return "AssistantEngineError"; }

 private:
  long status_;
};

// The host of the default address when NIMBREL_ENGINE_URL is not set.
inline constexpr const char* NIMBREL_ENGINE_HOST = "127.0.0.1";
inline constexpr int NIMBREL_ENGINE_PORT = 8767;
inline constexpr double GENERATION_TIMEOUT_SECONDS = 300.0;
// Answers longer than this are refused rather than held in memory.
inline constexpr size_t MAX_ANSWER_BYTES = 32u * 1024 * 1024;

// NIMBREL_ENGINE_URL when set and not blank, else
// "http://<NIMBREL_ENGINE_HOST>:8767"; trailing "/" removed.
std::string _engine_url();

// POST /v1/generate/content/batch with {brief, context, thinkingEnabled:
// false, count, taskClass[, reasoningEffort when not empty]}: the answer's
// `candidates` (absent: empty), at most `count` of them, elements as sent.
// Throws AssistantEngineError.
nlohmann::json _engine_generate(const std::string& brief, const std::string& context,
                                const std::optional<std::string>& reasoning_effort, int count,
                                const std::string& task_class = "hyperframes_generation",
                                double timeout_seconds = GENERATION_TIMEOUT_SECONDS);

// POST /v1/narration/rewrite with `body` as built by the caller: the answer
// object. Throws AssistantEngineError.
nlohmann::json _ostrevan_rewrite(const nlohmann::json& body, double timeout_seconds = GENERATION_TIMEOUT_SECONDS);

// GET /health: the answer object ({healthy, version, protocol}). Throws
// AssistantEngineError.
nlohmann::json engine_health(double timeout_seconds = 5.0);

}  // namespace server::connections::assistant_client
