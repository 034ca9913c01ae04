/*
 * Checks how an argument list becomes either a filled CLIArguments record or a list of error
 * lines, and how a record is then sorted into a Dispatch. The table tests send each row through
 * the local parse helper and compare whole records or whole line lists, so a stray field or an
 * extra line fails the row. Dispatch and session errors are read from a record that parsed. The
 * last test looks at fixed pieces of the help text.
 */
#include "Tavro/app/cli_arguments.h"

#include <gtest/gtest.h>

using tavro::app::CLIArguments;
using tavro::app::Dispatch;

namespace {

// Element 0 stands for the program path and is not read as an option, so it has to be put in front
// of the row's arguments. The list is taken by value, which leaves the table's row unchanged.
tavro::app::ParsedArguments parse(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/tavro-endpoint");
    return CLIArguments::parse(args);
}

const std::vector<std::string> kUnknownTail{"Run 'tavro --help' for usage information."};

}  // namespace

TEST(CLIArguments, AcceptedArgumentsFillTheRecord) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        CLIArguments expected;
    };
    // Starts from a default record and changes what the row names. As whole records are compared,
    // any other field the parser touched would show up.
    auto with = [](auto fn) {
        CLIArguments a;
        fn(a);
        return a;
    };
    // A leading dash does not stop --watch from taking the next word, so -x becomes a name. The
    // -NS row swallows YES, but -AppleLanguages leaves -h alone because it starts with a dash, and
    // help is still shown.
    const Case cases[] = {
        {"nothing", {}, {}},
        {"single-dash spellings", {"-start", "-stop", "-quit", "-status", "-help", "-dashboard"},
         with([](auto& a) { a.shouldStart = a.shouldStop = a.shouldQuit = a.showStatus = a.showHelp = a.showDashboard = true; })},
        {"-h is help", {"-h"}, with([](auto& a) { a.showHelp = true; })},
        {"headless, last one wins", {"--headless", "--no-headless"}, with([](auto& a) { a.setHeadless = false; })},
        {"plus sign accepted", {"--interval", "+5", "-duration", "7200"},
         with([](auto& a) { a.intervalSeconds = 5; a.durationMinutes = 7200; })},
        {"interval beyond the help's range passes", {"--interval", "3600"}, with([](auto& a) { a.intervalSeconds = 3600; })},
        {"watch collects in order, duplicates stay", {"--watch", "Google Chrome", "-watch", "-x", "--watch", "Google Chrome"},
         with([](auto& a) { a.watchProcesses = {"Google Chrome", "-x", "Google Chrome"}; })},
        {"trailing value options are dropped", {"--start", "--watch"}, with([](auto& a) { a.shouldStart = true; })},
        {"trailing interval dropped", {"--interval"}, {}},
        {"-NS with value skipped", {"-NSDocumentRevisionsDebugMode", "YES", "--status"},
         with([](auto& a) { a.showStatus = true; })},
        {"-Apple before a dash keeps it", {"-AppleLanguages", "-h"}, with([](auto& a) { a.showHelp = true; })},
        {"-com.apple skipped as last", {"-com.apple.foo"}, {}},
        {"clear-pins", {"--clear-pins"}, with([](auto& a) { a.clearPins = true; })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = parse(c.args);
        // Ends the test on a failed parse, because the optional is dereferenced below.
        ASSERT_TRUE(r.arguments);
        EXPECT_TRUE(r.errorLines.empty());
        EXPECT_EQ(*r.arguments, c.expected);
    }
}

