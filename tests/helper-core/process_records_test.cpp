/*
 * Checks the JSON form of the process records and the compact value types inside them. Records are
 * encoded and decoded again, or decoded from literal text, to show that an absent value, an empty
 * list and a zero stay distinct and that one bad entry fails the whole record. Metrics can be
 * written through a JSON tree or straight into a string, and the two ways are compared for the
 * same text and the same failures. The remaining tests cover derived totals, group ids and the
 * rounding to one decimal.
 */
#include "helper-core/process_records.h"
#include "platform/json_writer.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <thread>

using namespace tavro::core;
using tavro::json::DecodeError;
using tavro::json::EncodeError;
using tavro::json::decode;
using tavro::json::encode;
using tavro::json::parse;

// A missing key and an explicit null both read as absent, but writing uses just the first form, so
// nulls that were read do not come back out.
TEST(ProcessMetrics, AllAbsentWritesEmptyObjectAndReadsBackAbsent) {
    ProcessMetrics m;
    EXPECT_EQ(encode(m), "{}");
    auto back = decode<ProcessMetrics>("{}");
    EXPECT_EQ(back, ProcessMetrics{});
    auto nulls = decode<ProcessMetrics>(
        R"({"top_cpu_processes":null,"top_mem_processes":null,"top_net_processes":null,"top_disk_processes":null,"process_count":null})");
    EXPECT_EQ(nulls, ProcessMetrics{});
}

// An empty list is a result, absence means there is none. A writer that skipped empty lists would
// make the two look alike to the reader.
TEST(ProcessMetrics, PresentEmptyListStaysPresent) {
    ProcessMetrics m;
    m.topCPU = std::vector<ProcessMetricInfo>{};
    EXPECT_EQ(encode(m), R"({"top_cpu_processes":[]})");
    auto back = decode<ProcessMetrics>(encode(m));
    ASSERT_TRUE(back.topCPU.has_value());
    EXPECT_TRUE(back.topCPU->empty());
    EXPECT_FALSE(back.topMemory.has_value());
}

TEST(ProcessMetrics, FullRoundTripKeepsEveryListAndItsOrder) {
    ProcessMetrics m;
    // The braces fill pid, ppid, name, cpuPercent, memoryMB and user by position. User stays empty
    // because the encoding drops it, so a set user could not survive the round trip compared
    // below.
    m.topCPU = std::vector<ProcessMetricInfo>{{10, 1, "a", 12.5, std::nullopt, std::nullopt},
                                              {11, std::nullopt, "b", 0.0, std::nullopt, std::nullopt}};
    m.topMemory = std::vector<ProcessMetricInfo>{{12, 10, "c", std::nullopt, 512.3, std::nullopt}};
    m.topNetwork = std::vector<ProcessNetworkInfo>{{13, "d", 100, 23}};
    m.topDisk = std::vector<ProcessDiskInfo>{{14, "e", 246.0, 0.0}};
    m.processCount = 321;
    auto j = m.toJson();
    EXPECT_EQ(j["top_net_processes"][0]["bytes_in"], 100);
    EXPECT_EQ(j["top_disk_processes"][0]["read_bytes_per_sec"], 246.0);
    EXPECT_EQ(j["process_count"], 321);
    EXPECT_EQ(decode<ProcessMetrics>(encode(m)), m);
}

TEST(ProcessMetricInfo, OptionalKeysLeftOutAndNullReadsAbsent) {
    ProcessMetricInfo p{42, std::nullopt, "sshd", std::nullopt, 3.5, std::nullopt};
    // The comparison is on the exact text, so it also fixes the key order and not just which keys
    // are present.
    EXPECT_EQ(encode(p), R"({"pid":42,"name":"sshd","memory_mb":3.5})");
    auto back = decode<ProcessMetricInfo>(R"({"pid":42,"ppid":null,"name":"sshd","cpu_percent":null,"memory_mb":3.5})");
    EXPECT_FALSE(back.ppid.has_value());
    EXPECT_FALSE(back.cpuPercent.has_value());
    EXPECT_EQ(back.memoryMB, 3.5);
}

TEST(ProcessMetricInfo, UserIsNeverWrittenNorRead) {
    ProcessMetricInfo p{7, 1, "bash", 1.0, std::nullopt, std::string("alice")};
    auto text = encode(p);
    EXPECT_EQ(text.find("alice"), std::string::npos);
    EXPECT_EQ(text.find("user"), std::string::npos);
    // A "user" key in the input is treated like an unknown key: it causes no error and leaves the
    // field absent.
    auto back = decode<ProcessMetricInfo>(R"({"pid":7,"name":"bash","user":"alice"})");
    EXPECT_FALSE(back.user.has_value());
}

