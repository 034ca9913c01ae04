/*
 * Turns the command line into a CLIArguments value and decides which kind of run it asks for.
 * parse walks the arguments once and yields either the filled value or the error lines to print,
 * never both. dispatchFor then ranks what was given: help, status, commands, and last the session
 * flags that came without any command. sessionFlagsError words the message for that last case.
 * Nothing here prints or acts; the caller does that with the results.
 */
#include "Tavro/app/cli_arguments.h"

#include <charconv>

namespace tavro::app {
namespace {

// substr clamps to the length of the text, so an argument shorter than the prefix simply compares
// unequal.
bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Two entries, because the caller prints each error line on a line of its own.
std::vector<std::string> unknownOption(const std::string& arg) {
    return {"Error: Unknown option '" + arg + "'", "Run 'tavro --help' for usage information."};
}

}  // namespace

// Accepts an optional sign followed by ASCII digits and nothing else: "+5" gives 5, while "", "-",
// "--5", " 5" and "5s" give nothing. A number too large for 64 bits also gives nothing instead of
// being clamped.
std::optional<std::int64_t> parseDecimal(std::string_view text) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        // The sign is taken off by hand because from_chars accepts a leading minus but no plus.
        digits.remove_prefix(1);
    }
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    // Parse with the sign so INT64_MIN is in range.
    std::string signedText = (negative ? "-" : "") + std::string(digits);
    // The text "-9223372036854775808" fits as a whole, whereas its digits alone would overflow.
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(signedText.data(), signedText.data() + signedText.size(), value);
    // Digits were checked above, so overflow is what this catches in practice.
    if (ec != std::errc() || end != signedText.data() + signedText.size()) return std::nullopt;
    return value;
}

// Stops at the first error and drops what was read so far, so "--help --bogus" reports the unknown
// option and shows no help. For repeated options the last one wins, except --watch, which collects
// every name in order, duplicates included.
ParsedArguments CLIArguments::parse(const std::vector<std::string>& argv) {
    CLIArguments a;
    // Starts at 1 because argv[0] is the program's own name; an empty argv gives a value with
    // nothing set.
    for (std::size_t i = 1; i < argv.size(); ++i) {
        const std::string& arg = argv[i];
        bool hasNext = i + 1 < argv.size();
        if (arg == "--start" || arg == "-start") {
            a.shouldStart = true;
        } else if (arg == "--stop" || arg == "-stop") {
            a.shouldStop = true;
        } else if (arg == "--quit" || arg == "-quit") {
            a.shouldQuit = true;
        } else if (arg == "--status" || arg == "-status") {
            a.showStatus = true;
        } else if (arg == "--help" || arg == "-help" || arg == "-h") {
            a.showHelp = true;
        } else if (arg == "--dashboard" || arg == "-dashboard") {
            a.showDashboard = true;
        } else if (arg == "--headless") {
            a.setHeadless = true;
        } else if (arg == "--no-headless") {
            // Stored as false, not as unset: hasCommand looks at whether a value is present, so
            // --no-headless counts as a command too.
            a.setHeadless = false;
        } else if (arg == "--duration" || arg == "-duration" || arg == "--interval" || arg == "-interval") {
            if (!hasNext) continue;  // a trailing value option is dropped
            // Both options and their single-dash spellings share this branch; the error names the
            // double-dash form whichever was typed.
            bool duration = arg.find("duration") != std::string::npos;
            std::string name = duration ? "--duration" : "--interval";
            // The increment consumes the value, so the loop does not read it again as an option.
            // In "--interval --start" the value is "--start", which is no number and ends the
            // parse with an error.
            auto value = parseDecimal(argv[++i]);
            if (!value) return {std::nullopt, {"Error: " + name + " requires a numeric value"}};
            if (duration) {
                if (*value < kMinDuration || *value > kMaxDuration)
                    return {std::nullopt, {"Error: --duration must be between 1 and 7200 minutes (5 days)"}};
                a.durationMinutes = *value;
            } else {
                if (*value < kMinInterval || *value > kMaxInterval)
                    return {std::nullopt, {"Error: --interval must be between 1 and 3600 seconds"}};
                a.intervalSeconds = *value;
            }
        } else if (arg == "--watch" || arg == "-watch") {
            if (!hasNext) continue;
            // The next argument is taken as the name unchecked, even one with a leading dash:
            // "--watch --stop" watches "--stop" and requests no stop.
            a.watchProcesses.push_back(argv[++i]);
        } else if (arg == "--clear-pins") {
            a.clearPins = true;
        } else if (startsWith(arg, "-NS") || startsWith(arg, "-Apple") || startsWith(arg, "-com.apple")) {
            // Arguments the desktop may add, with their value.
            if (hasNext && !startsWith(argv[i + 1], "-")) ++i;
        } else {
            // Bare words end up here as well, since no positional arguments are accepted.
            return {std::nullopt, unknownOption(arg)};
        }
    }
    return {a, {}};
}

