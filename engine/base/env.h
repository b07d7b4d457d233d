#pragma once
// The engine's one seam to its operating environment: environment variables,
// the home folder, the installed-mode switch and the wall clock. Every other
// package reads these here, never through getenv, HOME or the system clock,
// so tests can replace them in one place.
//
// The process environment is written only at start-up, before any thread
// runs (set_process_env), and only with what a child process needs to
// inherit; afterwards changes go into an in-process overlay that reads and
// child processes see (set_overlay).
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base::env {

// ---- The process environment (overlay first) --------------------------------

// The variable's value (overlay first), or nullopt when absent.
std::optional<std::string> get(const std::string& name);
// The value with surrounding blanks removed; nullopt when absent.
std::optional<std::string> trimmed(const std::string& name);
// The trimmed value when it is non-empty; nullopt otherwise.
std::optional<std::string> non_blank(const std::string& name);
// The trimmed value read by parse_digits.
std::optional<unsigned long long> digits(const std::string& name);

// Start-up only: writes the real process environment. Callers say why a
// child process needs the value; anything only this process reads belongs in
// an ordinary variable instead.
void set_process_env(const std::string& name, const std::string& value);
void unset_process_env(const std::string& name);

// Any time: an in-process value that get() and child environments see.
void set_overlay(const std::string& name, const std::string& value);

// "NAME=value" entries of the current environment with the overlay and then
// `extra` applied, for a child process.
std::vector<std::string> child_environment(const std::map<std::string, std::string>& extra = {});

// ---- Any environment: the process's or a table standing in for it -----------

// Variables by name: a test's stand-in environment, or one being prepared
// for a child process.
using Table = std::map<std::string, std::string>;

// Read access to an environment.
using Lookup = std::function<std::optional<std::string>(const std::string&)>;
// The process environment through get().
Lookup process();
// Exactly the variables of `table`; everything else is absent.
Lookup of(Table table);

// The process environment with its overlay applied, as a table.
Table snapshot();

// The rules above on any environment.
std::optional<std::string> trimmed(const Lookup& env, const std::string& name);
std::optional<std::string> non_blank(const Lookup& env, const std::string& name);
std::optional<unsigned long long> digits(const Lookup& env, const std::string& name);

// A non-empty run of ASCII digits as a number, saturating at the largest
// unsigned long long (so an absurd value is refused by a range check instead
// of wrapping into a plausible one); nullopt for anything else ("", "+5",
// "-1", " 7", "1.5").
std::optional<unsigned long long> parse_digits(std::string_view text);

// ---- The home folder ---------------------------------------------------------

// HOME when it is not blank, else the account's home folder from the user
// database, else the current folder. Nothing is created.
std::filesystem::path home_folder();
// "~" and a leading "~/" replaced by home_folder(); any other text as is.
std::filesystem::path expand_user(const std::string& path);

// ---- Installed mode ----------------------------------------------------------

// The family's mode switch: "installed" (the desktop product) or "dev".
inline constexpr const char* MODE_VARIABLE = "TESSARINE_MODE";

// True when TESSARINE_MODE, trimmed and lower-cased, is "installed". An
// engine start settles an absent variable first (settle_installed_mode), so
// inside the engine absent never reaches this test.
bool installed_mode();

// Start-up: an absent TESSARINE_MODE becomes "installed" in the process
// environment (render children inherit the mode they were started in); any
// present value, blank or "dev" included, stays. Returns installed_mode().
bool settle_installed_mode();

// ---- Settings fixed at start-up ---------------------------------------------

// Some settings derive from the environment once and then stay for the life
// of the process (the database file, the data folders). Each owner keeps its
// value in a function-local static and registers the read here; the engine's
// entry calls settle() once it has written the environment, before any
// thread starts, so every such setting comes from the final environment.
// Returns true, so that a namespace-scope constant can hold the call.
bool at_settle(std::function<void()> read);
// Runs every registered read once. A read that throws is skipped: it throws
// again at its first use, where its owner reports it.
void settle();

// ---- The wall clock ----------------------------------------------------------

// Now, from the system clock unless a test has pinned it (base/env_testing.h).
// Every time text, expiry and stamp of the engine reads this clock.
std::chrono::system_clock::time_point now();

}  // namespace base::env
