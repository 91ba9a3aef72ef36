// Runs the built `orva` command (ORVA_BINARY) the way a person would, and
// reads what it answers; shared by the tests that drive it from outside.
#pragma once

#include <string>
#include <vector>

#include <json/value.h>

namespace orva::testing {

struct CommandResult {
    int status = -1;  // exit status; -1 when it did not exit
    std::string out;
    std::string err;
};

// `input` goes to its stdin. It runs in this process's environment, with
// each "NAME=value" of `env` in place of a variable of that name.
CommandResult RunOrva(const std::vector<std::string>& args, const std::string& input = "",
                      const std::vector<std::string>& env = {});
// The same with another binary in place of ORVA_BINARY (a copy of it, say).
CommandResult RunProgram(const std::string& binary, const std::vector<std::string>& args,
                         const std::string& input = "", const std::vector<std::string>& env = {});

// Everything `fd` holds up to end of file, from its start when it can seek.
std::string ReadAll(int fd);

// Strict JSON, any root; null (and a test failure when `required`) for text
// that is not JSON.
Json::Value ParseJson(const std::string& text, bool required = true);
// One line, UTF-8 as it is: what `orva call` prints.
std::string Compact(const Json::Value& value);

}  // namespace orva::testing
