#include "platform/unified_log.h"

#include <gtest/gtest.h>

using namespace tavro::platform;

TEST(UnifiedLog, CaptureSinkReceivesSubsystemCategoryAndLevel) {
    std::vector<LogRecord> records;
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
    const Case cases[] = {
        {"plain", "plain"},
        {"name\n[fault] forged", "name\\n[fault] forged"},
        {"a\rb\tc", "a\\rb\\tc"},
        {std::string("x\x01y\x7fz"), "x\\x01y\\x7fz"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},  // UTF-8 passes untouched
    };
    for (const auto& c : cases) EXPECT_EQ(escapeControlCharacters(c.in), c.out) << c.in;
}
