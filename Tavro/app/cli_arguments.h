// The application executable's own command line: the parsed record, the
// parser with its error texts, the order in which the start-up acts on the
// record, the error for session flags without a command, and the help text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::app {

struct CLIArguments {
    bool shouldStart = false;
    bool shouldStop = false;
    bool shouldQuit = false;
    bool showStatus = false;
    bool showHelp = false;
    bool showDashboard = false;
    std::optional<bool> setHeadless;
    std::optional<std::int64_t> durationMinutes;  // 1..7200
    std::optional<std::int64_t> intervalSeconds;  // 1..3600
    std::vector<std::string> watchProcesses;
    bool clearPins = false;

    static constexpr std::int64_t kMinDuration = 1, kMaxDuration = 7200;
    static constexpr std::int64_t kMinInterval = 1, kMaxInterval = 3600;

    bool operator==(const CLIArguments&) const = default;

    // `argv` is the whole argument list, the executable's path first.
    static struct ParsedArguments parse(const std::vector<std::string>& argv);

    bool hasCommand() const;
    bool hasSessionFlags() const;
    std::string sessionFlagsError() const;
};

// The outcome of parsing: the record, or the lines to print before exiting with status 1.
struct ParsedArguments {
    std::optional<CLIArguments> arguments;
    std::vector<std::string> errorLines;
};

// What the start-up does with a parsed record, in order of precedence.
enum class Dispatch { help, status, command, sessionFlagsError, none };
Dispatch dispatchFor(const CLIArguments& arguments);

// Printed unchanged, followed by one more newline.
std::string_view helpText();

// A decimal integer: optional "+" or "-", then digits only, within 64 bits.
std::optional<std::int64_t> parseDecimal(std::string_view text);

}  // namespace tavro::app
