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
#include "helper-daemon/heap_return.h"
#include "helper-daemon/helper_server.h"
#include "helper-daemon/shared_passes.h"
#include "platform/procfs.h"
#include "platform/unified_log.h"

#include <memory>
#include <mutex>
#include <vector>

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
    std::shared_ptr<const helper::HelperReply> madeProcesses(const helper::HelperRequest& request, const Caller& caller,
                                                             ConnectionState& state) override;
    bool askPass(const helper::HelperRequest& request, const Caller& caller, const ConnectionState& state) override;
    void whenPassDone(std::function<void()> done) override;
    // Footprints in bytes by decimal pid, each distinct id measured once; more than
    // 10000 ids give the "TavroHelper" error -1. A call out of time budget gives the
    // error -3; one whose caller has gone stops without measuring the rest.
    helper::HelperReply memoryFootprint(const std::vector<std::int32_t>& pids, std::size_t count,
                                        const CallControl& control) override;

    // Passes run so far (tests, benchmarks).
    std::uint64_t passCount() const { return passes_->passCount(); }

private:
    ProcessPass runPass(bool withActivity);
    std::chrono::milliseconds freshFor(const Caller& caller) const;
    helper::HelperReply makeReply(const helper::HelperRequest& request, const Caller& caller, const ProcessPass& pass,
                                  std::uint64_t since, std::uint64_t& generation);

    // A reply made for some callers: given as it is to every other caller
    // asking for the same lists of the same pass with the same view, while
    // no pass has been published since it was made.
    struct MadeReply {
        std::uint64_t pass = 0;
        bool activity = false;
        std::uint64_t since = 0;  // the window's start, with activity
        std::int64_t view = 0;    // with activity, whose processes are told one by one (-1: everyone)
        std::int64_t limit = 0;
        std::uint64_t generation = 0;
        std::shared_ptr<const helper::HelperReply> reply;  // with its body
        std::size_t bytes = 0;
        bool sameAsk(const MadeReply& o) const {
            return pass == o.pass && activity == o.activity && since == o.since && view == o.view && limit == o.limit;
        }
    };
    MadeReply askFor(const helper::HelperRequest& request, const Caller& caller, ConnectionState& state,
                     const ProcessPass& pass) const;
    std::shared_ptr<const helper::HelperReply> lookUp(const MadeReply& ask);
    void keep(MadeReply made);

    std::mutex madeLock_;
    std::vector<MadeReply> made_;  // of the newest generation

    platform::UnifiedLog logger_;
    platform::ProcSource source_;
    std::shared_ptr<core::ProcessCollector> collector_;
    // Pass thread only: when the counters were last read, and when memory goes back.
    std::optional<std::uint64_t> lastRunNs_;
    HeapReturn heap_;
    std::unique_ptr<SharedPasses> passes_;  // last: its thread runs passes over the fields above
};

}  // namespace tavro::helperd
