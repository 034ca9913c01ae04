// tavro-engine-driver: runs the collection engine headless for a while with
// the settings of the preferences, then prints what it did as one JSON object.
//
//   tavro-engine-driver --seconds N [--interval S] [--upload-interval-minutes M]
//                       [--upload-interval-seconds S] [--queue-budget-kb K]
//
// Collection stops after N seconds; with upload on, one last upload run
// follows. SIGINT and SIGTERM stop it early the same way. The last two
// options compress time for fault runs: uploads every S seconds, and an
// upload queue of K KiB instead of half of maxStorageMB.
#include "Tavro/engine/performance_monitor.h"
#include "Tavro/storage/metrics_storage.h"
#include "Tavro/engine/monitor_status.h"
#include "Tavro/engine/upload_bookkeeping.h"
#include "Tavro/engine/monitor_services.h"
#include "Tavro/model/configuration_manager.h"
#include "Tavro/model/logger.h"
#include "platform/json_codec.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

using namespace tavro;

namespace {

// Links the signal handler to the event loop: onSignal writes to end 1, and a socket notifier in
// main watches end 0.
int signalPipe[2] = {-1, -1};

// Only async-signal-safe calls are allowed here, so the handler just writes one byte; the real
// stop touches Qt objects and runs later from the event loop.
void onSignal(int) {
    char c = 1;
    [[maybe_unused]] auto n = ::write(signalPipe[1], &c, 1);
}

// Takes the text only if all of it is one decimal number within min and max, both included.
// strtoll reports overflow through errno alone, which is why it is cleared first; "10s" fails on
// the leftover "s" and an empty string on end == text.
std::optional<std::int64_t> number(const char* text, std::int64_t min, std::int64_t max) {
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < min || v > max) return std::nullopt;
    return v;
}

constexpr const char* kUsage =
    "usage: tavro-engine-driver --seconds N [--interval S] [--upload-interval-minutes M]\n"
    "                           [--upload-interval-seconds S] [--queue-budget-kb K]\n";
constexpr const char* kHelp =
    "Runs the collection engine headless for N seconds with the settings of the preferences\n"
    "(collecting every S seconds, from 1 to 10) and prints what it did as one JSON object.\n"
    "With upload on, one last upload run follows. --upload-interval-seconds and\n"
    "--queue-budget-kb compress time for fault runs. SIGINT and SIGTERM stop it early.\n";

