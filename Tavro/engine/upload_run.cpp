#include "Tavro/engine/upload_run.h"

#include "Tavro/model/logger.h"
#include "Tavro/storage/metrics_storage.h"
#include "Tavro/storage/queued_line.h"
#include "platform/fs_util.h"
#include "platform/qt/log_redaction.h"

#include <chrono>
#include <cstdio>
#include <limits>

namespace tavro::engine {

using model::Logger;
using storage::HECError;
using Category = Logger::Category;

namespace {

// Lines of a queue file in order: a line break of either kind ends a line,
// empty pieces are dropped.
class Lines {
public:
    explicit Lines(std::string_view text) : text_(text) {}
    bool next(std::string_view& line) {
        while (pos_ < text_.size()) {
            size_t end = text_.find_first_of("\r\n", pos_);
            if (end == std::string_view::npos) end = text_.size();
            line = text_.substr(pos_, end - pos_);
            pos_ = end + 1;
            if (!line.empty()) return true;
        }
        return false;
    }

private:
    std::string_view text_;
    size_t pos_ = 0;
};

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
        if (r.remove) {
            store.deleteUploadQueueFile(file);
            ++run.deleted;
        }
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
                              {"endpoint", platform::endpointForLog(endpoint ? endpoint() : std::string())}});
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

    // Each line that decodes goes straight into the request being built, up
    // to the byte bound (always at least one record a request).
    Lines lines(*text);
    storage::HECEvents batch;
    std::vector<std::string_view> batchLines;  // the lines behind `batch`, for a trim
    size_t batchBytes = 0;

    // Sends the batch; false (with `result` filled) when the collector did not
    // take it. `next` is a line read but not yet in the batch (or empty).
    auto send = [&](std::string_view next) -> bool {
        storage::BatchResult sent = client.sendBatch(batch);
        if (!sent.error) {
            result.sent += static_cast<std::int64_t>(batch.size());
            batch.clear();
            batchLines.clear();
            batchBytes = 0;
            return true;
        }
        // What is left: this request's records and every later line that decodes.
        std::vector<std::string_view> rest = std::move(batchLines);
        if (!next.empty()) rest.push_back(next);
        for (std::string_view line; lines.next(line);)
            if (!std::holds_alternative<std::monostate>(storage::decodeQueuedLine(line))) rest.push_back(line);
        const auto remaining = static_cast<std::int64_t>(rest.size());
        Logger::error("Failed to upload batch (" + std::to_string(remaining) + " records): " + sent.error->description(),
                      Category::network);
        result.failed = remaining;
        result.error = sent.error;
        if (result.sent > 0) {
            // Keep only what the collector has not accepted, so the next
            // run does not send the accepted part again.
            std::string kept;
            for (std::string_view line : rest) {
                kept.append(line);
                kept.push_back('\n');
            }
            auto err = platform::writeFileAtomic(file, kept, 0600);
            if (!err.empty()) Logger::warning("Failed to trim upload queue file: " + err, Category::network);
        }
        return false;
    };

    for (std::string_view line; lines.next(line);) {
        const storage::QueuedRecord record = storage::decodeQueuedLine(line);
        if (std::holds_alternative<std::monostate>(record)) continue;
        if (!batchLines.empty() && batchBytes + line.size() > kMaxRequestBytes && !send(line)) return result;
        try {
            storage::addUploadEvent(batch, record);
        } catch (const json::EncodeError&) {
            continue;  // a record read from JSON always writes; nothing to send if not
        }
        batchLines.push_back(line);
        batchBytes += line.size();
    }
    if (!batchLines.empty() && !send({})) return result;
    // Sent whole, or nothing in it can ever be sent: done with it.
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
