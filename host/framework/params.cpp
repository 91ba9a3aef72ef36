/*
 * Turns a JSON value into text or into a fault that names the parameter.
 */
#include "framework/params.h"

namespace orva {

Json::Value Refusal(const std::string& name, const std::string& reason) {
    Json::Value data(Json::objectValue);
    data["name"] = name;
    data["reason"] = reason;
    return data;
}

std::optional<ParamFault> TextParam(const Json::Value& param, const std::string& name,
                                    bool required, std::string& value) {
    // Cleared first, so that a fault leaves no earlier text behind. A JSON null counts as absent:
    // an optional one gives empty text.
    value.clear();
    if (param.isNull() && !required) return std::nullopt;
    if (param.isNull())
        return ParamFault{"the parameter " + name + " is missing", Refusal(name, "required")};
    if (!param.isString())
        return ParamFault{"the parameter " + name + " must be text", Refusal(name, "type")};
    value = param.asString();
    return std::nullopt;
}

}  // namespace orva
