// Waits until another thread of this process sleeps between attempts (a retry
// loop's pause), as the kernel shows it in /proc/self/task/<tid>/syscall: a
// test that must act after a first attempt failed acts then, not after a
// guessed time.
#pragma once

#include "support/child_process.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

namespace tavro::test {

// True once thread `tid` is in nanosleep or clock_nanosleep; false after `limit`.
inline bool waitUntilThreadSleeps(pid_t tid, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
    return testsupport::waitUntil(
        [&] {
            std::ifstream in(path);
            long number = -1;
            return in >> number && (number == SYS_nanosleep || number == SYS_clock_nanosleep);
        },
        limit);
}

}  // namespace tavro::test
