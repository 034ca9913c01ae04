// Per-process disk rates from the io counters of two passes, and the rule of
// the counters kept between them: a process is measured against the previous
// pass's counters of the same process (its pid and start time: a reused pid
// is another process) when the two passes lie more than 0.1 s apart.
//
// A process counts only its own bytes. One started since the previous pass
// counts from 0 (all its counters are its own). A process that reaps a child
// has the child's counters added to its own io by the kernel (and moves its
// child figures, see platform::ProcStat::childFigures): over such an interval
// its bytes are those of its threads (task/<tid>/io, which never take a
// child's), measured against the same threads' counters of the previous pass;
// where those were not read, its figure for that interval is not known. The
// threads' counters are read in the passes in which they will be wanted: for
// a process with a child in the pass, a single-threaded one that has reaped
// before, and one that reaps now.
#pragma once

#include "helper-core/process_records.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tavro::core {

class DiskRates {
public:
    struct Counters {
        std::uint64_t bytesRead = 0;
        std::uint64_t bytesWritten = 0;
        bool operator==(const Counters&) const = default;
    };
    struct ThreadCounters {
        std::int32_t tid;
        Counters counters;
    };
    struct Row {
        std::int32_t pid;
        bool stood;  // it has not run since its last reading (the same counters)
        std::uint64_t startTime;
        const ProcessName* name;
        Counters process;             // /proc/<pid>/io
        std::uint64_t childFigures;   // of its stat reading
        // task/<tid>/io of its threads, when read; nullptr: not read.
        const std::vector<ThreadCounters>* threads = nullptr;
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
        // With `rates`: processes whose bytes of this interval are not known.
        std::unordered_set<std::int64_t> unknown;
    };
    // Whether a pass should read the threads' counters of a process it reads
    // the io of (see above): its stat's child figures and threads, and whether
    // it has a child in the pass.
    bool threadsWanted(std::int32_t pid, std::uint64_t startTime, std::uint64_t childFigures, std::int32_t threads,
                       bool hasChild) const;
    // The rows' counters at `nowNs` become the baseline, whatever the result;
    // `listed`: the processes of the pass (pid and start time) whose counters
    // could not be read (any of the rows among them are left out).
    Measured measure(const std::vector<Row>& rows, std::vector<std::pair<std::int32_t, std::uint64_t>> listed,
                     std::uint64_t nowNs);
    // The next call takes a baseline again.
    void forget();

private:
    struct Kept {
        std::int32_t pid;
        std::uint64_t startTime;
        Counters process;
        std::uint64_t childFigures;
        // Held by few processes: a pointer keeps the rest small.
        std::shared_ptr<const std::vector<ThreadCounters>> threads;
    };
    // The kept counters of `pid` in `kept` (ascending by pid), or null.
    static const Kept* keptOf(const std::vector<Kept>& kept, std::int32_t pid);
    mutable std::mutex lock_;
    std::vector<Kept> baseline_;  // ascending by pid
    // Pid and start time of the previous pass's processes without counters, ascending.
    std::vector<std::pair<std::int32_t, std::uint64_t>> listed_;
    std::optional<std::uint64_t> atNs_;  // monotonic
};

}  // namespace tavro::core
