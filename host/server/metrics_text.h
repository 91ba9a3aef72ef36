// The daemon's metrics as GET /metrics serves them: families of samples,
// the Prometheus text format they are written in (one writer for every
// sample, wherever it was counted), and the JSON form in which the
// front's families travel to the worker that puts the answer together.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <json/value.h>

namespace orva {

struct MetricSample {
    std::string suffix;  // after the family's name: "_bucket", "_sum", "_count", or ""
    std::vector<std::pair<std::string, std::string>> labels;  // name and value, in order
    double value = 0;
};

struct MetricFamily {
    std::string name;  // [a-zA-Z_:][a-zA-Z0-9_:]*, which the writer trusts
    std::string help;
    std::string type;  // "counter", "gauge" or "histogram"
    std::vector<MetricSample> samples;
};

// The families in the text format (version 0.0.4): # HELP and # TYPE,
// then each sample on a line; a label value and the help text escaped as
// the format asks (a label value's backslash, double quote and line feed;
// the help's backslash and line feed).
std::string PrometheusText(const std::vector<MetricFamily>& families);

// A value as the text writes it: a whole number without a point, +Inf,
// -Inf, NaN, else with the digits that give the same double back.
std::string PrometheusNumber(double value);

// The content type of that text.
inline constexpr char kPrometheusType[] = "text/plain; version=0.0.4; charset=utf-8";

// The families as JSON, and back; false for JSON that holds none.
Json::Value FamiliesJson(const std::vector<MetricFamily>& families);
bool FamiliesFromJson(const Json::Value& json, std::vector<MetricFamily>& families);

}  // namespace orva
