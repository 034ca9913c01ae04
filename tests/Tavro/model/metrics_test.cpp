/*
 * Checks how samples, watched-process events and process lists turn into single JSON lines and
 * back. The local encode and decode helpers wrap the line codec, and decode turns an empty result
 * into a DecodeError so that a refused line can be tested with EXPECT_THROW. Fixture lines serve
 * as the reference for byte-exact round trips, and as base documents that JSON patches alter one
 * rule at a time. Process lists are judged against a second codec instead, which must accept and
 * refuse the same texts with the same results.
 */
#include "Tavro/model/line_codec.h"
#include "Tavro/model/metrics.h"
#include "Tavro/model/metrics_watched.h"
#include "platform/fs_util.h"
#include "platform/json_codec.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <sstream>

using namespace tavro::model;
using tavro::json::DecodeError;
using tavro::json::EncodeError;
using tavro::json::Json;

namespace {

// A file that cannot be read is recorded as a failure with its name, yet the helper carries on
// with an empty text and returns no lines. A loop over the result then runs zero times, and .at(0)
// throws, so the test fails either way.
std::vector<std::string> fixtureLines(const std::string& name) {
    auto text = tavro::platform::readFile(std::string(TAVRO_TEST_SOURCE_DIR) + "/fixtures/" + name);
    EXPECT_TRUE(text) << name;
    std::vector<std::string> lines;
    std::istringstream in(text.value_or(""));
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    // Lines are held without their newline, which getline drops, and blank ones are skipped, so
    // encoded text can be compared with them directly.
    return lines;
}

// The first fixture line: a sample with every sub-record filled.
std::string fullSampleLine() { return fixtureLines("samples.jsonl").at(0); }

// The line codec in the upload form ("/" as it is) and its strict reading.
std::string encode(const SystemMetrics& s) {
    std::string out;
    // append adds to the string it is given, so starting from an empty one leaves just this
    // record's text. A record that cannot be encoded throws EncodeError through this helper.
    lines::append(out, s, lines::Form::upload);
    return out;
}
std::string encode(const WatchedProcessEvent& e) {
    std::string out;
    lines::append(out, e, lines::Form::upload);
    return out;
}
// The reader is picked at compile time: SystemMetrics goes to decodeSample and every other T to
// decodeWatchedEvent, so a third record type needs a branch of its own.
template <class T>
T decode(std::string_view text) {
    std::optional<T> r;
    if constexpr (std::is_same_v<T, SystemMetrics>) r = lines::decodeSample(text);
    else r = lines::decodeWatchedEvent(text);
    if (!r) throw DecodeError("does not decode");
    return *r;
}

// JSON has no number form for NaN or the infinities, which makes them the values an encoder has to
// refuse.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

}  // namespace

// Stored lines written by this system decode and are written back byte for
// byte: same keys, same declaration order, nothing added, nothing dropped.
TEST(SampleCodec, FixtureLinesRoundTripExactly) {
    for (const auto& line : fixtureLines("samples.jsonl")) {
        SystemMetrics s = decode<SystemMetrics>(line);
        // Comparing text catches a changed key order or number format, which comparing decoded
        // records would miss.
        EXPECT_EQ(encode(s), line);
        EXPECT_EQ(decode<SystemMetrics>(encode(s)), s);
        // as the store writes it ("/" escaped)
        EXPECT_EQ(decode<SystemMetrics>(lines::encode(s)), s);
    }
}

