#pragma once
// JSON text that comes from outside the process: request bodies, protocol
// lines, peers' answers. Every later walk over a value recurses, so the
// nesting is bounded here, where the text is read.
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace base {

// Deep enough for every record this system reads; far below what the stack holds.
inline constexpr int kMaxJsonDepth = 256;

// The value of `text`. Throws nlohmann::json::parse_error, with the byte
// offset counted from 1, for text that is not JSON, a number out of the
// double range (1e999999) and arrays or objects nested deeper than
// kMaxJsonDepth.
nlohmann::json parse_outside_json(std::string_view text);

// As parse_outside_json, keeping key order. When `top_number_texts` is given,
// it receives the text as written of every number that is a member of the
// top-level object, for echoing a number no double holds exactly.
nlohmann::ordered_json parse_outside_ordered_json(std::string_view text,
                                                  std::map<std::string, std::string>* top_number_texts = nullptr);

// Reads `text` without keeping it and throws, as parse_outside_json does, for
// the two faults that no later reader must meet: nesting deeper than
// kMaxJsonDepth and a number out of the double range. Text that is not JSON
// for any other reason passes, for its reader to refuse in its own words.
void refuse_hostile_json(std::string_view text);

}  // namespace base
