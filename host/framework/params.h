// Reading a request's parameters the same way in every host module: the
// words of a refusal and its data ({"name", "reason"}), so that ORVA.Files
// and ORVA.Admin refuse a missing or mistyped parameter alike, each with
// its own code.
#pragma once

#include <optional>
#include <string>

#include <json/value.h>

namespace orva {

// A refusal's data: which parameter, and "required", "type" or "value".
Json::Value Refusal(const std::string& name, const std::string& reason = "value");

// Why a parameter was refused: the answer's message and its data.
struct ParamFault {
    std::string message;
    Json::Value data;
};

// A text parameter `param`, named `name`: its text in `value`, or empty
// when it is absent and not `required`. A fault when it is required and
// absent, or not text.
std::optional<ParamFault> TextParam(const Json::Value& param, const std::string& name,
                                    bool required, std::string& value);

}  // namespace orva
