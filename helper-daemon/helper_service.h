// The exported service of one admitted connection: the three calls answered
// from the connection's own process collector (its own CPU baseline), made at
// the first process list.
#pragma once

#include "helper-core/process_collector.h"
#include "helper-daemon/helper_server.h"
#include "platform/procfs.h"
#include "platform/unified_log.h"

#include <memory>

namespace tavro::helperd {

class TavroHelperService : public HelperCalls {
public:
    TavroHelperService();
    // Tests: a collector over another process source.
    explicit TavroHelperService(core::ProcessCollector::Options options);

    std::string version() override;
    // One pass of the collector; with limit >= 1 each top list keeps its first
    // `limit` entries. With `activity`, the same pass's disk rates and the TCP
    // bytes since the previous such call, of every process, as the disk and
    // network lists (at most kMaxActivityEntries each, fewer when the reply
    // would not fit in a frame).
    Result collectProcesses(std::int64_t limit, bool activity) override;
    // Footprints in bytes by decimal pid, each distinct id measured once; more than
    // 10000 ids give the "TavroHelper" error -1. A call out of time budget gives the
    // error -3; one whose caller has gone stops without measuring the rest.
    Result memoryFootprint(const std::vector<std::int32_t>& pids, std::size_t count, const CallControl& control) override;

private:
    platform::UnifiedLog logger_;
    platform::ProcSource source_;
    core::ProcessCollector::Options options_;
    std::shared_ptr<core::ProcessCollector> collector_;
};

}  // namespace tavro::helperd