// Single values are pinned here because a round trip alone would still pass if two fields of the
// same type were swapped both when reading and when writing.
TEST(SampleCodec, FullSampleFieldsLandInTheirRecords) {
    auto s = decode<SystemMetrics>(fullSampleLine());
    EXPECT_EQ(s.hostname, "ws-0421.corp.example");
    ASSERT_TRUE(s.cpu);
    EXPECT_EQ(s.cpu->cpuCount, 8);
    EXPECT_DOUBLE_EQ(s.cpu->loadPercent, 43.2);
    EXPECT_EQ(s.cpu->thermalThrottle, false);
    ASSERT_TRUE(s.memory);
    EXPECT_EQ(s.memory->pageIns, 1832771);
    EXPECT_EQ(s.memory->pressureString, "normal");
    ASSERT_TRUE(s.disk);
    EXPECT_EQ(s.disk->percentUsed, 43);
    ASSERT_TRUE(s.network && s.network->tunnelInterfaces);
    // The size is asserted, not just expected, because the next check indexes the first element.
    ASSERT_EQ(s.network->tunnelInterfaces->size(), 1u);
    EXPECT_EQ((*s.network->tunnelInterfaces)[0].bytesIn, 101234567);
    ASSERT_TRUE(s.processes && s.processes->topCPU && s.processes->topDisk);
    EXPECT_EQ(s.processes->topCPU->size(), 3u);
    EXPECT_EQ((*s.processes->topCPU)[1].ppid, 4410);
    EXPECT_FALSE((*s.processes->topCPU)[1].memoryMB);
    EXPECT_DOUBLE_EQ((*s.processes->topDisk)[0].writeBytesPerSec, 16384.0);
    EXPECT_EQ(s.processes->processCount, 312);
    ASSERT_TRUE(s.power);
    EXPECT_EQ(s.power->batteryPercent, 87);
    ASSERT_TRUE(s.gpu && s.gpu->topGPU);
    // 912345678901 is far beyond the 32-bit limit of about 4.29 billion, so this figure also shows
    // that the time is held in a wider integer.
    EXPECT_EQ((*s.gpu->topGPU)[0], (GPUProcessInfo{2231, "Xorg", 912345678901}));
    // A figure the line leaves out stays empty and does not turn into 0; the same holds for
    // efficiencyCores below.
    EXPECT_FALSE(s.gpu->coreCount);
    ASSERT_TRUE(s.system);
    EXPECT_EQ(s.system->macOSVersion, "6.1.0");
    EXPECT_FALSE(s.system->efficiencyCores);
    EXPECT_EQ(s.processCollectionStatus, ProcessCollectionStatus::ok);
}

// An unset sub-record leaves out its whole key, with no null in its place, while the status is
// written in every case and comes last.
TEST(SampleCodec, SampleWithoutSubRecordsHasExactlyThreeKeys) {
    SystemMetrics s;
    s.timestamp = "2026-12-14T13:58:02.417+01:00";
    s.hostname = "ws-0421";
    s.processCollectionStatus = ProcessCollectionStatus::helperRequiresApproval;
    const std::string text = encode(s);
    EXPECT_EQ(text, R"({"timestamp":"2026-12-14T13:58:02.417+01:00","hostname":"ws-0421",)"
                    R"("process_collection_status":"helper_requires_approval"})");
    EXPECT_EQ(decode<SystemMetrics>(text), s);
}

// Present but empty and absent are different states, and both must survive the round trip: a set
// but blank gpu gives "gpu":{}, while the unset cpu gives no key at all.
TEST(SampleCodec, EmptySubRecordsAndListsAreKeptApartFromAbsentOnes) {
    SystemMetrics s;
    s.timestamp = "t";
    s.hostname = "h";
    s.memory = MemoryMetrics{};
    s.gpu = GPUMetrics{};
    s.network = NetworkMetrics{};
    // Sets the list without putting anything in it, which is what yields []. Left unset, the list
    // would have no key in the text.
    s.network->tunnelInterfaces.emplace();
    const std::string text = encode(s);
    EXPECT_EQ(text, R"({"timestamp":"t","hostname":"h","memory":{},"network":{"tunnel_interfaces":[]},"gpu":{},)"
                    R"("process_collection_status":"ok"})");
    auto back = decode<SystemMetrics>(text);
    EXPECT_EQ(back, s);
    // Asserted first, since the next line dereferences the list; an absent list must not pass for
    // an empty one.
    ASSERT_TRUE(back.network->tunnelInterfaces);
    EXPECT_TRUE(back.network->tunnelInterfaces->empty());
}

