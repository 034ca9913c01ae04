#include "Tavro/engine/upload_run.h"

#include "Tavro/model/logger.h"
#include "Tavro/model/metrics_watched.h"
#include "Tavro/storage/metrics_storage.h"
#include "platform/fs_util.h"
#include "platform/qt/log_redaction.h"

#include <chrono>
#include <cstdio>
#include <limits>

namespace tavro::engine {

using model::Logger;
using storage::HECError;
using storage::HECRecord;
using Category = Logger::Category;

namespace {

// One line of a queue file as a collector event: a watched-process line, a
// sample or an alert line; nullopt for anything else.
std::optional<HECRecord> decodeQueuedLine(std::string_view line) {
    json::Json j;
    try {
        j = json::parse(line);
    } catch (const json::DecodeError&) {
        return std::nullopt;
    }
    if (!j.is_object()) return std::nullopt;
    try {
        auto w = model::WatchedProcessEvent::fromJson(j);
        return HECRecord{w.toJson(), w.timestamp, w.hostname};
    } catch (const std::exception&) {
    }
    try {
        auto s = model::SystemMetrics::fromJson(j);
        return HECRecord{s.toJson(), s.timestamp, s.hostname};
    } catch (const std::exception&) {
    }
    try {
        auto a = storage::AlertEvent::fromJson(j);
        return HECRecord{a.toJson(), storage::formatAlertDate(a.timestamp), a.hostname};
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// A queue file the run is done with: deleted, or moved aside when it held
// lines that are no record, so nothing leaves the machine unseen.
void finishQueueFile(const std::string& file, const FileUploadResult& r, storage::MetricsStorage& store,
                     UploadRunResult& run) {
    run.skipped += r.skipped;
    if (r.skipped == 0) {
        store.deleteUploadQueueFile(file);
        ++run.deleted;
        return;
    }
    if (auto kept = store.setAsideUploadQueueFile(file, kUndecodablePrefix)) {
        ++run.setAside;
        Logger::warning(platform::fileNameOf(file) + " held " + std::to_string(r.skipped) +
                            " lines that are no record; kept as " + platform::fileNameOf(*kept),
                        Category::network);
    }
}

}  // namespace

bool isPermanentForBatch(const HECError& error) {
    const std::int64_t code = error.code();
    switch (error.kind()) {
    case HECError::Kind::httpError:
        // 401 and 403 say the token is wrong; that fails every batch alike.
        return code >= 400 && code < 500 && code != 408 && code != 429 && code != 401 && code != 403;
    case HECError::Kind::hecRejected:
        // 1-4: token disabled, missing or invalid; 7: unknown index;
        // 9: server busy. Those are not the batch's fault.
        return code > 0 && !(code >= 1 && code <= 4) && code != 7 && code != 9;
    default: return false;
    }
}

UploadRunResult uploadFiles(const std::vector<std::string>& files, UploadClient& client,
                            storage::MetricsStorage& store, const std::function<std::string()>& endpoint) {
    const auto started = std::chrono::steady_clock::now();
    UploadRunResult run;
    bool aborted = false;
    for (const auto& file : files) {
        FileUploadResult r = uploadSingleFile(file, client);
        run.sent += r.sent;
        run.failed += r.failed;
        if (r.failed >= 1) {
            Logger::warning("Upload failed for " + platform::fileNameOf(file) + " (" + std::to_string(r.failed) +
                                " records) — aborting batch, all files retained",
                            Category::network);
            aborted = true;
            run.failedFile = file;
            run.permanent = r.error && isPermanentForBatch(*r.error);
            run.failure = r.error ? r.error->description() : std::string();
            break;
        }
        if (r.remove) finishQueueFile(file, r, store, run);
    }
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
                              {"files_set_aside", std::to_string(run.setAside)}});
    return run;
}

FileUploadResult uploadSingleFile(const std::string& file, UploadClient& client) {
    FileUploadResult result;
    // No size bound: a file cut short here would be deleted once the part read was sent.
    auto text = platform::readFile(file, std::numeric_limits<std::size_t>::max());
    if (!text) {
        Logger::warning("Failed to read file for upload: " + platform::fileNameOf(file), Category::network);
        return result;  // kept for the next run
    }

    // Records with their line text, in file order; a line break of either
    // kind ends a line, empty pieces are dropped.
    std::vector<std::pair<HECRecord, std::string_view>> records;
    std::string_view all(*text);
    size_t pos = 0;
    while (pos < all.size()) {
        size_t end = all.find_first_of("\r\n", pos);
        if (end == std::string_view::npos) end = all.size();
        std::string_view line = all.substr(pos, end - pos);
        pos = end + 1;
        if (line.empty()) continue;
        if (auto record = decodeQueuedLine(line)) records.emplace_back(std::move(*record), line);
        else ++result.skipped;
    }
    if (records.empty()) {
        // Nothing in it can ever be sent: done with it.
        result.remove = true;
        return result;
    }

    size_t next = 0;
    while (next < records.size()) {
        // One request: records up to the byte bound (always at least one).
        size_t bytes = 0;
        size_t end = next;
        std::vector<HECRecord> batch;
        while (end < records.size() && (batch.empty() || bytes + records[end].second.size() <= kMaxRequestBytes)) {
            bytes += records[end].second.size();
            batch.push_back(records[end].first);
            ++end;
        }
        const size_t count = batch.size();
        storage::BatchResult sent = client.sendBatch(std::move(batch));
        if (sent.error) {
            const std::int64_t remaining = static_cast<std::int64_t>(records.size() - next);
            Logger::error("Failed to upload batch (" + std::to_string(remaining) +
                              " records): " + sent.error->description(),
                          Category::network);
            result.failed = remaining;
            result.error = sent.error;
            if (next > 0) {
                // Keep only what the collector has not accepted, so the next
                // run does not send the accepted part again.
                std::string rest;
                for (size_t i = next; i < records.size(); ++i) {
                    rest.append(records[i].second);
                    rest.push_back('\n');
                }
                auto err = platform::writeFileAtomic(file, rest, 0600);
                if (!err.empty()) Logger::warning("Failed to trim upload queue file: " + err, Category::network);
            }
            return result;
        }
        result.sent += static_cast<std::int64_t>(count);
        next = end;
    }
    result.remove = true;
    return result;
}

bool RejectedBatches::setAsideIfRejectedForGood(const UploadRunResult& run) {
    if (!run.failedFile) return false;
    const std::string& file = *run.failedFile;
    if (!run.permanent) {
        rejections_.erase(file);
        return false;
    }
    if (++rejections_[file] < kMaxPermanentRejections) return false;
    rejections_.erase(file);
    const std::string target = platform::folderOf(file) + "/rejected-" + platform::fileNameOf(file);
    if (::rename(file.c_str(), target.c_str()) != 0) {
        Logger::error("Failed to set aside rejected upload batch " + platform::fileNameOf(file), Category::network);
        return false;
    }
    Logger::error("Upload batch " + platform::fileNameOf(file) + " set aside as " + platform::fileNameOf(target) +
                      " after " + std::to_string(kMaxPermanentRejections) + " rejections: " + run.failure,
                  Category::network);
    return true;
}

}  // namespace tavro::engine
