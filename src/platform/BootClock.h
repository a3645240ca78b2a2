#pragma once

#include <time.h>

#include <algorithm>
#include <boost/asio/basic_waitable_timer.hpp>
#include <chrono>

namespace quintarrow {

/// A monotonic clock that keeps counting while the computer sleeps (CLOCK_BOOTTIME), for
/// deadlines that the user measures on the wall.
struct BootClock {
    using rep = std::int64_t;
    using period = std::nano;
    using duration = std::chrono::nanoseconds;
    using time_point = std::chrono::time_point<BootClock>;
    static constexpr bool is_steady = true;

    static time_point now() noexcept {
        timespec ts{};
        clock_gettime(CLOCK_BOOTTIME, &ts);
        return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
    }
};

/// The reactor waits on a clock that stops during sleep, so a timer on the boot clock wakes at
/// least once a second to look at the boot clock again; after a resume it fires within a second.
struct BootClockWaitTraits {
    static constexpr BootClock::duration kLongestWait = std::chrono::seconds(1);

    static BootClock::duration to_wait_duration(const BootClock::duration& d) {
        return std::min(d, kLongestWait);
    }
    static BootClock::duration to_wait_duration(const BootClock::time_point& t) {
        return to_wait_duration(t - BootClock::now());
    }
};

using BootTimer = boost::asio::basic_waitable_timer<BootClock, BootClockWaitTraits>;

}  // namespace quintarrow
