#pragma once
// Which framework and plug-in commands the page may call ("plugin:" +
// plug-in + "|" + command), and the few of them this shell serves itself.
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "tessarine_paths/result.h"

namespace shell {

// The granted commands, grouped by plug-in in table order.
const std::vector<std::string>& granted_plugin_commands();

// True when `name` is a granted plug-in command.
bool plugin_command_allowed(std::string_view name);

// Runs a plug-in command for the main window's page: "{name} not allowed"
// when it is not granted, "{name} is not supported by this shell" when it is
// granted but served elsewhere, else the answer of app and path commands.
Result<nlohmann::json> run_plugin_command(const std::string& name, const nlohmann::json& args);

}  // namespace shell