// OptionalDouble marks absence with one particular NaN bit pattern instead of a separate flag. A
// real value that carries those bits must therefore be stored as some other NaN, or it would
// silently turn into "none".
TEST(ProcessMetricInfo, CompactFiguresBehaveAsOptionalValues) {
    const double quietNaN = std::numeric_limits<double>::quiet_NaN();
    // The very bit pattern kept for "none", given as a value, stays a value (a NaN).
    const double noneBits = std::bit_cast<double>(std::uint64_t{0x7ff4'0000'0000'6e6full});
    struct Case {
        const char* what;
        std::optional<double> value;
    };
    const Case cases[] = {{"none", std::nullopt},  {"zero", 0.0},           {"negative zero", -0.0},
                          {"a figure", 12.5},       {"largest", 1.7976931348623157e308},
                          {"infinity", std::numeric_limits<double>::infinity()},
                          {"quiet NaN", quietNaN},  {"the none pattern as a value", noneBits}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const OptionalDouble v = c.value;
        EXPECT_EQ(v.has_value(), c.value.has_value());
        EXPECT_EQ(static_cast<bool>(v), c.value.has_value());
        const std::optional<double> back = v;
        ASSERT_EQ(back.has_value(), c.value.has_value());
        if (!c.value) {
            EXPECT_TRUE(v == std::nullopt);
            EXPECT_EQ(v.value_or(-1), -1);
            EXPECT_THROW((void)v.value(), std::bad_optional_access);
            continue;
        }
        // A NaN cannot be checked with ==, and its exact bits are not promised, since the reserved
        // pattern has to change when it is stored. Being present and still a NaN is what counts.
        if (std::isnan(*c.value)) {
            EXPECT_TRUE(std::isnan(*back));
            EXPECT_FALSE(v == v);  // as std::optional: a NaN equals nothing
        } else {
            // Bits are compared because == treats -0.0 and 0.0 as equal and would not notice a
            // lost sign.
            EXPECT_EQ(std::bit_cast<std::uint64_t>(*back), std::bit_cast<std::uint64_t>(*c.value));
            EXPECT_TRUE(v == *c.value);
            EXPECT_TRUE(v == c.value);
        }
    }
    OptionalDouble v = 3.5;
    v.reset();
    EXPECT_FALSE(v.has_value());
    EXPECT_TRUE(OptionalDouble() == OptionalDouble(std::nullopt));
    EXPECT_FALSE(OptionalDouble(0.0) == OptionalDouble());

    // A NaN figure fails the encoding as before; absent figures are left out.
    ProcessMetricInfo nan{1, std::nullopt, "a", noneBits, std::nullopt, std::nullopt};
    // If these bits were taken for "none", the key would be left out and the encoding would
    // succeed, hiding the bad figure. Staying present is what makes it throw.
    EXPECT_TRUE(nan.cpuPercent.has_value());
    EXPECT_THROW(encode(nan), EncodeError);
}

TEST(ProcessMetricInfo, UserNamesCompareByTextAndConvertToOptionalText) {
    // The four forms cover no name, a literal, a string and an optional string. They must be
    // interchangeable, because records are filled from any of them.
    const UserName none, alice("alice"), alsoAlice(std::string("alice")), bob(std::optional<std::string>("bob"));
    EXPECT_FALSE(none.has_value());
    EXPECT_TRUE(none == std::nullopt);
    EXPECT_THROW((void)none.value(), std::bad_optional_access);
    EXPECT_EQ(none.value_or("nobody"), "nobody");
    EXPECT_EQ(alice, alsoAlice);
    EXPECT_FALSE(alice == bob);
    EXPECT_FALSE(alice == none);
    EXPECT_TRUE(alice == "alice");
    EXPECT_TRUE(bob == std::optional<std::string>("bob"));
    // Absent and empty are different: no user is not equal to a user whose name is "".
    EXPECT_FALSE(none == std::optional<std::string>(""));
    EXPECT_TRUE(UserName("") == "");  // an empty name is a name
    EXPECT_EQ(*bob, "bob");
    EXPECT_EQ(alice->size(), 5u);
    EXPECT_EQ(static_cast<std::optional<std::string>>(alice), std::optional<std::string>("alice"));
    EXPECT_EQ(static_cast<std::optional<std::string>>(none), std::nullopt);

    // Records made on several threads at once share the one copy of a name.
    std::vector<std::thread> threads;
    std::vector<UserName> made(8);
    // The vector has its full size before the first thread starts, so each thread writes its own
    // element and nothing is reallocated. The index is captured by value because the loop goes on
    // changing it. The joins must come before the elements are read.
    for (size_t i = 0; i < made.size(); ++i)
        threads.emplace_back([&made, i] { made[i] = UserName("user-" + std::to_string(i % 2)); });
    for (auto& t : threads) t.join();
    for (size_t i = 0; i < made.size(); ++i) {
        EXPECT_EQ(made[i], UserName("user-" + std::to_string(i % 2)));
        // Addresses are compared, not text: elements 0, 2, 4 and 6 must point to one stored
        // "user-0", and the odd ones to one "user-1". Two threads creating the same name at once
        // must not end up with two copies.
        EXPECT_EQ(&*made[i], &*made[i % 2]);
    }
}

TEST(ProcessRecords, StrictReadingFailsTheRecordAndWhatEnclosesIt) {
    struct Case {
        const char* what;
        const char* text;
    };
    // Each text has a single defect, so a failure points to one rule. Null is accepted for
    // optional keys such as ppid, but a null pid fails because pid is required. Numbers are not
    // converted from text or bool, and 1.5 is not cut down to a count of 1.
    const Case failing[] = {
        {"entry without name", R"({"top_cpu_processes":[{"pid":1}]})"},
        {"name of the wrong kind", R"({"top_mem_processes":[{"pid":1,"name":5}]})"},
        {"pid as text", R"({"top_cpu_processes":[{"pid":"1","name":"a"}]})"},
        {"null pid", R"({"top_cpu_processes":[{"pid":null,"name":"a"}]})"},
        {"cpu percent as text", R"({"top_cpu_processes":[{"pid":1,"name":"a","cpu_percent":"1.0"}]})"},
        {"list of the wrong kind", R"({"top_cpu_processes":{}})"},
        {"count as a fraction", R"({"process_count":1.5})"},
        {"network entry missing bytes_out", R"({"top_net_processes":[{"pid":1,"name":"a","bytes_in":3}]})"},
        {"disk entry missing a rate", R"({"top_disk_processes":[{"pid":1,"name":"a","read_bytes_per_sec":3}]})"},
        {"disk rate as bool", R"({"top_disk_processes":[{"pid":1,"name":"a","read_bytes_per_sec":true,"write_bytes_per_sec":0}]})"},
    };
    for (const auto& c : failing) EXPECT_THROW(decode<ProcessMetrics>(c.text), DecodeError) << c.what;

    // One good and one bad entry: the whole record fails.
    EXPECT_THROW(decode<ProcessMetrics>(R"({"top_cpu_processes":[{"pid":1,"name":"ok"},{"pid":2}]})"), DecodeError);
    // Unknown keys are ignored.
    EXPECT_NO_THROW(decode<ProcessMetrics>(R"({"future":1,"top_cpu_processes":[{"pid":1,"name":"ok","x":[]}]})"));
}

TEST(ProcessRecords, NonFiniteValuesFailTheWholeEncoding) {
    const double bad[] = {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()};
    for (double v : bad) {
        ProcessMetrics m;
        // The valid entry stands before the bad one, so this also shows that an error late in a
        // list fails the record instead of leaving a shortened list.
        m.topMemory = std::vector<ProcessMetricInfo>{{1, std::nullopt, "ok", std::nullopt, 1.0, std::nullopt},
                                                     {2, std::nullopt, "bad", std::nullopt, v, std::nullopt}};
        EXPECT_THROW(encode(m), EncodeError);
        ProcessMetrics d;
        d.topDisk = std::vector<ProcessDiskInfo>{{1, "bad", 0.0, v}};
        EXPECT_THROW(encode(d), EncodeError);
        // By position the fields are pattern, process count, CPU, memory, network in and out, disk
        // read and write, pids and the unmeasured names, so the bad value lands in cpuPercent.
        WatchedProcessMetrics w{"x", 1, v, 0, 0, 0, 0, 0, {}, {}};
        EXPECT_THROW(encode(w), EncodeError);
    }
}

// The lists are written without a tree (the daemon each pass, the stored
// lines): the text must be the tree's to the byte, failures included.
TEST(ProcessRecords, TreeFreeWritingGivesTheTreesTextAndFailures) {
    auto written = [](const ProcessMetrics& m) {
        // The leading "x" catches a writer that clears or overwrites its target: the text left
        // after substr(1) would then no longer match the tree's.
        std::string out = "x";  // the writer appends after what is there
        tavro::json::Writer w(out);
        writeValue(w, m);
        w.finish();
        return out.substr(1);
    };
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* what;
        ProcessMetrics metrics;
        bool fails;
    };
    auto cpu = [](std::vector<ProcessMetricInfo> v) {
        ProcessMetrics m;
        m.topCPU = std::move(v);
        return m;
    };
    // The values sit where two number writers could differ: the largest 64-bit integer, a negative
    // pid, and 1e-05 and 1.5e16, which are small and large enough for exponent notation. The user
    // "root" is set so that both ways have to leave it out.
    ProcessMetrics full;
    full.topCPU = std::vector<ProcessMetricInfo>{{10, 1, "a", 12.5, std::nullopt, "root"},
                                                 {11, std::nullopt, "b", 0.0, 0.1, std::nullopt}};
    full.topMemory = std::vector<ProcessMetricInfo>{{12, 10, "c", std::nullopt, 400.0, std::nullopt}};
    full.topNetwork = std::vector<ProcessNetworkInfo>{{13, "d", 0, std::numeric_limits<std::int64_t>::max()}};
    full.topDisk = std::vector<ProcessDiskInfo>{{-14, "e", 1e-05, 1.5e16}};
    full.processCount = 321;
    // A present empty list and a count of 0 are easily mistaken for absent by a writer that tests
    // for emptiness or zero instead of presence.
    ProcessMetrics empty;
    empty.topNetwork = std::vector<ProcessNetworkInfo>{};
    empty.processCount = 0;
    // The name to escape mixes quotes, backslash, slash, control characters and UTF-8 sequences of
    // two, three and four bytes. The two bad names fail for different reasons: 0xFF cannot occur
    // in UTF-8 at all, while the other is a three-byte sequence that ends after two.
    const Case cases[] = {
        {"nothing", ProcessMetrics{}, false},
        {"every list, figures of every size", full, false},
        {"present but empty", empty, false},
        {"names to escape", cpu({{1, 0, "a\"b\\c/d\n\t\x01 \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", -0.0, 1e300, std::nullopt}}),
         false},
        {"a name that is not UTF-8", cpu({{1, 0, "ok\xff", 1.0, 1.0, std::nullopt}}), true},
        {"a cut sequence", cpu({{1, 0, "\xe2\x82", 1.0, 1.0, std::nullopt}}), true},
        {"a figure that is not finite", cpu({{1, 0, "n", inf, 1.0, std::nullopt}}), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.fails) {
            EXPECT_THROW(encode(c.metrics), EncodeError);
            // The direct writer may already have appended text when it throws. That partial text
            // is lost with the lambda's local string, and a caller that owns the string has to
            // expect it.
            EXPECT_THROW(written(c.metrics), EncodeError);
            continue;
        }
        EXPECT_EQ(written(c.metrics), encode(c.metrics));
    }
}

TEST(WatchedProcessMetrics, WritesExactlyEightKeysAndDropsPids) {
    // The pids 12 and 34 are for use within the process. They are not written, so a decoded record
    // has an empty list even though process_count still says 2.
    WatchedProcessMetrics w{"Safari", 2, 0.3, 10.5, 0, 0, 0, 0, {12, 34}, {}};
    auto j = w.toJson();
    EXPECT_EQ(j.size(), 8u);
    for (const char* key : {"process_pattern", "process_count", "cpu_percent", "memory_mb", "network_bytes_in",
                            "network_bytes_out", "disk_read_bytes_per_sec", "disk_write_bytes_per_sec"})
        EXPECT_TRUE(j.contains(key)) << key;
    auto back = decode<WatchedProcessMetrics>(encode(w));
    EXPECT_TRUE(back.pids.empty());
    EXPECT_EQ(back.pattern, "Safari");
    EXPECT_EQ(back.cpuPercent, 0.3);
    EXPECT_EQ(back.id(), "Safari");
}

// The names of figures that leave out some processes travel only when there are any.
TEST(WatchedProcessMetrics, FiguresLeftOutAreNamedOnlyWhenThereAreAny) {
    WatchedProcessMetrics w{"sshd", 3, 0.1, 12.6, 0, 0, 0, 0, {}, {"network_bytes_in", "network_bytes_out"}};
    auto j = w.toJson();
    // The eight fixed keys plus "unmeasured" make nine. On reading, that key may be missing and
    // then gives an empty list, but if it is there it must be an array: the plain string set below
    // is refused.
    EXPECT_EQ(j.size(), 9u);
    EXPECT_EQ(decode<WatchedProcessMetrics>(encode(w)).unmeasured, w.unmeasured);
    j["unmeasured"] = "network_bytes_in";
    EXPECT_THROW(WatchedProcessMetrics::fromJson(j), DecodeError);
    j.erase("unmeasured");
    EXPECT_TRUE(WatchedProcessMetrics::fromJson(j).unmeasured.empty());
}

TEST(WatchedProcessMetrics, EveryKeyIsRequiredDespiteConstructorDefaults) {
    WatchedProcessMetrics w;
    EXPECT_EQ(w.networkBytesIn, 0);
    // The last list is empty, so "unmeasured" is not among the keys and the loop meets required
    // ones only. Each round erases from a fresh copy, which keeps the iterator over the full
    // object valid and leaves exactly one key missing.
    auto full = WatchedProcessMetrics{"p", 1, 1.0, 1.0, 5, 6, 7.0, 8.0, {}, {}}.toJson();
    for (auto it = full.begin(); it != full.end(); ++it) {
        auto missing = full;
        missing.erase(it.key());
        EXPECT_THROW(WatchedProcessMetrics::fromJson(missing), DecodeError) << it.key();
    }
}

TEST(ProcessRecords, DerivedTotalsAreComputedNotStored) {
    ProcessNetworkInfo n{5, "curl", 100, 23};
    EXPECT_EQ(n.totalBytes(), 123);
    // Four keys are pid, name and the two figures. The total of 100 + 23 = 123 is worked out on
    // demand, so it cannot disagree with its parts.
    auto j = n.toJson();
    EXPECT_EQ(j.size(), 4u);
    ProcessDiskInfo d{5, "dd", 1.5, 2.5};
    EXPECT_EQ(d.totalBytesPerSec(), 4.0);
    EXPECT_EQ(d.toJson().size(), 4u);
    WatchedProcessMetrics w{"x", 0, 0, 0, 7, 8, 1.25, 2.0, {}, {}};
    EXPECT_EQ(w.networkTotalBytes(), 15);
    EXPECT_EQ(w.diskTotalBytesPerSec(), 3.25);
}

TEST(AggregatedProcess, EveryConstructionDrawsItsOwnId) {
    AggregatedProcess a("Foo", 2, 1.5, std::nullopt, {1, 2});
    AggregatedProcess b("Foo", 2, 1.5, std::nullopt, {1, 2});
    // Equal contents still give different ids, so an id tells objects apart and says nothing about
    // equal data. The text has the UUID layout of 8-4-4-4-12 digits, 36 characters with hyphens,
    // where index 14 starts the third group and holds the version, 4 for random ids.
    EXPECT_NE(a.id(), b.id());
    EXPECT_EQ(a.id().size(), 36u);
    EXPECT_EQ(a.id()[14], '4');
    EXPECT_EQ(a.baseName(), "Foo");
    EXPECT_EQ(a.pids(), (std::vector<std::int64_t>{1, 2}));
}

TEST(ProcessRecords, OneDecimalRoundingIsHalfAwayFromZero) {
    struct Case {
        double in, out;
    };
    // 12.25 becomes 122.5, rounds to 123 and gives 12.3; -0.25 becomes -2.5 and goes away from
    // zero to -0.3. For -0.04 the result may be -0.0, which compares equal to 0.0.
    const Case cases[] = {{12.25, 12.3}, {0.04, 0.0},  {0.05, 0.1},   {-0.25, -0.3},
                          {246.0, 246.0}, {-0.04, 0.0}, {-0.05, -0.1}, {1e300, 1e300}};
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(roundOneDecimal(c.in), c.out) << c.in;
    EXPECT_TRUE(std::isnan(roundOneDecimal(std::nan(""))));
    EXPECT_EQ(roundOneDecimal(INFINITY), INFINITY);
    EXPECT_EQ(roundOneDecimal(-INFINITY), -INFINITY);
    // The same figures as std::round, also next to every half tenth.
    for (int i = -200000; i <= 200000; ++i) {
        // Dividing an integer each time keeps x as close as possible to its decimal value, where
        // adding 0.001 repeatedly would drift away from the half tenths.
        const double x = i / 1000.0;
        // The nearest doubles on both sides of x are tried as well, because a shortcut for
        // rounding tends to go wrong just below or above a half, such as next to 0.05.
        for (double v : {x, std::nextafter(x, -INFINITY), std::nextafter(x, INFINITY)})
            ASSERT_EQ(roundOneDecimal(v), std::round(v * 10.0) / 10.0) << v;
    }
}
