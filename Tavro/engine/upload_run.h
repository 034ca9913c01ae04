// One upload run over the store's queue files, apart from the monitor: each
// file is read line by line, its samples, watched-process and alert lines go
// to the collector in requests of bounded size, and a file is deleted once
// every record of it was accepted or set aside; the run ends with the
// "upload" audit line.
//
// An event the collector refuses while it takes others (a 400 naming it,
// e.g. "Invalid data format" with "invalid-event-number") costs only itself:
// the events before it were taken, it is tried alone and, refused again, set
// aside in "rejected-<file>" with why in "rejected-<file>.reason"; the rest
// go on. How refusals are told apart from a collector that refuses
// everything is refusal_search.h; one file's requests are upload_file.cpp.
//
// The monitor runs uploadFiles() on the worker pool and hands the result to
// the main thread; tests call it directly.
//
// Delivery is at least once: a request whose reply is lost after the collector
// accepted it is sent again by the next run.
#pragma once

#include "Tavro/engine/monitor_services.h"
#include "Tavro/engine/refusal_search.h"
#include "Tavro/storage/hec_types.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tavro::storage {
class MetricsStorage;
}

namespace tavro::engine {

// Prefix of a queue file set aside because it held lines that are no record.
inline constexpr const char* kUndecodablePrefix = "undecodable-";
// Prefix of the file beside a queue file that keeps the lines of the events
// the collector refused.
inline constexpr const char* kRejectedPrefix = "rejected-";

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
    std::int64_t skipped = 0;    // lines that are no record at all (torn, damaged, too long)
    std::int64_t oversized = 0;  // of those, the lines over kMaxQueueLineBytes
    std::int64_t rejected = 0;   // events the collector refused, set aside
    bool remove = false;
    // Failed with events refused at a head and nothing taken since to judge them.
    bool undecided = false;
    // Failed because the collector refused the head of kCollectorRefusals requests in a row.
    bool collectorRefusing = false;
    std::optional<storage::HECError> error;
};

// What a run did, for the monitor's figures and the setting aside.
struct UploadRunResult {
    std::int64_t sent = 0, failed = 0, deleted = 0;
    std::int64_t skipped = 0;    // undecodable lines of the files done with
    std::int64_t oversized = 0;  // of those, the lines over kMaxQueueLineBytes
    std::int64_t setAside = 0;   // files done with that held such lines, kept as "undecodable-<name>"
    std::int64_t rejected = 0;   // events the collector refused, kept in "rejected-<name>"
    std::optional<std::string> failedFile;  // the file the run stopped at
    std::string failure;                    // the failure's description
    // The collector took none of the events it was sent and refused them as
    // events (not busy, not unreachable): its answer, while it refuses everything.
    std::optional<std::string> collectorRefusal;
};

// Sends one queue file in requests of at most kMaxRequestBytes, up to
// kRequestsInFlight at a time, read in file order. An event the collector
// refuses is set aside (see above). When a request fails otherwise, the file
// is rewritten to hold what is not yet done with (the records not accepted,
// and the lines that are no record) once anything of it was.
FileUploadResult uploadSingleFile(const std::string& file, UploadClient& client);
FileUploadResult uploadSingleFile(const std::string& file, UploadClient& client, UploadContext& context);

// Sends the files in order and stops at the first one with failed records
// (it and the later files stay queued), except a file left undecided: the run
// goes on and tries it once more at its end when other files' events were
// taken. Then the lines the queue holds in memory. Deletes each file that is
// done with (a file that cannot be deleted is emptied or remembered as sent),
// except one that held undecodable lines: that one is moved aside, and its
// lines are counted in the audit line ("records_skipped", and those too long
// for a request also in "records_oversized"); the events the collector refused
// are counted in "records_rejected".
// Writes the "upload" audit line, whose "endpoint" is `endpoint()` as it reads
// at the end of the run, written without user information, query and fragment.
UploadRunResult uploadFiles(const std::vector<std::string>& files, UploadClient& client,
                            storage::MetricsStorage& store, const std::function<std::string()>& endpoint);

}  // namespace tavro::engine
