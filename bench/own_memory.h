// This process's resident memory, for benchmarks that report what a step held.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

namespace tavro::bench {

// kB of a /proc/self/status line ("VmRSS", "VmHWM"); -1 when absent.
inline std::int64_t statusKB(const char* key) {
    std::ifstream in("/proc/self/status");
    const std::string prefix = std::string(key) + ":";
    for (std::string line; std::getline(in, line);)
        if (line.rfind(prefix, 0) == 0) return std::stoll(line.substr(prefix.size()));
    return -1;
}

// The peak resident size starts again from the present one.
inline void resetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace tavro::bench
