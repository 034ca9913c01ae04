// A clock_gettime clock in seconds: the CPU time a thread or process has had.
#pragma once

#include <ctime>

namespace tavro::testsupport {

inline double clockSeconds(clockid_t clock) {
    timespec ts{};
    ::clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace tavro::testsupport