// The decoding rules and the edge cases of the sample's form, each as a change
// made to the full fixture sample (a JSON patch) and what decoding must give.
TEST(SampleCodec, DecodingRulesOverPatchedSamples) {
    struct Case {
        const char* what;
        const char* patch;  // JSON patch applied to the full sample
        bool decodes;
        // The default lets refused cases leave the check out. An accepted case may do so too, and
        // then only has to decode and round-trip.
        std::function<void(const SystemMetrics&)> check = {};
    };
    // The rows pin these rules: null or missing means absent for an optional field but fails a
    // required one, and a value of the wrong kind fails both. An integer field takes a real only
    // if it is whole, so 87.0 passes and 87.5 does not, and 1e20 fails because 64 signed bits end
    // near 9.2e18. One bad field in a nested record or list entry fails the whole sample.
    const Case cases[] = {
        {"cpu as empty object lacks its required keys", R"([{"op":"replace","path":"/cpu","value":{}}])", false},
        {"cpu as null reads as no CPU figures", R"([{"op":"replace","path":"/cpu","value":null}])", true,
         [](const SystemMetrics& s) { EXPECT_FALSE(s.cpu); }},
        {"missing load_percent", R"([{"op":"remove","path":"/cpu/load_percent"}])", false},
        {"null load_1m", R"([{"op":"replace","path":"/cpu/load_1m","value":null}])", false},
        {"cpu_count 8.5", R"([{"op":"replace","path":"/cpu/cpu_count","value":8.5}])", false},
        {"cpu_count as text", R"([{"op":"replace","path":"/cpu/cpu_count","value":"8"}])", false},
        {"cpu_count beyond 64 bits", R"([{"op":"replace","path":"/cpu/cpu_count","value":1e20}])", false},
        {"thermal_throttle 1", R"([{"op":"replace","path":"/cpu/thermal_throttle","value":1}])", false},
        {"memory as empty object", R"([{"op":"replace","path":"/memory","value":{}}])", true,
         [](const SystemMetrics& s) {
             // ASSERT_TRUE leaves only this lambda, which is enough to keep the next line from
             // dereferencing an empty optional.
             ASSERT_TRUE(s.memory);
             EXPECT_EQ(*s.memory, MemoryMetrics{});
             // The rest of the sample is still full, so the memory part is picked out of the
             // encoded line and compared alone.
             EXPECT_EQ(Json::parse(encode(s))["memory"].dump(), "{}");
         }},
        {"sub-record field null reads as absent and is not written back",
         R"([{"op":"replace","path":"/memory/mem_free_mb","value":null}])", true,
         [](const SystemMetrics& s) {
             // The patch touches one field only, so the memory record itself is still there to
             // look into.
             EXPECT_FALSE(s.memory->freeMB);
             EXPECT_FALSE(Json::parse(encode(s))["memory"].contains("mem_free_mb"));
         }},
        {"optional of the wrong kind fails, not read as absent",
         R"([{"op":"replace","path":"/disk/disk_total_gb","value":"510.7"}])", false},
        {"tunnel_interfaces empty", R"([{"op":"replace","path":"/network/tunnel_interfaces","value":[]}])", true,
         [](const SystemMetrics& s) {
             ASSERT_TRUE(s.network->tunnelInterfaces);
             EXPECT_TRUE(s.network->tunnelInterfaces->empty());
         }},
        {"tunnel entry of the wrong kind", R"([{"op":"replace","path":"/network/tunnel_interfaces/0","value":"tun0"}])",
         false},
        {"tunnel counter not an integer",
         R"([{"op":"replace","path":"/network/tunnel_interfaces/0/net_bytes_in","value":1.5}])", false},
        {"unknown keys at every level are ignored and not written back",
         R"([{"op":"add","path":"/schema","value":2},{"op":"add","path":"/cpu/cpu_nice","value":0.4},
             {"op":"add","path":"/network/tunnel_interfaces/0/mtu","value":1420},
             {"op":"add","path":"/gpu/top_gpu_processes/1/vram","value":"x"}])",
         true,
         [](const SystemMetrics& s) {
             // Comparing with the untouched fixture line shows two things at once: none of the
             // added keys came through, and no known field was lost beside them.
             EXPECT_EQ(encode(s), fullSampleLine());
         }},
        {"keys match case exactly", R"([{"op":"move","from":"/hostname","path":"/Hostname"}])", false},
        {"missing timestamp", R"([{"op":"remove","path":"/timestamp"}])", false},
        {"timestamp as a number", R"([{"op":"replace","path":"/timestamp","value":1765717082}])", false},
        {"null hostname", R"([{"op":"replace","path":"/hostname","value":null}])", false},
        {"missing process_collection_status", R"([{"op":"remove","path":"/process_collection_status"}])", false},
        {"status in capitals", R"([{"op":"replace","path":"/process_collection_status","value":"OK"}])", false},
        {"status with a capital letter",
         R"([{"op":"replace","path":"/process_collection_status","value":"Helper_unavailable"}])", false},
        {"status shortened", R"([{"op":"replace","path":"/process_collection_status","value":"helper"}])", false},
        {"status as a number", R"([{"op":"replace","path":"/process_collection_status","value":1}])", false},
        {"status helper_unavailable",
         R"([{"op":"replace","path":"/process_collection_status","value":"helper_unavailable"}])", true,
         [](const SystemMetrics& s) { EXPECT_EQ(s.processCollectionStatus, ProcessCollectionStatus::helperUnavailable); }},
        {"battery_percent 87.5", R"([{"op":"replace","path":"/power/battery_percent","value":87.5}])", false},
        {"battery_percent 87.0 is an integral number", R"([{"op":"replace","path":"/power/battery_percent","value":87.0}])",
         true, [](const SystemMetrics& s) { EXPECT_EQ(s.power->batteryPercent, 87); }},
        {"gpu element without gpu_time_ns", R"([{"op":"remove","path":"/gpu/top_gpu_processes/0/gpu_time_ns"}])", false},
        {"gpu element with null name", R"([{"op":"replace","path":"/gpu/top_gpu_processes/1/name","value":null}])", false},
        {"process entry without a name fails the sample",
         R"([{"op":"remove","path":"/processes/top_cpu_processes/2/name"}])", false},
        {"process network entry without bytes_out",
         R"([{"op":"remove","path":"/processes/top_net_processes/0/bytes_out"}])", false},
        {"process list null reads as absent", R"([{"op":"replace","path":"/processes/top_mem_processes","value":null}])",
         true, [](const SystemMetrics& s) { EXPECT_FALSE(s.processes->topMemory); }},
        {"processes as a list", R"([{"op":"replace","path":"/processes","value":[]}])", false},
        {"uptime_hours as text", R"([{"op":"replace","path":"/system/uptime_hours","value":"76"}])", false},
        {"system as an array", R"([{"op":"replace","path":"/system","value":[]}])", false},
        {"on_ac as text", R"([{"op":"replace","path":"/power/on_ac","value":"true"}])", false},
    };
    // patch returns a changed copy and leaves base as it is, so no case builds on the one before.
    const Json base = Json::parse(fullSampleLine());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // dump writes a whole real with its fraction, so the codec sees 87.0 here and not 87,
        // which is what that case is about.
        const std::string line = base.patch(Json::parse(c.patch)).dump();
        if (!c.decodes) {
            EXPECT_THROW(decode<SystemMetrics>(line), DecodeError);
            continue;
        }
        SystemMetrics s;
        // A throw here ends the whole test and the later cases do not run. Going on would only
        // check the default-built sample.
        ASSERT_NO_THROW(s = decode<SystemMetrics>(line));
        if (c.check) c.check(s);
        // Whatever decoding accepts must also encode to a line that reads back as the same sample,
        // with or without a check of its own.
        EXPECT_EQ(decode<SystemMetrics>(encode(s)), s);
    }
}

