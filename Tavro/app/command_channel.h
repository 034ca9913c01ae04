// The channel between a command-line run and the running instance: its names,
// the command message with its checks, the answers kept in the shared
// preferences (start result, status dictionary) and how the command line
// prints them. Used by both sides.
#pragma once

#include "Tavro/model/formatters.h"
#include "platform/json_codec.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavro::app::channel {

using json::Json;
using model::Time;

// B + ".command": the notification's name and the pending-command key.
std::string commandName();

// The answer to a command is the reply to its call: the start result for
// "start", the status dictionary for "status", else {"result": ...}. Beyond
// "started" and "already_running" the values are ours, so the command line
// reports what really happened.
inline constexpr const char* kResultStarted = "started";
inline constexpr const char* kResultAlreadyRunning = "already_running";
inline constexpr const char* kResultRefused = "refused";
inline constexpr const char* kResultStopped = "stopped";
inline constexpr const char* kResultDone = "done";
inline constexpr const char* kResultUnknownCommand = "unknown_command";
inline constexpr const char* kReasonNoDestination = "no_destination";
inline constexpr const char* kReasonDashboardUnavailable = "dashboard_unavailable";

// What one command carries. The receiver takes a message only when every
// value is of its type and in range; anything else is refused whole.
struct CommandMessage {
    std::string command;
    std::optional<std::int64_t> durationMinutes;
    std::optional<std::int64_t> intervalSeconds;
    std::optional<std::vector<std::string>> watchedProcesses;

    static constexpr std::size_t kMaxCommandBytes = 64;
    static constexpr std::int64_t kMaxDurationMinutes = 7200;
    static constexpr std::int64_t kMaxIntervalSeconds = 3600;
    static constexpr std::size_t kMaxWatchedNames = 64;
    static constexpr std::size_t kMaxWatchedNameBytes = 1024;

    // Empty when acceptable, else why not.
    std::string problem() const;
    bool operator==(const CommandMessage&) const = default;
};

// Text forms used in the answers and the report.
std::string isoText(Time time);                  // 2026-03-01T09:30:00Z
std::optional<Time> readIsoText(const std::string& text);
std::string mediumDateTime(Time time);           // Mar 1, 2026 at 9:30:00 AM, local time

// The command line's report of a status dictionary.
std::string formatStatusReport(const Json& status);
// The command line's lines for an "already_running" start result.
std::string formatAlreadyRunning(const Json& result);

}  // namespace tavro::app::channel
