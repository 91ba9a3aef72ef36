/*
 * Turns metric families into the Prometheus text format, and to JSON and back so that they can
 * pass between processes. A family holds its name, help, type and samples, and both output forms
 * walk it in that order. The JSON reader checks the shape of what it gets before using it, but not
 * whether names or types make sense to Prometheus.
 */
#include "server/metrics_text.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace orva {

namespace {

// `escapeQuote`: a label value's double quote too; help text keeps it.
std::string Escaped(const std::string& text, bool escapeQuote) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '"' && escapeQuote) {
            out += "\\\"";
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

// Whole numbers are printed in full: 1700000000 stays as it is, where the loop below would give
// 1.7e+09. The bound keeps the cast well inside long long; 1e15 itself goes to the loop and
// becomes 1e+15.
std::string PrometheusNumber(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
    if (value == std::floor(value) && std::fabs(value) < 1e15) {
        return std::to_string(static_cast<long long>(value));
    }
    // The fewest digits that read back as the same double: 0.1, not
    // 0.10000000000000001.
    char text[32];
    // 0.25 gives 0.2 with one digit, which reads back as another number, then 0.25 with two, which
    // ends the loop. 17 digits are enough for every finite double, and at most 24 characters fit
    // the buffer.
    for (int digits = 1; digits <= 17; ++digits) {
        std::snprintf(text, sizeof text, "%.*g", digits, value);
        if (std::strtod(text, nullptr) == value) break;
    }
    return text;
}

// A sample {"", {{"outcome", "good"}}, 3} of orva_logins_total becomes
// orva_logins_total{outcome="good"} 3. Names, suffixes and types are written unescaped, so they
// must be valid already; families of the same name are not merged.
std::string PrometheusText(const std::vector<MetricFamily>& families) {
    std::string out;
    for (const MetricFamily& family : families) {
        out += "# HELP " + family.name + " " + Escaped(family.help, false) + "\n";
        out += "# TYPE " + family.name + " " + family.type + "\n";
        for (const MetricSample& sample : family.samples) {
            out += family.name + sample.suffix;
            if (!sample.labels.empty()) {
                out += '{';
                for (size_t i = 0; i < sample.labels.size(); ++i) {
                    if (i > 0) out += ',';
                    out += sample.labels[i].first + "=\"" + Escaped(sample.labels[i].second, true) +
                           "\"";
                }
                out += '}';
            }
            out += " " + PrometheusNumber(sample.value) + "\n";
        }
    }
    return out;
}

// Labels travel as pairs, such as [["share", "a"]], which keeps their order; a JSON object would
// sort them by name.
Json::Value FamiliesJson(const std::vector<MetricFamily>& families) {
    Json::Value json(Json::arrayValue);
    for (const MetricFamily& family : families) {
        Json::Value entry(Json::objectValue);
        entry["name"] = family.name;
        entry["help"] = family.help;
        entry["type"] = family.type;
        entry["samples"] = Json::Value(Json::arrayValue);
        for (const MetricSample& sample : family.samples) {
            Json::Value item(Json::objectValue);
            item["suffix"] = sample.suffix;
            item["labels"] = Json::Value(Json::arrayValue);
            for (const auto& [name, value] : sample.labels) {
                Json::Value label(Json::arrayValue);
                label.append(name);
                label.append(value);
                item["labels"].append(label);
            }
            item["value"] = sample.value;
            entry["samples"].append(item);
        }
        json.append(entry);
    }
    return json;
}

// Appends to `families` and stops at the first fault, leaving the families read before it in
// place: on false the caller must discard them.
bool FamiliesFromJson(const Json::Value& json, std::vector<MetricFamily>& families) {
    if (!json.isArray()) return false;
    for (const Json::Value& entry : json) {
        // The object test comes first, since only an object may be asked for a member by name. A
        // missing member reads as null and so fails its type test.
        if (!entry.isObject() || !entry["name"].isString() || !entry["help"].isString() ||
            !entry["type"].isString() || !entry["samples"].isArray()) {
            return false;
        }
        MetricFamily family{
            entry["name"].asString(), entry["help"].asString(), entry["type"].asString(), {}};
        for (const Json::Value& item : entry["samples"]) {
            if (!item.isObject() || !item["suffix"].isString() || !item["labels"].isArray() ||
                !item["value"].isNumeric()) {
                return false;
            }
            MetricSample sample{item["suffix"].asString(), {}, item["value"].asDouble()};
            for (const Json::Value& label : item["labels"]) {
                // The size is checked before the two elements are read; a label with a third
                // element is refused, not cut short.
                if (!label.isArray() || label.size() != 2 || !label[0].isString() ||
                    !label[1].isString()) {
                    return false;
                }
                sample.labels.emplace_back(label[0].asString(), label[1].asString());
            }
            family.samples.push_back(std::move(sample));
        }
        families.push_back(std::move(family));
    }
    return true;
}

}  // namespace orva
