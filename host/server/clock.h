// The master's sense of time for sessions and login throttling: the steady
// clock, so that setting the wall clock neither ends sessions nor lifts a
// throttle. A function, so that tests can move time by hand.
#pragma once

#include <chrono>
#include <functional>

namespace orva {

using SteadyTime = std::chrono::steady_clock::time_point;
using Clock = std::function<SteadyTime()>;

}  // namespace orva
