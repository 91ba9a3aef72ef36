/*
 * Works out the seconds between timer runs from the unit files under `root`. SnapshotTimerPace has
 * ReadCalendars gather the OnCalendar values, first from the unit file and then from the drop-ins,
 * into one vector that each file can add to or clear. A pace is computed only when exactly one
 * value is left and its form is known.
 */
#include "snapshots/snapshot_timer.h"

#include <algorithm>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/atomic_file.h"

namespace orva {
namespace {

constexpr char kUnit[] = "orva-snapshot.timer";

// Applies the OnCalendar= lines of one unit file or drop-in to
// `calendars`; false when the file cannot be read.
bool ReadCalendars(const std::string& path, std::vector<std::string>& calendars) {
    std::string text;
    std::string error;
    bool missing = false;
    if (!ReadWholeFile(path, text, missing, error)) return false;
    std::istringstream lines(text);
    const auto trimmed = [](std::string part) {
        part.erase(0, part.find_first_not_of(" \t"));
        part.erase(part.find_last_not_of(" \t\r") + 1);
        return part;
    };
    for (std::string line; std::getline(lines, line);) {
        const size_t equals = line.find('=');
        if (equals == std::string::npos || trimmed(line.substr(0, equals)) != "OnCalendar") {
            continue;
        }
        const std::string value = trimmed(line.substr(equals + 1));
        if (value.empty()) {
            calendars.clear();
        } else {
            calendars.push_back(value);
        }
    }
    return true;
}

}  // namespace

time_t SnapshotTimerPace(const std::string& root) {
    std::vector<std::string> calendars;
    bool found = false;
    for (const char* dir : {"/etc/systemd/system/", "/lib/systemd/system/"}) {
        // The first file that can be read wins whole: with one in /etc, the one in /lib is not
        // opened.
        if (!found) found = ReadCalendars(root + dir + kUnit, calendars);
    }
    if (!found) return kShippedTimerPace;
    std::vector<std::string> dropIns;
    std::error_code error;
    const std::filesystem::path dir = root + "/etc/systemd/system/" + kUnit + ".d";
    for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
        if (entry.path().extension() == ".conf") dropIns.push_back(entry.path());
    }
    // Directory iteration has no fixed order, and an empty value clears only what was read before
    // it, so the order affects the result.
    std::sort(dropIns.begin(), dropIns.end());
    for (const std::string& path : dropIns) ReadCalendars(path, calendars);
    if (calendars.size() != 1) return kShippedTimerPace;
    if (calendars[0] == "minutely") return 60;
    if (calendars[0] == "hourly") return 3600;
    static const std::regex kEvery(R"((\*-\*-\* )?\*:0?0/([0-9]{1,2})(:0?0)?)");
    std::smatch match;
    if (!std::regex_match(calendars[0], match, kEvery)) return kShippedTimerPace;
    const int minutes = std::stoi(match[2]);
    // "*:0/15" gives 15 and so 900 seconds; "*:0/7" falls back to 300, as 60 % 7 is 4. Zero is
    // caught before the division.
    if (minutes < 1 || 60 % minutes != 0) return kShippedTimerPace;
    return static_cast<time_t>(minutes) * 60;
}

}  // namespace orva