TEST(SampleCodec, LinesOfOtherKindsAreNotSamples) {
    // The alert and the watched-process line both carry a timestamp and a hostname, and are
    // refused for want of process_collection_status. The last text has all three required keys and
    // fails only because its closing brace is gone.
    const char* lines[] = {
        // alert line
        R"({"timestamp":"2026-12-14T13:58:02Z","eventType":"alert","alertType":"cpu","hostname":"ws-0421","value":97.5})",
        // watched-process line
        R"({"event_type":"watched_process","timestamp":"2026-12-14T12:58:02.417Z","hostname":"ws-0421",)"
        R"("watched":{"process_pattern":"firefox","process_count":3,"cpu_percent":12.5,"memory_mb":812.3,)"
        R"("network_bytes_in":0,"network_bytes_out":0,"disk_read_bytes_per_sec":0.0,"disk_write_bytes_per_sec":0.0}})",
        R"([])",
        R"("ok")",
        R"({"timestamp":"t","hostname":"h","process_collection_status":"ok")",  // cut short
    };
    for (const char* line : lines) EXPECT_THROW(decode<SystemMetrics>(line), DecodeError) << line;
}

// The daemon's process lists come as a text of their own: they read as the
// sample's "processes" record does, and fail where the tree codec fails.
TEST(ProcessListCodec, AWholeTextReadsAsTheSamplesRecordAndAsTheTreeCodec) {
    const Json processes = Json::parse(fullSampleLine())["processes"];
    const auto fromSample = decode<SystemMetrics>(fullSampleLine()).processes;
    // Makes sure the fixture fills these lists. If they were absent on both sides, the comparison
    // below would still pass but show much less.
    ASSERT_TRUE(fromSample && fromSample->topDisk && fromSample->topNetwork);
    EXPECT_EQ(lines::decodeProcessMetrics(processes.dump()), fromSample);

    using namespace std::string_literals;
    // No expected results are listed, because the tree codec supplies them. A process_count given
    // twice has to be settled the same way by both, and 9223372036854775808 is one above the
    // largest signed 64-bit value. The s suffix keeps the zero byte after the closing brace, which
    // a plain literal would lose when turned into a string.
    const std::string texts[] = {
        R"({})",
        R"({"top_cpu_processes":null,"process_count":7.0})",
        R"({"future":[1,{"x":null}],"top_mem_processes":[{"pid":1,"name":"a","memory_mb":2.5,"x":{}}]})",
        R"({"process_count":1,"process_count":2})",
        R"({"top_cpu_processes":[{"pid":1,"name":"ok"},{"pid":2}]})",
        R"({"top_net_processes":[{"pid":1,"name":"a","bytes_in":3}]})",
        R"({"process_count":1.5})",
        R"({"process_count":9223372036854775808})",
        R"({"future":tru})",
        R"({} {})",
        R"([])",
        "{\"process_count\":1}\0"s,
        "",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        // Stays empty when the tree codec throws DecodeError, so a refusal there is matched by an
        // empty result from the line codec. An exception of another type is not caught and fails
        // the test.
        std::optional<tavro::core::ProcessMetrics> tree;
        try {
            tree = tavro::json::decode<tavro::core::ProcessMetrics>(text);
        } catch (const DecodeError&) {
        }
        EXPECT_EQ(lines::decodeProcessMetrics(text), tree);
    }
}

