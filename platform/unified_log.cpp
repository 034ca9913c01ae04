/*
 * Escapes a message and delivers it to the first destination that takes it: an installed sink, the
 * systemd journal, or standard error. The sink, the fallback switch, the socket path and the
 * remembered result of the socket check are shared by the whole process, while a UnifiedLog holds
 * only its two names. These shared objects are function-local statics, built on first use, so a
 * line logged during static initialisation finds them ready. Only the sink is guarded by a mutex;
 * the switch and the check result are atomics.
 */
#include "unified_log.h"

#include "platform/systemd_library.h"

#include <sys/stat.h>
#include <sys/uio.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <string>

namespace tavro::platform {

namespace {

std::mutex& sinkMutex() {
    static std::mutex m;
    return m;
}

std::atomic<bool>& standardErrorFallback() {
    static std::atomic<bool> enabled{true};
    return enabled;
}

// An empty function means that no sink is installed. Use it only with sinkMutex() held.
LogSink& sink() {
    static LogSink s;
    return s;
}

// sd_journal_sendv, loaded with the first line for the journal. Null when
// libsystemd cannot be loaded.
using JournalSendv = int (*)(const struct iovec*, int);
// The static is initialised once, so a failed lookup is remembered too, and later lines go on to
// the standard error path.
JournalSendv journalSendv() {
    static const JournalSendv fn = systemdFunction<JournalSendv>("sd_journal_sendv");
    return fn;
}

std::string& journalSocketPath() {
    static std::string path = "/run/systemd/journal/socket";
    return path;
}

// Looked for once (again after setJournalSocketPath): -1 not yet, 0 absent, 1 there.
std::atomic<int>& journalState() {
    static std::atomic<int> state{-1};
    return state;
}

// The first result is kept, so a journal that starts or stops later goes unnoticed until the path
// is set again. Threads that both see -1 each run the check and store what they found.
bool journalAvailable() {
    int state = journalState().load(std::memory_order_acquire);
    if (state < 0) {
        struct stat st {};
        state = ::stat(journalSocketPath().c_str(), &st) == 0 && S_ISSOCK(st.st_mode) ? 1 : 0;
        journalState().store(state, std::memory_order_release);
    }
    return state == 1;
}

// A table is needed because the scales run in opposite directions: LogType rises with severity,
// while syslog numbers fall, from 7 for LOG_DEBUG to 2 for LOG_CRIT.
int syslogPriority(LogType type) {
    switch (type) {
    case LogType::Debug: return LOG_DEBUG;
    case LogType::Info: return LOG_INFO;
    case LogType::Notice: return LOG_NOTICE;
    case LogType::Warning: return LOG_WARNING;
    case LogType::Error: return LOG_ERR;
    case LogType::Fault: return LOG_CRIT;
    }
    return LOG_INFO;
}

}  // namespace

bool carriedByStandardError(LogType type) {
    // Every line only when asked for: the rest belongs in the journal, and a
    // one-shot tool's standard error is for what went wrong.
    static const bool everything = ::getenv("TAVRO_DEBUG_LOG") != nullptr;
    // Relies on the enumerators of LogType being declared in rising severity; a new one must be
    // placed accordingly.
    return everything || type >= LogType::Warning;
}

const char* logTypeName(LogType type) {
    switch (type) {
    case LogType::Debug: return "debug";
    case LogType::Info: return "info";
    case LogType::Notice: return "notice";
    case LogType::Warning: return "warning";
    case LogType::Error: return "error";
    case LogType::Fault: return "fault";
    }
    return "info";
}

std::string escapeControlCharacters(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Reading the bytes as unsigned keeps those from 0x80 up out of the "below 0x20" test, so
    // UTF-8 text passes unchanged. An escape byte becomes the four characters \x1b.
    for (unsigned char c : text) {
        if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else if (c < 0x20 || c == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else out += static_cast<char>(c);
    }
    return out;
}

void setLogSink(LogSink s) {
    std::lock_guard lock(sinkMutex());
    sink() = std::move(s);
}

void setJournalSocketPath(std::string path) {
    // The path is stored before the state is reset, so a thread that reads this -1 also sees the
    // new path.
    journalSocketPath() = std::move(path);
    journalState().store(-1, std::memory_order_release);
}

void setStandardErrorFallback(bool enabled) { standardErrorFallback().store(enabled, std::memory_order_relaxed); }

UnifiedLog::UnifiedLog(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

void UnifiedLog::log(LogType type, std::string_view message) const {
    LogRecord record{subsystem_, category_, type, escapeControlCharacters(message)};
    {
        // The sink runs with the mutex held, so it must not log or call setLogSink itself: the
        // mutex is not recursive. The block ends the lock before any journal or standard error
        // output.
        std::lock_guard lock(sinkMutex());
        if (sink()) {
            sink()(record);
            return;
        }
    }
    if (journalAvailable()) {
        if (auto send = journalSendv()) {
            // The iovecs built below point into these strings, which therefore have to stay alive
            // until send returns. Each entry is a NAME=value pair passed with its length; a
            // warning, for example, carries PRIORITY=4.
            const std::string fields[] = {"MESSAGE=" + record.message,
                                          "PRIORITY=" + std::to_string(syslogPriority(type)),
                                          "TAVRO_SUBSYSTEM=" + subsystem_, "TAVRO_CATEGORY=" + category_,
                                          "SYSLOG_IDENTIFIER=" + subsystem_};
            iovec parts[std::size(fields)];
            for (size_t i = 0; i < std::size(fields); ++i)
                parts[i] = iovec{const_cast<char*>(fields[i].data()), fields[i].size()};
            send(parts, static_cast<int>(std::size(fields)));
            return;
        }
    }
    if (!standardErrorFallback().load(std::memory_order_relaxed)) return;
    if (!carriedByStandardError(type)) return;
    // One write per line so concurrent lines do not interleave.
    std::string line = "[" + subsystem_ + ":" + category_ + "] " + logTypeName(type) + ": " + record.message + "\n";
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace tavro::platform
