/*
 * Checks the date formatters, the JSON encoder and decoder helpers, and two constants. Expected
 * instants are built from UTC fields, so the machine's own time zone cannot shift them. Tests that
 * need a local zone hold a ScopedTimeZone while they build or use a formatter, and its destructor
 * restores the earlier setting.
 */
#include "Tavro/model/formatters.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

using namespace tavro::model;
using namespace std::chrono;

namespace {

// Adds the clock fields to midnight UTC of the date. The cast brings the millisecond sum to the
// clock's own duration, which is what Time holds.
Time utc(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms = 0) {
    return time_point_cast<Clock::duration>(sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) +
                                            seconds(s) + milliseconds(ms));
}

// Sets TZ for the test's duration.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* tz) {
        // The old value is copied before setenv, because the pointer from getenv may not survive
        // the change. tzset then makes the C library read TZ again.
        if (const char* old = ::getenv("TZ")) old_ = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~ScopedTimeZone() {
        if (old_) ::setenv("TZ", old_->c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }

private:
    // Empty when TZ was not set at all; the destructor then removes the variable instead of giving
    // it a value.
    std::optional<std::string> old_;
};

}  // namespace

TEST(Formatters, WritesUtcWithAndWithoutFraction) {
    Time t = utc(2024, 3, 5, 14, 7, 9, 250);
    EXPECT_EQ(Formatters::iso8601().string(t), "2024-03-05T14:07:09Z");
    EXPECT_EQ(Formatters::iso8601WithFractionalSeconds().string(t), "2024-03-05T14:07:09.250Z");
    EXPECT_EQ(Formatters::iso8601WithFractionalSeconds().string(utc(1999, 12, 31, 23, 59, 59, 999)),
              "1999-12-31T23:59:59.999Z");
}

// Both parsers take "Z" or an offset and differ in the fraction: one requires it, the other
// refuses it. The offset is subtracted to reach UTC, so 09:37:09 at -04:30 becomes 14:07:09.
TEST(Formatters, ParsesZoneFormsAndFractionRule) {
    const auto& frac = Formatters::iso8601ParserWithOffset();
    const auto& plain = Formatters::iso8601();
    Time t = utc(2024, 3, 5, 14, 7, 9, 250);
    EXPECT_EQ(frac.date("2024-03-05T15:07:09.250+01:00"), t);
    EXPECT_EQ(frac.date("2024-03-05T14:07:09.250Z"), t);
    EXPECT_EQ(frac.date("2024-03-05T09:37:09.250-04:30"), t);
    EXPECT_EQ(plain.date("2024-03-05T16:07:09+02:00"), utc(2024, 3, 5, 14, 7, 9));
    // Rows pair a parser with text it must refuse, such as a fraction on the wrong side of the
    // rule, no zone, 30 February, a space for the "T", an offset without its colon, hour 24 or
    // trailing characters.
    struct Bad {
        const Iso8601Formatter* f;
        const char* text;
    } bad[] = {{&frac, "2024-03-05T14:07:09Z"},       {&plain, "2024-03-05T14:07:09.250Z"},
               {&plain, "2024-03-05T14:07:09"},       {&plain, "2024-02-30T14:07:09Z"},
               {&plain, "2024-03-05 14:07:09Z"},      {&plain, "2024-03-05T14:07:09+0100"},
               {&frac, "2024-03-05T14:07:09.Z"},      {&plain, "2024-03-05T24:00:00Z"},
               {&plain, "2024-03-05T14:07:09Zjunk"},  {&plain, ""}};
    for (const auto& b : bad) EXPECT_FALSE(b.f->date(b.text)) << b.text;
}

TEST(Formatters, LocalOffsetFormWritesTheZoneOffset) {
    Time t = utc(2024, 3, 5, 14, 7, 9, 250);
    {
        // POSIX TZ strings count westward, so "CET-1" means +01:00. Summer time starts on the last
        // Sunday of March, so 5 March still has the standard offset.
        ScopedTimeZone tz("CET-1CEST,M3.5.0,M10.5.0/3");
        Iso8601Formatter local(true, Iso8601Formatter::Zone::localAtConstruction);
        EXPECT_EQ(local.string(t), "2024-03-05T15:07:09.250+01:00");
        EXPECT_EQ(Formatters::iso8601WithFractionalSeconds().date(local.string(t)), t);
    }
    {
        // A zero offset is written as "Z", not "+00:00".
        ScopedTimeZone tz("UTC0");
        Iso8601Formatter local(true, Iso8601Formatter::Zone::localAtConstruction);
        EXPECT_EQ(local.string(t), "2024-03-05T14:07:09.250Z");
    }
    {
        ScopedTimeZone tz("<-0330>3:30");
        Iso8601Formatter local(true, Iso8601Formatter::Zone::localAtConstruction);
        EXPECT_EQ(local.string(t), "2024-03-05T10:37:09.250-03:30");
    }
}

TEST(Formatters, DayAndHourNamesFollowTheLocalZone) {
    ScopedTimeZone tz("<+0530>-5:30");
    // 09:59 and 10:00 local time = 04:29 and 04:30 UTC.
    EXPECT_EQ(Formatters::hourlyRotation().string(utc(2024, 3, 5, 4, 29, 0)), "2024-03-05-09");
    EXPECT_EQ(Formatters::hourlyRotation().string(utc(2024, 3, 5, 4, 30, 0)), "2024-03-05-10");
    // 20:00 UTC is already the next day locally.
    EXPECT_EQ(Formatters::dailyRotation().string(utc(2024, 3, 5, 20, 0, 0)), "2024-03-06");
    // This form carries no zone suffix, and 7 ms is padded to three digits.
    EXPECT_EQ(LocalDateFormatter(LocalDateFormatter::Pattern::milliseconds).string(utc(2024, 3, 5, 4, 29, 1, 7)),
              "2024-03-05T09:59:01.007");
}

// "zeta" goes in before "alpha", so an encoder that sorted its keys would fail here.
TEST(Formatters, CompactEncoderEscapesSlashesAndKeepsKeyOrder) {
    tavro::json::Json j;
    j["zeta"] = "https://hec.example/services/collector";
    j["alpha"] = 1;
    EXPECT_EQ(Formatters::compactEncoder().encode(j),
              R"({"zeta":"https:\/\/hec.example\/services\/collector","alpha":1})");
    // The escaped form reads back as the same text.
    EXPECT_EQ(tavro::json::parse(Formatters::compactEncoder().encode(j))["zeta"], j["zeta"]);
}

// The 900 ms are dropped, not rounded up to second 10.
TEST(Formatters, DateCodingIsWholeSecondUtc) {
    Time t = utc(2024, 3, 5, 14, 7, 9, 900);
    EXPECT_EQ(Formatters::iso8601Encoder().dateText(t), "2024-03-05T14:07:09Z");
    EXPECT_EQ(Formatters::iso8601Decoder().date("2024-03-05T14:07:09Z"), utc(2024, 3, 5, 14, 7, 9));
    // Unlike the parsers above, which return no value for bad text, the decoder throws.
    EXPECT_THROW(Formatters::iso8601Decoder().date("yesterday"), tavro::json::DecodeError);
}

TEST(Constants, BundleIdentifierAndPinLimit) {
    EXPECT_EQ(Constants::bundleIdentifier, "com.menix.tavro");
    EXPECT_EQ(Constants::Limits::maxPinnedProcesses, 5);
}
