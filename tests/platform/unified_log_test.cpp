/*
 * Checks what a log record carries to a sink, how control characters are escaped, and which levels
 * reach standard error when the journal cannot be reached. The sink, the journal path and the
 * fallback switch are set through free functions and outlive a test, so the tests that change them
 * set them again before their checks.
 */
#include "platform/unified_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

using namespace tavro::platform;

TEST(UnifiedLog, CaptureSinkReceivesSubsystemCategoryAndLevel) {
    std::vector<LogRecord> records;
    // The sink holds a reference to `records`, so it must be removed before the vector goes away.
    // That happens ahead of the assertions, since a failed ASSERT leaves the test at once.
    setLogSink([&](const LogRecord& r) { records.push_back(r); });
    UnifiedLog log("com.menix.tavro.test", "unit");
    log.warning("disk is full");
    log.debug("detail");
    setLogSink(nullptr);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].subsystem, "com.menix.tavro.test");
    EXPECT_EQ(records[0].category, "unit");
    EXPECT_EQ(records[0].type, LogType::Warning);
    EXPECT_EQ(records[0].message, "disk is full");
    EXPECT_EQ(records[1].type, LogType::Debug);
}

TEST(UnifiedLog, ControlCharactersCannotForgeALine) {
    struct Case { std::string in, out; };
    // A line feed comes out as a backslash and an n, so a message cannot start a second line that
    // looks like a record of its own.
    const Case cases[] = {
        {"plain", "plain"},
        {"name\n[fault] forged", "name\\n[fault] forged"},
        {"a\rb\tc", "a\\rb\\tc"},
        {std::string("x\x01y\x7fz"), "x\\x01y\\x7fz"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},  // UTF-8 passes untouched
    };
    for (const auto& c : cases) EXPECT_EQ(escapeControlCharacters(c.in), c.out) << c.in;
}

// Where no journal runs, standard error carries warnings, errors and faults:
// a one-shot tool prints what went wrong, not its progress.
TEST(UnifiedLog, StandardErrorFallbackCarriesWarningsAndErrorsOnly) {
    if (std::getenv("TAVRO_DEBUG_LOG")) GTEST_SKIP() << "TAVRO_DEBUG_LOG asks for every line";
    setJournalSocketPath("/nonexistent/journal/socket");  // as on a machine without a journal
    const struct {
        LogType type;
        bool carried;
    } cases[] = {{LogType::Debug, false},  {LogType::Info, false},  {LogType::Notice, false},
                 {LogType::Warning, true}, {LogType::Error, true}, {LogType::Fault, true}};

    char path[] = "/tmp/tavro-stderr-XXXXXX";
    // mkstemp writes the chosen name into `path`, which must therefore be a writable array. The
    // open descriptor keeps the file alive after the unlink.
    const int file = ::mkstemp(path);
    ASSERT_GE(file, 0);
    ::unlink(path);
    std::fflush(stderr);
    // The only way back to the real standard error. No ASSERT may stand between here and the
    // restore, or later output would go on into the file.
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(file, STDERR_FILENO);
    UnifiedLog log("com.menix.tavro.test", "unit");
    for (const auto& c : cases) log.log(c.type, std::string("line of type ") + logTypeName(c.type));
    setStandardErrorFallback(false);  // a command-line run of the application: nothing at all
    // An error would be carried if the fallback were on, so its absence shows that the switch
    // works.
    log.error("switched off");
    setStandardErrorFallback(true);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    setJournalSocketPath("/run/systemd/journal/socket");

    std::string text(4096, '\0');
    // Reads from offset 0 explicitly: the duplicated descriptor shares its file position, which
    // the logged lines have moved to the end.
    const ssize_t n = ::pread(file, text.data(), text.size(), 0);
    ::close(file);
    ASSERT_GE(n, 0);
    text.resize(static_cast<std::size_t>(n));
    for (const auto& c : cases) {
        EXPECT_EQ(carriedByStandardError(c.type), c.carried) << logTypeName(c.type);
        const std::string line = std::string("[com.menix.tavro.test:unit] ") + logTypeName(c.type) + ": line of type " +
                                 logTypeName(c.type) + "\n";
        // Checks both ways: carried levels must appear as a whole line, the others must be absent.
        EXPECT_EQ(text.find(line) != std::string::npos, c.carried) << text;
    }
    EXPECT_EQ(text.find("switched off"), std::string::npos) << text;
}