// Decides between a command run and the session flags error, so a new command flag has to be added
// here or dispatchFor will not see it.
bool CLIArguments::hasCommand() const {
    return shouldStart || shouldStop || shouldQuit || setHeadless.has_value() || showDashboard || clearPins;
}

bool CLIArguments::hasSessionFlags() const {
    return intervalSeconds || durationMinutes || !watchProcesses.empty();
}

// Lists the flags in a fixed order, whatever order they were typed in, and several --watch options
// count once. "--watch x --interval 5" gives "Error: --interval and --watch require --start".
std::string CLIArguments::sessionFlagsError() const {
    std::vector<std::string> given;
    if (intervalSeconds) given.push_back("--interval");
    if (durationMinutes) given.push_back("--duration");
    if (!watchProcesses.empty()) given.push_back("--watch");
    switch (given.size()) {
        case 0:
            return {};
        case 1:
            return "Error: " + given[0] + " requires --start";
        case 2:
            return "Error: " + given[0] + " and " + given[1] + " require --start";
        // Reached only with all three flags; a fourth kind would need wording of its own, as only
        // three entries are read.
        default:
            return "Error: " + given[0] + ", " + given[1] + ", and " + given[2] + " require --start";
    }
}

// The order of the tests is the precedence: "--status --stop" only shows the status. Session flags
// are looked at after the commands, so "--stop --interval 5" is dispatched as a command and not as
// an error.
Dispatch dispatchFor(const CLIArguments& a) {
    if (a.showHelp) return Dispatch::help;
    if (a.showStatus) return Dispatch::status;
    if (a.hasCommand()) return Dispatch::command;
    if (a.hasSessionFlags()) return Dispatch::sessionFlagsError;
    return Dispatch::none;
}

std::string_view helpText() {
    // Static, so the returned view stays valid after the call; a view of a plain local string
    // would dangle.
    static const std::string text =
        "tavro - Linux Performance Monitoring Tool\n"
        "\n"
        "USAGE:\n"
        "    tavro [OPTIONS]\n"
        "\n"
        "OPTIONS:\n"
        "    --start              Start monitoring (launches app if needed)\n"
        "    --stop               Stop collection (app stays running)\n"
        "    --quit               Quit app immediately\n"
        "    --status             Print current status and exit\n"
        "    --dashboard          Open the dashboard window\n"
        "    --interval <seconds> Set collection interval (1-10 seconds)\n"
        "    --duration <minutes> Set capture duration limit (0-7200, 0 = unlimited)\n"
        "    --watch <name>       Watch a process by exact name (case-sensitive, repeatable)\n"
        "    --clear-pins         Clear all user-pinned processes\n"
        "    --headless           Enable headless mode and restart app\n"
        "    --no-headless        Disable headless mode and restart app\n"
        "    --help, -h           Show this help message\n"
        "\n"
        "EXAMPLES:\n"
        "    # Start with 10-second collection interval for 1 hour\n"
        "    tavro --start --interval 10 --duration 60\n"
        "\n"
        "    # Start 8-hour capture session (480 minutes)\n"
        "    tavro --start --duration 480\n"
        "\n"
        "    # Watch specific processes (exact name, case-sensitive)\n"
        "    tavro --start --watch \"Google Chrome\" --watch \"Velvox\"\n"
        "\n"
        "    # Stop collection (app keeps running in the tray)\n"
        "    tavro --stop\n"
        "\n"
        "    # Check current status\n"
        "    tavro --status\n"
        "\n"
        "    # Open the dashboard\n"
        "    tavro --dashboard\n"
        "\n"
        "    # Quit the app\n"
        "    tavro --quit\n"
        "\n"
        "    # Clear all user-pinned processes (admin use)\n"
        "    tavro --clear-pins\n"
        "\n"
        "    # Switch to headless mode\n"
        "    tavro --headless --start\n"
        "\n"
        "MDM/SCRIPTING:\n"
        "    Run as the logged-in user (tavrocli does this when started as root).\n"
        "    Most settings can be managed via MDM profiles.\n"
        "    --interval, --duration, --headless, and --watch can be set via MDM or CLI;\n"
        "    MDM takes precedence if set.\n";
    return text;
}

}  // namespace tavro::app