// A non-finite real anywhere makes the whole sample fail to encode.
TEST(SampleCodec, NonFiniteRealsFailEncoding) {
    // The setters reach required and optional reals, and one inside a list entry. They dereference
    // the sub-records without checking, so they rely on the fixture sample having all of them
    // filled.
    const std::function<void(SystemMetrics&, double)> setters[] = {
        [](SystemMetrics& s, double v) { s.cpu->loadPercent = v; },
        [](SystemMetrics& s, double v) { s.cpu->loadAverage15m = v; },
        [](SystemMetrics& s, double v) { s.cpu->userPercent = v; },
        [](SystemMetrics& s, double v) { s.memory->swapFreeMB = v; },
        [](SystemMetrics& s, double v) { s.disk->transfersPerSec = v; },
        [](SystemMetrics& s, double v) { s.system->uptimeHours = v; },
        [](SystemMetrics& s, double v) { (*s.processes->topMemory)[0].memoryMB = v; },
    };
    const SystemMetrics good = decode<SystemMetrics>(fullSampleLine());
    for (size_t i = 0; i < std::size(setters); ++i) {
        for (double bad : {kNaN, kInf, -kInf}) {
            // A fresh copy for each value leaves the field just set as the only non-finite one, so
            // the throw can be put down to that setter.
            SystemMetrics s = good;
            setters[i](s, bad);
            EXPECT_THROW(encode(s), EncodeError) << "setter " << i << " value " << bad;
        }
    }
}

TEST(SampleCodec, LoadPercentStaysFiniteForAnyProcessorCount) {
    struct Case { double load; std::int64_t cpus; double expected; };
    // The figure is load divided by processor count, as a percentage with one decimal: 3.456 / 8
    // gives 43.2, and 17.25 / 4 gives 431.25, which becomes 431.3. It is not capped at 100. A
    // count of zero or less, a non-finite load or a result that overflows gives 0, as with 1e308
    // times 100.
    const Case cases[] = {
        {3.456, 8, 43.2},
        {17.25, 4, 431.3},
        {0.0, 8, 0.0},
        {2.0, 0, 0.0},        // processor count query failed
        {2.0, -1, 0.0},
        {kNaN, 8, 0.0},
        {kInf, 8, 0.0},
        {1e308, 1, 0.0},      // would overflow to infinity
    };
    for (const auto& c : cases) {
        const double p = CPUMetrics::loadPercentFor(c.load, c.cpus);
        EXPECT_DOUBLE_EQ(p, c.expected) << c.load << " / " << c.cpus;
        SystemMetrics s;
        s.cpu.emplace();
        s.cpu->cpuCount = c.cpus;
        s.cpu->loadPercent = p;
        // This is why the fallback is 0: a single non-finite percentage would make encode throw
        // and lose the whole sample.
        EXPECT_NO_THROW(encode(s));
    }
}

