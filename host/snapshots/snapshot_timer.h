// How often orva-snapshot.timer starts `orva snapshot auto`, for the
// listing's forecast of when each snapshot goes (snapshots/retention.h).
//
// The timer as installed: its unit file (/etc/systemd/system first, then
// /lib/systemd/system, where the package puts it) and the drop-ins that
// `systemctl edit` writes (/etc/systemd/system/orva-snapshot.timer.d/
// *.conf, in name order), an empty "OnCalendar=" clearing the calendars
// before it, as systemd reads them. When what is left is one calendar
// every N minutes on the hour ("*:0/N", "*:00/N", optionally with
// "*-*-* " before and ":00" after, "minutely" or "hourly"), with N
// dividing 60, the runs are N minutes apart; anything else is told as the
// five minutes the package ships.
#pragma once

#include <ctime>
#include <string>

namespace orva {

constexpr time_t kShippedTimerPace = 300;

// Seconds between the timer's runs; `root` stands before every path (""
// for the system's own).
time_t SnapshotTimerPace(const std::string& root = "");

}  // namespace orva
