// One upload run over the queue files: the files in order, the lines held in
// memory, the files done with deleted or moved aside, the audit line. One
// file's requests are upload_file.cpp.
#include "Tavro/engine/upload_run.h"

#include "Tavro/engine/queue_file_lines.h"
#include "Tavro/model/logger.h"
#include "Tavro/storage/metrics_storage.h"
#include "Tavro/storage/queued_line.h"
#include "platform/fs_util.h"
#include "platform/qt/log_redaction.h"

#include <chrono>
#include <cstdio>
#include <utility>
#include <vector>

namespace tavro::engine {

using model::Logger;
using Category = Logger::Category;

namespace {

// A queue file the run is done with: deleted, or moved aside when it held
// lines that are no record, so nothing leaves the machine unseen. Only a real
// deletion counts; a file that stays is emptied or remembered as sent, never
// sent again.
void finishQueueFile(const std::string& file, const FileUploadResult& r, storage::MetricsStorage& store,
                     UploadRunResult& run) {
    auto& queue = store.uploadQueue();
    run.skipped += r.skipped;
    run.oversized += r.oversized;
    if (r.skipped == 0) {
        if (queue.remove(file) == storage::QueueFileRemoval::deleted) ++run.deleted;
        return;
    }
    const std::string tooLong = r.oversized > 0 ? " (" + std::to_string(r.oversized) + " of them over " +
                                                      std::to_string(kMaxQueueLineBytes / (1024 * 1024)) + " MiB)"
                                                : std::string();
    const std::string what = std::to_string(r.skipped) + " lines that are no record" + tooLong;
    if (auto kept = queue.setAside(file, kUndecodablePrefix, platform::fileNameOf(file) + " held " + what +
                                                                 "; its records were sent")) {
        ++run.setAside;
        Logger::warning(platform::fileNameOf(file) + " held " + what + "; kept as " + platform::fileNameOf(*kept),
                        Category::network);
        return;
    }
    // Its records were sent: it stays where it is for inspection, never offered again.
    queue.rememberAsSent(file);
}

}  // namespace

namespace {

// The lines the queue holds in memory (its folder could not take them), sent
// in requests of their own. A refusal keeps them for a later run; nothing is
// set aside from memory (once the folder takes lines again they go through it).
void uploadMemoryLines(storage::UploadQueue& queue, UploadClient& client, UploadRunResult& run) {
    const std::vector<std::string> lines = queue.takeMemoryLines();
    if (lines.empty()) return;
    size_t done = 0;  // leading lines sent, or no record
    while (done < lines.size()) {
        storage::HECEvents events;
        size_t bytes = 0, end = done, skipped = 0;
        for (; end < lines.size() && (events.empty() || bytes + lines[end].size() <= kMaxRequestBytes); ++end) {
            const auto record = storage::decodeQueuedLine(lines[end]);
            try {
                if (!std::holds_alternative<std::monostate>(record)) {
                    storage::addUploadEvent(events, record);
                    bytes += lines[end].size();
                    continue;
                }
            } catch (const json::EncodeError&) {
            }
            ++skipped;
        }
        if (!events.empty()) {
            const storage::BatchResult r = client.sendBatch(events);
            if (r.error) {
                run.failed += static_cast<std::int64_t>(events.size());
                if (run.failure.empty()) run.failure = r.error->description();
                break;
            }
            run.sent += static_cast<std::int64_t>(events.size());
        }
        run.skipped += static_cast<std::int64_t>(skipped);
        done = end;
    }
    queue.memoryLinesSent(done);
    if (done > 0)
        Logger::info("Sent " + std::to_string(done) + " lines held in memory while the upload folder could not take them",
                     Category::network);
}

}  // namespace

UploadRunResult uploadFiles(const std::vector<std::string>& files, UploadClient& client,
                            storage::MetricsStorage& store, const std::function<std::string()>& endpoint) {
    const auto started = std::chrono::steady_clock::now();
    UploadRunResult run;
    UploadContext context;
    bool aborted = false;
    // Files that ended with events refused at their head and nothing to tell
    // whether the collector takes any: tried again once the run saw it take some.
    std::vector<std::pair<std::string, std::int64_t>> undecided;  // with the records they still hold
    // The collector's answer where it refused events as if it refused every one.
    std::optional<std::string> refusal;
    auto settle = [&](const std::string& file, const FileUploadResult& r) {
        run.sent += r.sent;
        run.rejected += r.rejected;
        if (r.failed >= 1) {
            run.failed += r.failed;
            Logger::warning("Upload failed for " + platform::fileNameOf(file) + " (" + std::to_string(r.failed) +
                                " records) — aborting batch, all files retained",
                            Category::network);
            aborted = true;
            run.failedFile = file;
            run.failure = r.error ? r.error->description() : std::string();
            if (r.collectorRefusing && r.error) refusal = r.error->description();
            return;
        }
        if (r.remove) finishQueueFile(file, r, store, run);
    };
    for (const auto& file : files) {
        FileUploadResult r = uploadSingleFile(file, client, context);
        if (r.undecided) {
            run.sent += r.sent;
            undecided.emplace_back(file, r.failed);
            if (!refusal && r.error) refusal = r.error->description();
            continue;
        }
        settle(file, r);
        if (aborted) break;
    }
    if (!aborted && !undecided.empty() && context.accepted > 0) {
        // The collector took events of other files: what it refuses alone now is the event's own fault.
        context.collectorTakesEvents = true;
        for (auto it = undecided.begin(); it != undecided.end() && !aborted; it = undecided.erase(it))
            settle(it->first, uploadSingleFile(it->first, client, context));
    }
    if (!undecided.empty()) {
        // Nothing the collector took tells its refusals from the events' own: they stay queued.
        for (const auto& [file, records] : undecided) run.failed += records;
        if (!aborted) {
            aborted = true;
            run.failedFile = undecided.front().first;
            run.failure = "The collector refused the first event of every request";
        }
    }
    if (!aborted) uploadMemoryLines(store.uploadQueue(), client, run);
    // Said only while the collector took nothing: one event it took shows it takes events.
    if (run.sent == 0) run.collectorRefusal = refusal;
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    char duration[32];
    std::snprintf(duration, sizeof duration, "%.1f", elapsed);
    store.logAudit("upload", {{"records_uploaded", std::to_string(run.sent)},
                              {"records_failed", std::to_string(run.failed)},
                              {"files_deleted", std::to_string(run.deleted)},
                              {"files_attempted", std::to_string(files.size())},
                              {"aborted", std::string(aborted ? "true" : "false")},
                              {"duration_seconds", std::string(duration)},
                              {"endpoint", platform::endpointForLog(endpoint ? endpoint() : std::string())},
                              {"records_skipped", std::to_string(run.skipped)},
                              {"files_set_aside", std::to_string(run.setAside)},
                              {"records_oversized", std::to_string(run.oversized)},
                              {"records_rejected", std::to_string(run.rejected)}});
    return run;
}

}  // namespace tavro::engine
