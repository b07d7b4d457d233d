/*
 * Locates the variable schema in a page by plain text search, without parsing HTML, and turns it
 * into full specs, a list of ids, or a script that serves the defaults. All of these start from
 * find_variable_schema_text and differ in how they treat a missing or unreadable schema: the spec
 * readers throw, the id list becomes nullopt, and the script falls back to an empty object.
 */
#include "marketing/hyperframes/variable_schema.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "base/json_parse.h"
#include "base/json_text.h"

namespace marketing::hyperframes {

namespace {

constexpr std::string_view kSchemaOpen = "data-composition-variables='[";

// The whole file; a failure to open or read it throws std::system_error.
std::string read_page(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw base::errno_error("cannot read " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) throw base::errno_error("cannot read " + path.string());
  return out.str();
}

std::string text_of(const nlohmann::json& v) { return v.is_string() ? v.get<std::string>() : base::dumps(v); }

// Gives a missing schema and invalid JSON the same exception type, so callers need one handler for
// both.
nlohmann::json parse_schema_json(std::string_view page) {
  auto text = find_variable_schema_text(page);
  if (!text) throw VariableSchemaError("HTML has no data-composition-variables schema");
  try {
    return base::parse_outside_json(*text);
  } catch (const nlohmann::json::exception& e) {
    throw VariableSchemaError(e.what());
  }
}

}  // namespace

// The result is a view into page and must not outlive its text. kSchemaOpen ends with the bracket,
// hence the - 1 that starts the view on it; close + 1 keeps the final bracket and leaves out the
// apostrophe, so an empty schema yields "[]".
std::optional<std::string_view> find_variable_schema_text(std::string_view page) {
  size_t open = page.find(kSchemaOpen);
  if (open == std::string_view::npos) return std::nullopt;
  size_t start = open + kSchemaOpen.size() - 1;
  size_t close = page.find("]'", start);
  if (close == std::string_view::npos) return std::nullopt;
  return page.substr(start, close + 1 - start);
}

std::vector<VariableSpec> parse_variable_schema_from_html(std::string_view page) {
  nlohmann::json schema = parse_schema_json(page);
  if (!schema.is_array()) throw MalformedVariableEntryError("data-composition-variables is not a JSON array");
  std::vector<VariableSpec> specs;
  for (size_t i = 0; i < schema.size(); ++i) {
    const nlohmann::json& entry = schema[i];
    // These checks must precede the lookups below: entry is const, and the const operator[] of
    // nlohmann::json requires the key to exist.
    if (!entry.is_object() || !entry.contains("id") || !entry.contains("type"))
      throw MalformedVariableEntryError("malformed variable entry at index " + std::to_string(i) +
                                        ": each entry needs an id and a type");
    VariableSpec spec;
    spec.id = text_of(entry["id"]);
    spec.type = text_of(entry["type"]);
    spec.label = entry.contains("label") ? entry["label"] : entry["id"];
    if (entry.contains("default")) spec.default_value = entry["default"];
    if (entry.contains("options") && entry["options"].is_array()) spec.options = base::JsonValue(entry["options"]);
    specs.push_back(std::move(spec));
  }
  return specs;
}

std::vector<VariableSpec> parse_variable_schema(const std::filesystem::path& path) {
  std::string page = read_page(path);
  try {
    return parse_variable_schema_from_html(page);
  } catch (const VariableSchemaError&) {
    // Invalid JSON arrives here as well, and its parser message is replaced by this one.
    throw VariableSchemaError(path.string() + " has no data-composition-variables schema");
  }
}

std::optional<std::vector<std::string>> declared_composition_variable_ids(std::string_view page) {
  nlohmann::json schema;
  try {
    schema = parse_schema_json(page);
  } catch (const VariableSchemaError&) {
    return std::nullopt;
  }
  if (!schema.is_array()) return std::nullopt;
  std::vector<std::string> ids;
  for (const auto& entry : schema)
    if (entry.is_object() && entry.contains("id") && entry["id"].is_string()) ids.push_back(entry["id"]);
  return ids;
}

std::string variable_defaults_script(std::string_view page) {
  nlohmann::json defaults = nlohmann::json::object();
  if (auto schema = find_variable_schema_text(page)) {
    // With exceptions off, a parse failure gives a discarded value that is not an array, so
    // defaults stays empty.
    auto entries = nlohmann::json::parse(*schema, nullptr, false);
    if (entries.is_array())
      for (const auto& entry : entries) {
        if (!entry.is_object()) continue;
        auto id = entry.find("id");
        if (id == entry.end()) continue;
        auto fallback = entry.find("default");
        // A repeated id overwrites the earlier default, and an entry without one is listed as
        // null.
        defaults[id->is_string() ? id->get<std::string>() : id->dump()] =
            fallback == entry.end() ? nlohmann::json() : *fallback;
      }
  }
  // The replace handler substitutes invalid UTF-8, where the default handler would throw. The loop
  // below then puts a backslash before the slash, which JavaScript reads as the same string; at +
  // 3 resumes after the three characters just handled.
  std::string json = defaults.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // "</script>" inside a value must not end the script's own element.
  for (std::size_t at = json.find("</"); at != std::string::npos; at = json.find("</", at + 3)) json.insert(at + 1, "\\");
  // The object literal sits inside the function, so each call returns a new object and changes to
  // one result do not reach the next.
  return "<script>if (!window.__hyperframes) { window.__hyperframes = { getVariables: function () { return " + json +
         "; } }; }</script>\n";
}

}  // namespace marketing::hyperframes
