// Waits until another thread of this process sleeps between attempts (a retry
// loop's pause), as the kernel shows it in /proc/self/task/<tid>/syscall: a
// test that must act after a first attempt failed acts then, not after a
// guessed time.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace tavro::test {

inline pid_t currentThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// True once thread `tid` is in nanosleep or clock_nanosleep; false after `limit`.
inline bool waitUntilThreadSleeps(pid_t tid, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        std::ifstream in(path);
        long number = -1;
        if (in >> number && (number == SYS_nanosleep || number == SYS_clock_nanosleep)) return true;
        std::this_thread::yield();
    }
    return false;
}

}  // namespace tavro::test
