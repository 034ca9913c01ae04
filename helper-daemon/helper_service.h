// The daemon's service: the three calls answered for every connection from one
// process collector whose passes every caller shares (see SharedPasses).
//
// What a caller is given of a pass:
// - the lists by CPU and by memory of the pass it is served (see
//   SharedPasses::passAfter), with the CPU shares over that pass's own window:
//   root and the user at the console are served passes at most 0.5 s old,
//   any other user passes at most a second old and one a second at most;
// - with activity, every process's disk rates and TCP bytes since the pass of
//   its previous reply with activity (the request's "since", else that of the
//   connection), summed from the kept passes in between. Root and the user at
//   the console see every process one by one; any other caller sees its own
//   processes one by one and the other users' in one entry (kOtherUsersPid),
//   as the kernel lets it read no other user's counters;
// - with a limit of 1 or more, at most that many entries in every list.
#pragma once

#include "helper-core/process_collector.h"
#include "helper-daemon/helper_server.h"
#include "helper-daemon/shared_passes.h"
#include "platform/procfs.h"
#include "platform/unified_log.h"

#include <memory>

namespace tavro::helperd {

class TavroHelperService : public HelperCalls {
public:
    TavroHelperService();
    // Tests: a collector over another process source, and other pass bounds.
    explicit TavroHelperService(core::ProcessCollector::Options options, SharedPassLimits limits = {});
    ~TavroHelperService() override;

    std::string version() override;
    helper::HelperReply collectProcesses(const helper::HelperRequest& request, const Caller& caller,
                                         ConnectionState& state, const CallControl& control) override;
    // Footprints in bytes by decimal pid, each distinct id measured once; more than
    // 10000 ids give the "TavroHelper" error -1. A call out of time budget gives the
    // error -3; one whose caller has gone stops without measuring the rest.
    helper::HelperReply memoryFootprint(const std::vector<std::int32_t>& pids, std::size_t count,
                                        const CallControl& control) override;

    // Passes run so far (tests, benchmarks).
    std::uint64_t passCount() const { return passes_->passCount(); }

private:
    ProcessPass runPass(bool withActivity);

    platform::UnifiedLog logger_;
    platform::ProcSource source_;
    std::shared_ptr<core::ProcessCollector> collector_;
    // Pass thread only: when the counters were last read, and the most
    // processes a pass has seen since memory was last given back.
    std::optional<std::uint64_t> lastRunNs_;
    std::int64_t mostProcesses_ = 0;
    std::unique_ptr<SharedPasses> passes_;  // last: its thread runs passes over the fields above
};

}  // namespace tavro::helperd
