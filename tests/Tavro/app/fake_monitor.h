// The engine as the shell sees it, recording what it is asked to do, and a
// secret store that holds nothing: for the shell's tests.
#pragma once

#include "Tavro/app/monitor.h"
#include "platform/secret_store.h"

#include <chrono>
#include <string>
#include <vector>

namespace tavro::app::test {

using model::Clock;

// Each action appends a short word to `calls`, so a test can check both what was asked and in
// which order. Nothing is collected or stored; a test sets `running`, `success` or `problem`
// directly to shape what the shell reads.
struct FakeMonitor : Monitor {
    std::vector<std::string> calls;
    tavro::model::MonitorConfig applied;
    bool running = false;
    std::optional<Time> startedAt, end;
    std::int64_t success = 0;

    void configure(const tavro::model::MonitorConfig& c) override {
        applied = c;
        calls.push_back("configure");
    }
    void start() override {
        calls.push_back("start");
        running = true;
        startedAt = Clock::now();
    }
    // The start and end times are kept, so the capture times and the duration still read the same
    // after a stop.
    void stop() override {
        calls.push_back("stop");
        running = false;
    }
    void shutdown() override {
        calls.push_back("shutdown");
        running = false;
    }
    void uploadNow() override { calls.push_back("upload"); }
    void clearStorage() override { calls.push_back("clear"); }
    void clearPinnedProcesses() override { calls.push_back("clear-pins"); }
    void configureDurationLimitFromCLI(std::int64_t m) override {
        calls.push_back("duration " + std::to_string(m));
        // Counted from the moment of this call, not from the start of the capture.
        end = Clock::now() + std::chrono::minutes(m);
    }
    bool isRunning() const override { return running; }
    bool stoppedByDurationLimit() const override { return false; }
    std::int64_t activeDurationMinutes() const override {
        // Zero until both times are set. The cast drops part minutes, so order matters: a limit of
        // 10 set just after start() gives 10, but set just before it the span is slightly under
        // ten minutes and gives 9.
        return startedAt && end ? std::chrono::duration_cast<std::chrono::minutes>(*end - *startedAt).count() : 0;
    }
    std::optional<Time> captureStartTime() const override { return startedAt; }
    std::optional<Time> captureEndTime() const override { return end; }
    std::optional<Time> lastCollection() const override { return std::nullopt; }
    std::optional<Time> lastUploadDate() const override { return std::nullopt; }
    std::int64_t successCount() const override { return success; }
    std::int64_t errorCount() const override { return 0; }
    std::int64_t storedRecordsCount() const override { return 0; }
    std::int64_t pendingUploadCount() const override { return 0; }
    std::int64_t totalUploadedCount() const override { return 0; }
    std::int64_t lastUploadCount() const override { return 0; }
    double storageSizeMB() const override { return 0.5; }
    std::optional<std::string> problem;
    std::optional<std::string> uploadProblem() const override { return problem; }
};

// Keeps nothing: what is written is discarded, and a later read returns the same default result as
// before.
struct NoSecrets : tavro::platform::SecretStore {
    ReadResult read(const std::string&) override { return {}; }
    std::string write(const std::string&, const std::string&) override { return {}; }
    std::string remove(const std::string&) override { return {}; }
    std::string description() const override { return "none"; }
};

}  // namespace tavro::app::test
