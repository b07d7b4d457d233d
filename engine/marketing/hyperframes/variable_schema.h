#pragma once
// The declared variable schema of a block page: the JSON array written between
// single quotes in the data-composition-variables attribute of <html>.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/record.h"

namespace marketing::hyperframes {

// The page has no schema attribute, or its text is not JSON.
Q_ERROR(VariableSchemaError, base::Error);
// A schema entry is not an object, or lacks "id" or "type". Not a schema
// error: the file reader passes it up unchanged.
Q_ERROR(MalformedVariableEntryError, base::Error);

// One schema entry, in schema order. `id` and `type` hold the entry's strings
// (any other JSON value as its JSON text); `label` is the entry's "label" when
// the key is present, even null, else the id; `options` only when an array.
struct VariableSpec {
  std::string id;
  std::string type;
  base::JsonValue label;
  base::JsonValue default_value;  // null when absent
  std::optional<base::JsonValue> options;
};

// The neutral accent colour of blocks that author none.
inline constexpr const char* TESSARINE_ACCENT = "#22d3ee";

// The schema text of `page`: from the "[" of the first
// "data-composition-variables='[" to the first "]" directly followed by an
// apostrophe (comments included, first occurrence wins); nullopt without one.
std::optional<std::string_view> find_variable_schema_text(std::string_view page);

// The entries of the page's schema. Throws VariableSchemaError "HTML has no
// data-composition-variables schema" without one, VariableSchemaError with the
// JSON parser's message for text that is not JSON, and
// MalformedVariableEntryError for an entry that is not an object or lacks id
// or type (a schema that is no array is malformed too).
std::vector<VariableSpec> parse_variable_schema_from_html(std::string_view page);

// The schema of the block file at `path`, read as UTF-8. A schema error
// becomes VariableSchemaError "{path} has no data-composition-variables
// schema"; a malformed entry and a read failure pass up unchanged.
std::vector<VariableSpec> parse_variable_schema(const std::filesystem::path& path);

// The string ids of the object entries, in schema order; nullopt when the
// attribute is absent or its text is not a JSON array. Never throws.
std::optional<std::vector<std::string>> declared_composition_variable_ids(std::string_view page);

// A script element that answers the schema's defaults through the renderer's
// variable accessor (`window.__hyperframes.getVariables`) unless the page
// brings its own: what a page loaded outside a render needs to draw. No
// schema, or one that is no JSON array, answers {}.
std::string variable_defaults_script(std::string_view page);

}  // namespace marketing::hyperframes
