#pragma once
// Exact JSON texts with Python's json.dumps rules, so fingerprints, cache keys,
// event lines and receipts read byte for byte as the rest of the family writes them.
#include <string>
#include <nlohmann/json_fwd.hpp>

namespace base {

struct DumpOptions {
  bool sort_keys = false;
  // true: "," and ":"; false: ", " and ": " (", " becomes "," when indenting).
  bool compact = false;
  bool ensure_ascii = true;
  // < 0: one line; otherwise newlines and this many blanks per level.
  int indent = -1;
};

// The JSON text of `value`. Floats print as the shortest text that reads back
// to the same double (Python's repr: "1.0", "1e-05", "1e+16"), ints stay ints,
// NaN and infinities as NaN, Infinity, -Infinity.
std::string dumps(const nlohmann::json& value, const DumpOptions& options = {});
std::string dumps(const nlohmann::ordered_json& value, const DumpOptions& options = {});

// Compact, key-sorted, ASCII: the form of every digest input.
std::string canonical_json(const nlohmann::json& value);

// Python's repr() of a float.
std::string float_repr(double value);

}  // namespace base