TEST(ProcessCollectionStatusText, OnlyTheFourExactTexts) {
    const std::pair<const char*, ProcessCollectionStatus> known[] = {
        {"ok", ProcessCollectionStatus::ok},
        {"helper_unavailable", ProcessCollectionStatus::helperUnavailable},
        {"helper_requires_approval", ProcessCollectionStatus::helperRequiresApproval},
        {"helper_version_mismatch", ProcessCollectionStatus::helperVersionMismatch},
    };
    // Each pair is checked in both directions, so a text that is written can also be read back as
    // the same status.
    for (const auto& [text, status] : known) {
        EXPECT_EQ(rawValue(status), text);
        EXPECT_EQ(processCollectionStatusFromRawValue(text), status);
    }
    // Matching neither trims nor folds case, and the enumerator's own spelling, helperUnavailable,
    // is no valid text either.
    for (const char* text : {"", "OK", "Ok", " ok", "ok ", "helper_unavailable\n", "helperUnavailable", "unknown"})
        EXPECT_FALSE(processCollectionStatusFromRawValue(text)) << '"' << text << '"';
}

TEST(DeviceRecords, EmptyAndListRecordsRoundTrip) {
    SystemMetrics s;
    s.timestamp = "t";
    s.hostname = "h";
    s.gpu = GPUMetrics{};
    s.power = PowerMetrics{};
    s.system = SystemInfo{};
    // The keys come out as power, gpu, system although gpu was set first: the order belongs to the
    // record's form and not to the order of assignment.
    EXPECT_EQ(encode(s), R"({"timestamp":"t","hostname":"h","power":{},"gpu":{},"system":{},"process_collection_status":"ok"})");
    EXPECT_EQ(decode<SystemMetrics>(encode(s)), s);

    // The second name holds a quote, which must be escaped on writing and restored on reading. Its
    // GPU time of 0 is a real figure and has to be written, not dropped as absent.
    s.gpu->topGPU = std::vector<GPUProcessInfo>{{1, "a", 5}, {2, "b\"c", 0}};
    const std::string text = encode(s);
    // Json keeps keys in the order it read them, so this still checks the written order, with pid
    // ahead of gpu_time_ns.
    EXPECT_EQ(Json::parse(text)["gpu"].dump(),
              R"({"top_gpu_processes":[{"pid":1,"name":"a","gpu_time_ns":5},{"pid":2,"name":"b\"c","gpu_time_ns":0}]})");
    EXPECT_EQ(decode<SystemMetrics>(text), s);
}

// Watched-process lines written by this system round-trip byte for byte, the
// names of figures left out included (written only when there are any).
TEST(WatchedEventCodec, FixtureLinesRoundTripExactly) {
    int leavingOut = 0;
    for (const auto& line : fixtureLines("watched.jsonl")) {
        auto e = decode<WatchedProcessEvent>(line);
        EXPECT_EQ(e.eventType, "watched_process");
        // The process ids are not part of the line, so a decoded event has none. The equality
        // check on the re-read event depends on that.
        EXPECT_TRUE(e.watched.pids.empty());
        EXPECT_EQ(encode(e), line);
        EXPECT_EQ(decode<WatchedProcessEvent>(lines::encode(e)), e);
        // The key must be present exactly when the list has entries; an empty list is left out,
        // not written as [].
        EXPECT_EQ(e.watched.toJson().contains("unmeasured"), !e.watched.unmeasured.empty());
        leavingOut += e.watched.unmeasured.empty() ? 0 : 1;
    }
    // Guards the fixture itself: with no line naming left-out figures, the checks above would
    // never see that key.
    EXPECT_EQ(leavingOut, 1);
}