int usage() {
    std::cerr << kUsage;
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::int64_t seconds = 0;
    std::optional<std::int64_t> interval, uploadMinutes, uploadSeconds, queueBudgetKB;
    // Help counts only as the sole argument; next to other options it falls through to the loop
    // below and ends in the usage error.
    if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
        std::cout << kUsage << kHelp;
        return 0;
    }
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Each option takes a value, so an option in last place is an error. A repeated option
        // replaces its earlier value.
        if (i + 1 >= argc) return usage();
        const char* value = argv[++i];
        if (arg == "--seconds") {
            auto v = number(value, 1, 86'400);
            if (!v) return usage();
            seconds = *v;
        } else if (arg == "--interval") {
            if (!(interval = number(value, 1, 10))) return usage();
        } else if (arg == "--upload-interval-minutes") {
            if (!(uploadMinutes = number(value, 1, 525'600))) return usage();
        } else if (arg == "--upload-interval-seconds") {
            if (!(uploadSeconds = number(value, 1, 3'600))) return usage();
        } else if (arg == "--queue-budget-kb") {
            if (!(queueBudgetKB = number(value, 1, 1'048'576))) return usage();
        } else {
            return usage();
        }
    }
    // Still zero only if --seconds was not given, as number() has already refused anything below
    // 1; this makes the option mandatory.
    if (seconds < 1) return usage();

    QCoreApplication app(argc, argv);
    model::Logger::initializeLogFile();

    model::ConfigurationManager configuration;
    configuration.load();
    // The options override a local copy of the configuration, and nothing here writes it back to
    // the preferences.
    model::MonitorConfig config = configuration.config();
    if (interval) config.intervalSeconds = *interval;
    if (uploadMinutes) config.uploadIntervalMinutes = *uploadMinutes;

    engine::MonitorServices services = engine::standardMonitorServices();
    if (uploadSeconds) {
        // Shortens the length of an upload minute to S seconds and asks for an interval of one
        // such minute. With S = 5 an upload falls due every 5 seconds, and a value from
        // --upload-interval-minutes is overridden.
        services.timing.uploadMinute = std::chrono::seconds(*uploadSeconds);
        config.uploadIntervalMinutes = 1;
    }
    engine::PerformanceMonitor monitor(std::move(services));
    if (queueBudgetKB) monitor.storage().uploadQueue().setBudgetBytes(*queueBudgetKB * 1024);
    // The longest wait between two saves on the main thread: a hang shows here.
    using Steady = std::chrono::steady_clock;
    // Empty until the first save, which only sets the starting point. With fewer than two saves
    // the longest gap therefore stays 0, and the time from the last save to the end is not
    // counted.
    std::optional<Steady::time_point> lastSave;
    Steady::duration longestGap{};
    QObject::connect(&monitor.status(), &engine::MonitorStatus::countersChanged, &app, [&] {
        const auto now = Steady::now();
        if (lastSave) longestGap = std::max(longestGap, now - *lastSave);
        lastSave = now;
    });
    monitor.configure(config);
    monitor.start();

    // The timer and the signals can both ask for a stop. Each copy of finish refers to this one
    // flag, so collection stops once and a single JSON object is printed.
    bool finishing = false;
    auto finish = [&] {
        if (finishing) return;
        finishing = true;
        monitor.stop();
        // Copies of done go into timers that fire after finish has returned. That works because
        // what it refers to are locals of main, which live until exec() returns.
        auto done = [&] {
            json::Json out = json::Json::object();
            out["samples_stored"] = monitor.status().successCount();
            out["storage_errors"] = monitor.status().errorCount();
            out["records_uploaded"] = monitor.uploads().totalUploadedCount();
            out["pending_upload_records"] = monitor.status().pendingUploadCount();
            out["last_error"] = monitor.status().lastError() ? json::Json(*monitor.status().lastError()) : json::Json();
            out["data_directory"] = monitor.storage().baseDirectory();
            out["queue_dropped_records"] = monitor.storage().uploadQueue().droppedRecords();
            out["longest_gap_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(longestGap).count();
            std::cout << json::dump(out) << std::endl;
            model::Logger::flush();
            app.quit();
        };
        if (!monitor.config().uploadEnabled) {
            done();
            return;
        }
        // One last run once the collections in flight have been saved.
        QTimer::singleShot(500, &app, [&monitor, done] {
            // This starts nothing if a timed run is already under way, or if nothing is queued.
            // The poll below handles these cases alike: it waits for the current run, or ends on
            // its first tick.
            monitor.uploads().uploadNow();
            auto* poll = new QTimer(&monitor);
            QObject::connect(poll, &QTimer::timeout, &monitor, [&monitor, poll, done] {
                if (monitor.uploads().isUploading()) return;
                // Stopped before done(), because quit() only asks the loop to end and another tick
                // would print the result again.
                poll->stop();
                done();
            });
            poll->start(50);
        });
    };

    // If the pair cannot be made, both signals keep their default action and end the process
    // without the JSON output.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) == 0) {
        std::signal(SIGINT, onSignal);
        std::signal(SIGTERM, onSignal);
        auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &app);
        QObject::connect(notifier, &QSocketNotifier::activated, &app, [&] { finish(); });
    }
    // The N seconds count from here, after the monitor has started, not from the launch of the
    // process.
    QTimer::singleShot(std::chrono::seconds(seconds), &app, finish);
    return app.exec();
}
