// Per-process disk rates from the io counters of two passes, and the rule of
// the counters kept between them: a process is measured against the previous
// pass's counters of the same process (its pid and start time: a reused pid
// is another process, which waits for its own second pass) when neither
// counter is behind and the two passes lie more than 0.1 s apart.
#pragma once

#include "helper-core/process_records.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace tavro::core {

class DiskRates {
public:
    struct Row {
        std::int32_t pid;
        std::uint64_t startTime;
        const std::string* name;
        std::uint64_t bytesRead;
        std::uint64_t bytesWritten;
    };
    struct Measured {
        enum class Kind {
            first,     // no earlier counters: these are the baseline
            tooClose,  // 0.1 s or less since the earlier ones (or the clock went back)
            rates,
        } kind = Kind::first;
        // With `rates`: the processes that moved, busiest first (read + write,
        // rounded to 0.1 B/s; equal ones in the rows' order).
        std::vector<ProcessDiskInfo> rates;
    };
    // The rows' counters at `nowNs` become the baseline, whatever the result.
    Measured measure(const std::vector<Row>& rows, std::uint64_t nowNs);
    // The next call takes a baseline again.
    void forget();

private:
    struct Counters {
        std::uint64_t startTime;
        std::uint64_t bytesRead;
        std::uint64_t bytesWritten;
    };
    std::mutex lock_;
    std::unordered_map<std::int32_t, Counters> baseline_;
    std::optional<std::uint64_t> atNs_;  // monotonic
};

}  // namespace tavro::core
