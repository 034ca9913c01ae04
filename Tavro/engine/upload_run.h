// One upload run over the store's queue files, apart from the monitor: each
// file is read whole, its samples, watched-process and alert lines go to the
// collector in requests of bounded size, a file is deleted once all of it was
// accepted, and the run ends with the "upload" audit line. Across runs,
// RejectedBatches sets aside a file the collector refuses for good.
//
// The monitor runs uploadFiles() on the worker pool and hands the result to
// RejectedBatches on the main thread; tests call both directly.
//
// Delivery is at least once: a request whose reply is lost after the collector
// accepted it is sent again by the next run.
#pragma once

#include "Tavro/engine/monitor_services.h"
#include "Tavro/storage/hec_types.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tavro::storage {
class MetricsStorage;
}

namespace tavro::engine {

// Prefix of a queue file set aside because it held lines that are no record.
inline constexpr const char* kUndecodablePrefix = "undecodable-";

// Upper bound of one request's body (a large file goes in several).
inline constexpr std::size_t kMaxRequestBytes = 512 * 1024;
// Requests of one file on their way at once: their round trips, and the
// building of each body, overlap. Six is as many connections as the network
// layer opens to one host, so none waits there holding its body.
inline constexpr std::size_t kRequestsInFlight = 6;

// One queue file sent: records accepted and failed, and whether the file is
// done with (everything accepted, or nothing in it could be decoded).
struct FileUploadResult {
    std::int64_t sent = 0;
    std::int64_t failed = 0;
    std::int64_t skipped = 0;  // lines that are no record at all (torn, damaged)
    bool remove = false;
    std::optional<storage::HECError> error;
};

// What a run did, for the monitor's figures and the setting aside.
struct UploadRunResult {
    std::int64_t sent = 0, failed = 0, deleted = 0;
    std::int64_t skipped = 0;   // undecodable lines of the files done with
    std::int64_t setAside = 0;  // files done with that held such lines, kept as "undecodable-<name>"
    std::optional<std::string> failedFile;  // the file the run stopped at
    bool permanent = false;                 // its failure cannot be cured by retrying
    std::string failure;                    // the failure's description
};

// Sends one queue file in requests of at most kMaxRequestBytes, up to
// kRequestsInFlight at a time, read in file order. When a request fails after
// earlier ones of the same file were accepted, the file is rewritten with the
// records from the failed request on (a later request that was accepted
// meanwhile is sent again next run: delivery is at least once).
FileUploadResult uploadSingleFile(const std::string& file, UploadClient& client);

// Sends the files in order and stops at the first one with failed records
// (it and the later files stay queued); deletes each file that is done with,
// except one that held undecodable lines: that one is moved aside, and its
// lines are counted in the audit line ("records_skipped").
// Writes the "upload" audit line, whose "endpoint" is `endpoint()` as it reads
// at the end of the run, written without user information, query and fragment.
UploadRunResult uploadFiles(const std::vector<std::string>& files, UploadClient& client,
                            storage::MetricsStorage& store, const std::function<std::string()>& endpoint);

// Retrying cannot help this batch: a 4xx other than time-out and rate limit,
// or a collector code, leaving out those that say the token or the
// configuration is wrong (they fail every batch alike).
bool isPermanentForBatch(const storage::HECError& error);

// A batch the collector refuses for good would stop every later run: after
// kMaxPermanentRejections runs in a row that stopped at it for such a reason,
// it is renamed "rejected-<name>" in its folder (kept, no longer queued).
// Main thread only.
class RejectedBatches {
public:
    static constexpr int kMaxPermanentRejections = 3;
    // Counts the run's refusal; true when it set the file aside.
    bool setAsideIfRejectedForGood(const UploadRunResult& run);

private:
    std::map<std::string, int> rejections_;  // consecutive permanent refusals per file
};

}  // namespace tavro::engine