// The two pids set here must not show up in the expected text. Figures never set are still
// written, integers as 0 and reals as 0.0, because a reader requires them.
TEST(WatchedEventCodec, WritesEveryKeyAndNeverThePids) {
    WatchedProcessEvent e;
    e.timestamp = "2026-12-14T12:58:02.431Z";
    e.hostname = "ws-0421";
    e.watched.pattern = "code";
    e.watched.processCount = 2;
    e.watched.pids = {12, 34};
    EXPECT_EQ(encode(e),
              R"({"event_type":"watched_process","timestamp":"2026-12-14T12:58:02.431Z","hostname":"ws-0421",)"
              R"("watched":{"process_pattern":"code","process_count":2,"cpu_percent":0.0,"memory_mb":0.0,)"
              R"("network_bytes_in":0,"network_bytes_out":0,"disk_read_bytes_per_sec":0.0,"disk_write_bytes_per_sec":0.0}})");
    // The same event was encoded just before, so this one value is the sole cause of the throw.
    e.watched.memoryMB = kNaN;
    EXPECT_THROW(encode(e), EncodeError);
}

TEST(WatchedEventCodec, DecodingRulesOverPatchedLines) {
    struct Case {
        const char* what;
        const char* patch;
        bool decodes;
        // Compared only in accepted cases, so just the row that changes the type has to name
        // another one.
        const char* eventType = "watched_process";
    };
    // Unlike a sample's status, event_type is free text here: it has to be present, but "pinned"
    // decodes as well as the usual value.
    const Case cases[] = {
        {"another event_type text is kept", R"([{"op":"replace","path":"/event_type","value":"pinned"}])", true,
         "pinned"},
        {"unknown keys are ignored", R"([{"op":"add","path":"/v","value":2},{"op":"add","path":"/watched/pids","value":[1]}])",
         true},
        {"missing watched", R"([{"op":"remove","path":"/watched"}])", false},
        {"missing event_type", R"([{"op":"remove","path":"/event_type"}])", false},
        {"null timestamp", R"([{"op":"replace","path":"/timestamp","value":null}])", false},
        {"missing hostname", R"([{"op":"remove","path":"/hostname"}])", false},
        {"watched without network_bytes_in", R"([{"op":"remove","path":"/watched/network_bytes_in"}])", false},
        {"watched process_count 2.5", R"([{"op":"replace","path":"/watched/process_count","value":2.5}])", false},
        {"watched as text", R"([{"op":"replace","path":"/watched","value":"firefox"}])", false},
        {"figures left out named", R"([{"op":"add","path":"/watched/unmeasured","value":["network_bytes_in"]}])", true},
        {"figures left out as text", R"([{"op":"add","path":"/watched/unmeasured","value":"network_bytes_in"}])", false},
    };
    const Json base = Json::parse(fixtureLines("watched.jsonl").at(0));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string line = base.patch(Json::parse(c.patch)).dump();
        if (!c.decodes) {
            EXPECT_THROW(decode<WatchedProcessEvent>(line), DecodeError);
            continue;
        }
        WatchedProcessEvent e;
        ASSERT_NO_THROW(e = decode<WatchedProcessEvent>(line));
        EXPECT_EQ(e.eventType, c.eventType);
        // This also covers the patch that adds "pids":[1] to the line: the key is ignored like an
        // unknown one.
        EXPECT_TRUE(e.watched.pids.empty());
    }
}

// The uploader tries a watched-process line first and a sample second: each
// kind decodes only as itself.
TEST(WatchedEventCodec, SampleAndWatchedLinesDecodeOnlyAsTheirOwnKind) {
    for (const auto& line : fixtureLines("samples.jsonl")) {
        EXPECT_THROW(decode<WatchedProcessEvent>(line), DecodeError);
        EXPECT_NO_THROW(decode<SystemMetrics>(line));
        // Samples never hold this key, so it tells the two kinds of line apart.
        EXPECT_EQ(line.find("\"event_type\""), std::string::npos);
    }
    for (const auto& line : fixtureLines("watched.jsonl")) {
        EXPECT_THROW(decode<SystemMetrics>(line), DecodeError);
        Json without = Json::parse(line);
        // What is left has an event_type, a timestamp and a hostname. That is too little for an
        // event, which needs its watched record, and for a sample, which needs its status.
        without.erase("watched");
        EXPECT_THROW(decode<WatchedProcessEvent>(without.dump()), DecodeError);
        EXPECT_THROW(decode<SystemMetrics>(without.dump()), DecodeError);
    }
}
