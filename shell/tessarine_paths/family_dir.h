#pragma once
// The family folder: where the programs of the family publish small JSON
// files for each other (endpoints, data roots), and the atomic writes that
// keep readers from ever seeing half a file.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tessarine_paths/result.h"

namespace shell {

// Looks up one environment variable; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment.
std::optional<std::string> process_env(const std::string& name);

// The user's home folder: HOME trimmed, else the password database's entry;
// nullopt when neither gives one.
std::optional<std::filesystem::path> home_dir(const EnvLookup& env = process_env);

// LOCALAPPDATA (trimmed) when non-empty, else <home>/.local/share; then
// "Tessarine". nullopt without a home folder. Nothing is created.
std::optional<std::filesystem::path> family_dir(const EnvLookup& env = process_env);

// The sibling `write_atomic` writes first: the target's extension replaced by
// "tmp-<pid>" ("quorvane-data-root.tmp-4242"; "name" gives "name.tmp-4242").
std::filesystem::path temporary_path_for(const std::filesystem::path& target);

// Writes `bytes` to the temporary sibling, syncs it, renames it over `target`
// and syncs the folder. Returns the system error text of the failed step;
// after a failed rename the temporary file stays behind.
Status write_atomic(const std::filesystem::path& target, std::string_view bytes);

}  // namespace shell
