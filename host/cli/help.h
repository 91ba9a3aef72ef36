// What `orva help`, `orva help COMMAND`, `orva COMMAND --help` and
// `orva --version` print. Every command's usage lives in one table here,
// so that each way of asking says the same; orva(1) tells more.
#pragma once

#include <string>
#include <vector>

namespace orva::cli {

// The overview: each command's synopsis, the option every command takes,
// the exit statuses.
std::string Usage();

// The usage of one command ("call", "snapshot", ...); empty for a word that
// names no command.
std::string CommandUsage(const std::string& command);

// "orva VERSION", the version being the project's, set in one place of the
// build.
std::string VersionLine();

// Whether a command's words ask for its usage: a "--help" before any "--".
bool AsksForHelp(const std::vector<std::string>& words);

}  // namespace orva::cli