TEST(CLIArguments, BadArgumentsGiveTheirLinesAndNoRecord) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> lines;
    };
    auto unknown = [](std::string arg) {
        std::vector<std::string> l{"Error: Unknown option '" + arg + "'"};
        l.insert(l.end(), kUnknownTail.begin(), kUnknownTail.end());
        return l;
    };
    const std::vector<std::string> intervalNumeric{"Error: --interval requires a numeric value"};
    const std::vector<std::string> durationNumeric{"Error: --duration requires a numeric value"};
    const std::vector<std::string> intervalRange{"Error: --interval must be between 1 and 3600 seconds"};
    const std::vector<std::string> durationRange{"Error: --duration must be between 1 and 7200 minutes (5 days)"};
    // Text is read as a number before its range is checked, and each failure has its own line. -5
    // is a number, so it gets the range line; +-5 is not. -9223372036854775808 still fits 64 bits
    // and is out of range, while 99999999999999999999 does not fit and counts as not numeric.
    const Case cases[] = {
        {{"--interval", "0"}, intervalRange},
        {{"--interval", "3601"}, intervalRange},
        {{"--interval", "-5"}, intervalRange},
        {{"--duration", "0"}, durationRange},
        {{"-duration", "7201"}, durationRange},
        {{"--duration", "-9223372036854775808"}, durationRange},
        {{"--interval", "5s"}, intervalNumeric},
        {{"--interval", ""}, intervalNumeric},
        {{"--interval", "+"}, intervalNumeric},
        {{"--interval", "+-5"}, intervalNumeric},
        {{"--interval", " 5"}, intervalNumeric},
        {{"--interval", "--start"}, intervalNumeric},
        {{"--interval", "99999999999999999999"}, intervalNumeric},
        {{"--duration", "1e3"}, durationNumeric},
        {{"start"}, unknown("start")},
        {{"--Start"}, unknown("--Start")},
        {{"--clearpins"}, unknown("--clearpins")},
        {{"-clear-pins"}, unknown("-clear-pins")},
        {{"--start", "--bogus", "--interval", "x"}, unknown("--bogus")},  // later arguments are not looked at
        {{"-N"}, unknown("-N")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        auto r = parse(c.args);
        EXPECT_FALSE(r.arguments);
        EXPECT_EQ(r.errorLines, c.lines);
    }
}

TEST(CLIArguments, DispatchPrecedenceAndSessionFlagsError) {
    struct Case {
        std::vector<std::string> args;
        Dispatch dispatch;
        std::string sessionError;
    };
    // Dispatch and session error are separate answers: --stop with --interval 5 is still
    // dispatched as a command although sessionFlagsError has text. With session values and no
    // command, the error becomes the dispatch. Flags are named in a fixed order, whatever order
    // they were typed in.
    const Case cases[] = {
        {{"--help", "--start"}, Dispatch::help, ""},
        {{"--status", "--quit"}, Dispatch::status, ""},
        {{"--stop", "--interval", "5"}, Dispatch::command, "Error: --interval requires --start"},
        {{"--no-headless"}, Dispatch::command, ""},
        {{"--clear-pins"}, Dispatch::command, ""},
        {{"--duration", "5"}, Dispatch::sessionFlagsError, "Error: --duration requires --start"},
        {{"--watch", "x", "--interval", "2"}, Dispatch::sessionFlagsError, "Error: --interval and --watch require --start"},
        {{"--watch", "x", "--duration", "3", "--interval", "2"},
         Dispatch::sessionFlagsError,
         "Error: --interval, --duration, and --watch require --start"},
        {{}, Dispatch::none, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        auto r = parse(c.args);
        ASSERT_TRUE(r.arguments);
        EXPECT_EQ(tavro::app::dispatchFor(*r.arguments), c.dispatch);
        EXPECT_EQ(r.arguments->sessionFlagsError(), c.sessionError);
    }
}

TEST(CLIArguments, HelpTextFrame) {
    std::string_view help = tavro::app::helpText();
    EXPECT_EQ(help.substr(0, help.find('\n')), "tavro - Linux Performance Monitoring Tool");
    // The help names 1-10 seconds although the parser accepts up to 3600; CommandLine lowers 60 to
    // 10 before storing it.
    EXPECT_NE(help.find("    --interval <seconds> Set collection interval (1-10 seconds)\n"), std::string_view::npos);
    EXPECT_NE(help.find("    tavro --start --watch \"Google Chrome\" --watch \"Velvox\"\n"), std::string_view::npos);
    EXPECT_TRUE(help.ends_with("    MDM takes precedence if set.\n"));
    EXPECT_EQ(help.find("macOS"), std::string_view::npos);
}
