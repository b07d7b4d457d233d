#pragma once
// Environment access. The process environment is written only at start-up,
// before any thread runs (set_process_env); afterwards changes go into an
// in-process overlay that reads and child processes see (set_overlay).
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace base::env {

// The variable's value (overlay first), or nullopt when absent.
std::optional<std::string> get(const std::string& name);
// The value with surrounding blanks removed; nullopt when absent.
std::optional<std::string> trimmed(const std::string& name);
// The trimmed value when it is non-empty; nullopt otherwise.
std::optional<std::string> non_blank(const std::string& name);
// The trimmed value as a number when it is a non-empty run of decimal digits.
std::optional<unsigned long long> digits(const std::string& name);

// Start-up only: writes the real process environment.
void set_process_env(const std::string& name, const std::string& value);
void unset_process_env(const std::string& name);

// Any time: an in-process value that get() and child environments see.
void set_overlay(const std::string& name, const std::string& value);

// "NAME=value" entries of the current environment with the overlay and then
// `extra` applied, for a child process.
std::vector<std::string> child_environment(const std::map<std::string, std::string>& extra = {});

}  // namespace base::env
