// The system log: one handle per subsystem and category. Lines go to the
// systemd journal when its socket exists, else to standard error (warnings and
// worse only, unless TAVRO_DEBUG_LOG is set). Tests can install a capture sink
// instead.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tavro::platform {

enum class LogType { Debug, Info, Notice, Warning, Error, Fault };

const char* logTypeName(LogType type);

struct LogRecord {
    std::string subsystem;
    std::string category;
    LogType type;
    std::string message;  // already escaped
};

class UnifiedLog {
public:
    UnifiedLog(std::string subsystem, std::string category);

    void log(LogType type, std::string_view message) const;
    void debug(std::string_view m) const { log(LogType::Debug, m); }
    void info(std::string_view m) const { log(LogType::Info, m); }
    void notice(std::string_view m) const { log(LogType::Notice, m); }
    void warning(std::string_view m) const { log(LogType::Warning, m); }
    void error(std::string_view m) const { log(LogType::Error, m); }
    void fault(std::string_view m) const { log(LogType::Fault, m); }

    const std::string& subsystem() const { return subsystem_; }
    const std::string& category() const { return category_; }

private:
    std::string subsystem_;
    std::string category_;
};

// Replaces control characters (line breaks included) with visible escapes so no
// logged value can start a forged line.
std::string escapeControlCharacters(std::string_view text);

// Whether a line of this type goes to standard error where no journal runs:
// warnings, errors and faults; every line when TAVRO_DEBUG_LOG is set.
bool carriedByStandardError(LogType type);

// Without a journal, lines go to standard error unless this is switched off
// (command-line runs keep standard error empty); they are dropped then.
void setStandardErrorFallback(bool enabled);

// Where the journal's socket is looked for, "/run/systemd/journal/socket" by
// default; tests name one that does not exist to reach the standard error
// path on a machine with a journal. Set before any line is logged.
void setJournalSocketPath(std::string path);

// Replaces the output for the whole process (tests). Pass nullptr to restore.
using LogSink = std::function<void(const LogRecord&)>;
void setLogSink(LogSink sink);

}  // namespace tavro::platform
