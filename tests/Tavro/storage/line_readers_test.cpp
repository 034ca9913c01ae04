// Every reader of the lines over a table of lines, good and bad, and over lines
// changed at random: which readers take each line, and the bytes each writes
// back, held to the fixtures in fixtures/ (line_readers.jsonl, digests in
// line_readers_mutated.jsonl, awkward_record.jsonl). The earlier codec, which
// this one replaced byte for byte, wrote them; a deliberate change of what a
// reader takes or writes changes them with it.
#include "Tavro/model/line_codec.h"
#include "Tavro/storage/alert_event.h"
#include "Tavro/storage/queued_line.h"
#include "Tavro/storage/hec/splunk_hec_client.h"
#include "platform/fs_util.h"
#include "platform/json_reader.h"
#include "platform/json_writer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <sstream>

using namespace tavro;
using model::SystemMetrics;
using model::WatchedProcessEvent;
using storage::AlertEvent;

namespace {

// A file that cannot be read is reported here without ending the test, and the empty list that
// comes back then makes a caller's at(0) throw.
std::vector<std::string> fixtureLines(const std::string& path) {
    auto text = platform::readFile(path);
    EXPECT_TRUE(text) << path;
    std::vector<std::string> lines;
    std::istringstream in(text.value_or(""));
    // Blank lines are dropped, so a newline at the end of a fixture adds no record and the
    // remaining lines can be paired by position.
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

const std::string kModelFixtures = std::string(TAVRO_TEST_SOURCE_DIR) + "/../model/fixtures/";

std::string realSample() {
    return fixtureLines(std::string(TAVRO_TEST_SOURCE_DIR) + "/../../../bench/fixtures/real-sample.jsonl").at(0);
}

// Appends into an empty string, so the result is the upload form alone; encode() gives the stored
// form that the other checks compare.
std::string upload(const SystemMetrics& s) {
    std::string out;
    model::lines::append(out, s, model::lines::Form::upload);
    return out;
}

const std::string kFixtures = std::string(TAVRO_TEST_SOURCE_DIR) + "/fixtures/";

// What every reader makes of one line: for each reader that takes it, the text
// it writes back (the stored line; the event and timestamp texts sent to the
// collector).
struct Readings {
    std::optional<std::string> sample;   // the sample readers (event lines skipped)
    std::optional<std::string> strict;   // strict sample decoding (the uploader's second try)
    std::optional<std::string> watched;  // the watched-process readers
    std::optional<std::string> alert;    // the alert readers
    std::optional<std::string> upload;   // the uploader: kind, event text, timestamp text

    // Strict and upload are left out because they read the same kinds of line a second time. A
    // plain sample is taken by sample, strict and upload, yet it must count as 1, and a line that
    // counted 2 would be claimed by two kinds of reader.
    int taking() const { return int(sample.has_value()) + int(watched.has_value()) + int(alert.has_value()); }
};

// Each reader gets the same untouched line, and whatever it decodes is encoded again at once.
// Comparing the text written back therefore checks the decoded values as well as the decision to
// take the line.
Readings read(const std::string& line) {
    Readings r;
    if (auto s = model::lines::decodeStoredSample(line)) r.sample = model::lines::encode(*s);
    if (auto s = model::lines::decodeSample(line)) r.strict = model::lines::encode(*s);
    if (auto w = model::lines::decodeWatchedEvent(line)) r.watched = model::lines::encode(*w);
    if (auto a = storage::decodeAlertEvent(line)) r.alert = storage::encodeAlertEvent(*a);
    const storage::QueuedRecord queued = storage::decodeQueuedLine(line);
    // Index 0 is the queued record that holds nothing, so upload stays empty for a refused line.
    if (queued.index() != 0) {
        // Indexed by the alternative the queued record holds, so the order here must follow the
        // order of its alternatives: 1 is watched, 2 is sample, 3 is alert. The kind goes first in
        // the text, which makes a line uploaded as the wrong kind differ from the fixture even if
        // its event text were the same.
        static const char* const kinds[] = {"", "watched", "sample", "alert"};
        storage::HECEvents events;
        storage::addUploadEvent(events, queued);
        EXPECT_EQ(events.size(), 1u);
        // The check above does not stop the function, so this guards events[0]. With any other
        // count upload stays empty, and a fixture that expects text fails too.
        if (events.size() == 1)
            r.upload = std::string(kinds[queued.index()]) + "\n" + std::string(events[0].json) + "\n" + std::string(events[0].timestamp);
    }
    return r;
}

// A fixture's member: the text, or null where the reader refused the line.
std::optional<std::string> member(const nlohmann::json& j, const char* key) {
    // Uses at() so that a fixture record lacking the key throws instead of passing for a refusal,
    // which must be written as an explicit null.
    const auto& v = j.at(key);
    return v.is_null() ? std::nullopt : std::optional<std::string>(v.get<std::string>());
}

// FNV-1a over a text: the mutated lines' fixture holds digests, not the texts.
std::optional<std::string> digest(const std::optional<std::string>& text) {
    // A refusal stays empty and is not hashed, so it still matches the fixture's null. An empty
    // text would differ from it, giving the starting value cbf29ce484222325.
    if (!text) return std::nullopt;
    std::uint64_t h = 14695981039346656037ull;
    // The bytes are taken as unsigned char because a negative char would widen with its high bits
    // set and change the digest of any text that is not ASCII. The multiplication wraps modulo
    // 2^64, as the hash requires.
    for (unsigned char c : *text) h = (h ^ c) * 1099511628211ull;
    // Sixteen hex digits, padded with zeros, and the closing NUL.
    char out[17];
    std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
    return std::string(out);
}

std::vector<nlohmann::json> fixtureRecords(const std::string& name) {
    std::vector<nlohmann::json> out;
    for (const auto& line : fixtureLines(kFixtures + name)) out.push_back(nlohmann::json::parse(line));
    return out;
}

// Only the readings are hashed when digests is set, as the fixture already holds digests. All five
// members are compared even after one differs, so a single run shows every reader that disagrees.
void expectReadings(const Readings& got, const nlohmann::json& want, bool digests) {
    auto form = [&](const std::optional<std::string>& text) { return digests ? digest(text) : text; };
    EXPECT_EQ(form(got.sample), member(want, "sample"));
    EXPECT_EQ(form(got.strict), member(want, "strict"));
    EXPECT_EQ(form(got.watched), member(want, "watched"));
    EXPECT_EQ(form(got.alert), member(want, "alert"));
    EXPECT_EQ(form(got.upload), member(want, "upload"));
}

// A watched-process line and an alert line as this system writes them.
const char* kWatchedLine =
    R"({"event_type":"watched_process","timestamp":"2026-12-14T12:58:02.417Z","hostname":"ws-0421",)"
    R"("watched":{"process_pattern":"fire\/fox \"beta\"","process_count":3,"cpu_percent":12.5,"memory_mb":812.3,)"
    R"("network_bytes_in":0,"network_bytes_out":7,"disk_read_bytes_per_sec":0.0,"disk_write_bytes_per_sec":1.5e-05}})";
const char* kAlertLine =
    R"({"timestamp":"2026-12-14T09:30:05Z","hostname":"desk-01","eventType":"alert","alert":{"type":"cpu_high",)"
    R"("message":"CPU usage exceeded threshold","value":"95.2%","threshold":"90%","topCPUProcesses":[)"
    R"({"pid":412,"name":"ffmpeg","cpuPercent":180.4,"memoryMB":96.5},{"pid":7,"name":"kworker\/0:1","memoryMB":0.0}]}})";

// The name in what is the key that joins a case to its fixture record, so it must be unique, and
// renaming a case means renaming it in the fixture.
struct Case {
    std::string what, line;
    int readersTaking;  // how many of the sample, watched and alert readers take it
};

// Lines of every kind, good and bad.
std::vector<Case> tableCases() {
    const std::string full = fixtureLines(kModelFixtures + "samples.jsonl").at(0);
    const std::string minimal = R"({"timestamp":"t","hostname":"h","process_collection_status":"ok"})";
    // The ordered form keeps the members in the order of the fixture line when it is dumped again.
    // The plain json type would sort them by key, and the patched lines would no longer look like
    // lines as they are written.
    const nlohmann::ordered_json base = nlohmann::ordered_json::parse(full);
    // For edits that leave valid JSON. A JSON Patch "replace" or "remove" throws when its path is
    // absent, so the first sample fixture has to keep every member named by the patches below.
    auto patched = [&](const char* patch) { return base.patch(nlohmann::ordered_json::parse(patch)).dump(); };
    // Splices raw text in, for lines the library could not hold or would tidy up, such as 01, NaN,
    // a repeated key or a bad escape. The text lands before the status, so a reader must get past
    // it to find a member it requires.
    auto minimalWith = [&](const std::string& member) {
        return R"({"timestamp":"t","hostname":"h",)" + member + R"(,"process_collection_status":"ok"})";
    };

    return {
        {"full fixture sample", full, 1},
        {"real sample of this machine", realSample(), 1},
        {"minimal sample", minimal, 1},
        {"watched-process line", kWatchedLine, 1},
        {"alert line", kAlertLine, 1},
        {"every sample fixture", fixtureLines(kModelFixtures + "samples.jsonl").back(), 1},
        {"watched fixture", fixtureLines(kModelFixtures + "watched.jsonl").at(0), 1},
        {"watched fixture naming figures left out", fixtureLines(kModelFixtures + "watched.jsonl").back(), 1},
        // absent and null
        {"cpu null", patched(R"([{"op":"replace","path":"/cpu","value":null}])"), 1},
        {"cpu empty", patched(R"([{"op":"replace","path":"/cpu","value":{}}])"), 0},
        {"required load_1m null", patched(R"([{"op":"replace","path":"/cpu/load_1m","value":null}])"), 0},
        {"optional null", patched(R"([{"op":"replace","path":"/memory/mem_free_mb","value":null}])"), 1},
        {"list null", patched(R"([{"op":"replace","path":"/processes/top_cpu_processes","value":null}])"), 1},
        {"list element null", patched(R"([{"op":"replace","path":"/processes/top_cpu_processes/0","value":null}])"), 0},
        {"hostname missing", patched(R"([{"op":"remove","path":"/hostname"}])"), 0},
        {"status missing", patched(R"([{"op":"remove","path":"/process_collection_status"}])"), 0},
        {"watched without network_bytes_in",
         std::string(kWatchedLine).replace(std::string(kWatchedLine).find(R"("network_bytes_in":0,)"), 21, ""), 0},
        {"alert without threshold", R"({"timestamp":"2026-12-14T09:30:05Z","hostname":"h","eventType":"alert","alert":{"type":"t","message":"m","value":"v"}})", 1},
        {"alert with null process list", R"({"timestamp":"2026-12-14T09:30:05Z","hostname":"h","eventType":"alert","alert":{"type":"t","message":"m","value":"v","topCPUProcesses":null}})", 1},
        {"alert with empty process list", R"({"timestamp":"2026-12-14T09:30:05Z","hostname":"h","eventType":"alert","alert":{"type":"t","message":"m","value":"v","topCPUProcesses":[]}})", 1},
        {"alert date with fraction", R"({"timestamp":"2026-12-14T09:30:05.1Z","hostname":"h","eventType":"alert","alert":{"type":"t","message":"m","value":"v"}})", 0},
        // wrong kinds
        {"cpu_count 8.5", patched(R"([{"op":"replace","path":"/cpu/cpu_count","value":8.5}])"), 0},
        {"cpu_count 8.0", patched(R"([{"op":"replace","path":"/cpu/cpu_count","value":8.0}])"), 1},
        {"cpu_count 8e0", minimalWith(R"("cpu":{"load_1m":1,"load_5m":2,"load_15m":3,"cpu_count":8e0,"load_percent":4})"), 1},
        {"cpu_count as text", patched(R"([{"op":"replace","path":"/cpu/cpu_count","value":"8"}])"), 0},
        {"thermal_throttle 1", patched(R"([{"op":"replace","path":"/cpu/thermal_throttle","value":1}])"), 0},
        {"optional of the wrong kind", patched(R"([{"op":"replace","path":"/disk/disk_total_gb","value":"510.7"}])"), 0},
        {"processes as array", patched(R"([{"op":"replace","path":"/processes","value":[]}])"), 0},
        {"status OK", patched(R"([{"op":"replace","path":"/process_collection_status","value":"OK"}])"), 0},
        {"status as number", patched(R"([{"op":"replace","path":"/process_collection_status","value":1}])"), 0},
        {"a process named event_type", patched(R"([{"op":"replace","path":"/processes/top_cpu_processes/0/name","value":"\"event_type\""}])"), 1},
        {"a sample carrying event_type", patched(R"([{"op":"add","path":"/event_type","value":null}])"), 0},
        {"a sample carrying eventType", patched(R"([{"op":"add","path":"/eventType","value":1}])"), 0},
        // huge and odd numbers
        {"int64 max", minimalWith(R"("memory":{"pageins":9223372036854775807})"), 1},
        {"int64 max + 1", minimalWith(R"("memory":{"pageins":9223372036854775808})"), 0},
        {"uint64 max", minimalWith(R"("memory":{"pageins":18446744073709551615})"), 0},
        {"beyond uint64 as a real", minimalWith(R"("memory":{"mem_total_mb":18446744073709551616})"), 1},
        {"thirty digits as a real", minimalWith(R"("memory":{"mem_total_mb":123456789012345678901234567890})"), 1},
        {"int64 min", minimalWith(R"("memory":{"pageins":-9223372036854775808})"), 1},
        {"below int64 min reads as int64 min", minimalWith(R"("memory":{"pageins":-9223372036854775809})"), 1},
        {"integer 1e20", minimalWith(R"("memory":{"pageins":1e20})"), 0},
        {"real overflow", minimalWith(R"("memory":{"mem_total_mb":1e400})"), 0},
        {"real overflow under an unknown key", minimalWith(R"("x":-1e400)"), 0},
        {"real underflow", minimalWith(R"("memory":{"mem_total_mb":1e-400})"), 1},
        {"negative underflow", minimalWith(R"("memory":{"mem_total_mb":-1e-400})"), 1},
        {"subnormal", minimalWith(R"("memory":{"mem_total_mb":4.9e-324})"), 1},
        {"largest double", minimalWith(R"("memory":{"mem_total_mb":1.7976931348623157e308})"), 1},
        {"minus zero integer", minimalWith(R"("memory":{"mem_total_mb":-0,"pageins":-0})"), 1},
        {"minus zero real", minimalWith(R"("memory":{"mem_total_mb":-0.0})"), 1},
        {"exponent forms", minimalWith(R"("memory":{"mem_total_mb":1E5,"mem_free_mb":2e+3,"swap_used_mb":25e-1})"), 1},
        {"leading zero", minimalWith(R"("memory":{"mem_total_mb":01})"), 0},
        {"bare minus", minimalWith(R"("memory":{"mem_total_mb":-})"), 0},
        {"trailing dot", minimalWith(R"("memory":{"mem_total_mb":1.})"), 0},
        {"plus sign", minimalWith(R"("memory":{"mem_total_mb":+1})"), 0},
        {"NaN", minimalWith(R"("memory":{"mem_total_mb":NaN})"), 0},
        {"Infinity", minimalWith(R"("memory":{"mem_total_mb":Infinity})"), 0},
        // text: escapes, "/", quotes, control characters, non-UTF-8
        {"escaped name", minimalWith(R"("network":{"interface":"\u0065th\/0 \"q\" \\ \b\f\n\r\t\u0001\u001f\u007f"})"), 1},
        {"surrogate pair", minimalWith(R"("network":{"interface":"\ud83d\ude00"})"), 1},
        {"lone high surrogate", minimalWith(R"("network":{"interface":"\ud800"})"), 0},
        {"lone low surrogate", minimalWith(R"("network":{"interface":"\udc00x"})"), 0},
        {"bad escape", minimalWith(R"("network":{"interface":"\x41"})"), 0},
        {"short unicode escape", minimalWith(R"("network":{"interface":"\u12"})"), 0},
        {"NUL escaped", minimalWith(R"("network":{"interface":"a\u0000b"})"), 1},
        {"raw control character", minimalWith("\"network\":{\"interface\":\"a\x01b\"}"), 0},
        {"raw tab in a string", minimalWith("\"network\":{\"interface\":\"a\tb\"}"), 0},
        {"DEL as it is", minimalWith("\"network\":{\"interface\":\"a\x7f\"}"), 1},
        {"UTF-8 names", minimalWith("\"network\":{\"interface\":\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"}"), 1},
        {"invalid UTF-8 byte", minimalWith("\"network\":{\"interface\":\"\xc3\x28\"}"), 0},
        {"overlong UTF-8", minimalWith("\"network\":{\"interface\":\"\xc0\xaf\"}"), 0},
        {"UTF-8 surrogate", minimalWith("\"network\":{\"interface\":\"\xed\xa0\x80\"}"), 0},
        {"invalid UTF-8 under an unknown key", minimalWith("\"x\":\"\xff\""), 0},
        {"invalid UTF-8 outside strings", minimal + "\xff", 0},
        {"escaped key", R"({"\u0074imestamp":"t","hostname":"h","process_collection_status":"ok"})", 1},
        {"key with a bad escape", R"({"timestamp":"t","hostname":"h","process_collection_status":"ok","\q":1})", 0},
        {"keys match case", R"({"Timestamp":"t","hostname":"h","process_collection_status":"ok"})", 0},
        // structure
        {"duplicate key: the last counts", R"({"timestamp":1,"hostname":"h","timestamp":"t","process_collection_status":"ok"})", 1},
        {"duplicate key: a bad last one", R"({"timestamp":"t","hostname":"h","timestamp":null,"process_collection_status":"ok"})", 0},
        {"duplicate sub-record", minimalWith(R"("cpu":{},"cpu":null)"), 1},
        {"unknown keys with every kind", minimalWith(R"("x":{"a":[1,2.5,"s",true,false,null,{"b":[]}]},"y":[[[]]])"), 1},
        {"bad literal under an unknown key", minimalWith(R"("x":tru)"), 0},
        {"bad literal null", minimalWith(R"("cpu":nul)"), 0},
        {"literal run on", minimalWith(R"("x":truex)"), 0},
        {"byte-order mark", "\xEF\xBB\xBF" + minimal, 1},
        {"white space around", " \t" + minimal + " \r", 1},
        {"trailing garbage", minimal + " x", 0},
        {"two objects", minimal + minimal, 0},
        {"cut short", minimal.substr(0, minimal.size() - 1), 0},
        {"missing comma", R"({"timestamp":"t" "hostname":"h","process_collection_status":"ok"})", 0},
        {"trailing comma", R"({"timestamp":"t","hostname":"h","process_collection_status":"ok",})", 0},
        {"trailing comma in array", minimalWith(R"("x":[1,])"), 0},
        {"unclosed array", minimalWith(R"("x":[1)"), 0},
        {"array root", "[]", 0},
        {"string root", R"("ok")", 0},
        {"empty", "", 0},
        {"blank", "   ", 0},
        // the line's object and 63 arrays: 64 levels are read, 65 refused by both
        {"nesting at the limit under an unknown key", minimalWith("\"x\":" + std::string(63, '[') + std::string(63, ']')), 1},
        {"nesting past the limit under an unknown key", minimalWith("\"x\":" + std::string(64, '[') + std::string(64, ']')), 0},
        {"nesting past the limit in a known record", minimalWith("\"cpu\":{\"x\":" + std::string(63, '[') + std::string(63, ']') + "}"), 0},
        {"deep nesting", minimalWith("\"x\":" + std::string(100000, '[') + std::string(100000, ']')), 0},
    };
}

// The table's lines changed byte by byte at random (dropped, doubled or
// replaced with a byte that matters to JSON): 300 of each base line.
std::vector<std::string> mutatedLines() {
    // The fixture is matched by position, so the order of these lines, their text and the number
    // made from each are all part of it. A change to the first sample or to either constant line
    // calls for new digests.
    const std::vector<std::string> bases = {fixtureLines(kModelFixtures + "samples.jsonl").at(0), kWatchedLine,
                                            kAlertLine};
    // Both the length and the order matter, since a byte is chosen by a draw modulo size(). Adding
    // one character changes nearly every mutated line.
    const std::string interesting = "\"\\{}[],:0-9.eE+ntf \x01\x7f\x80\xc3\xff/u";
    // The standard fixes the sequence of mt19937 for a given seed, and the draws below use plain
    // remainders instead of distributions, whose results differ between standard libraries. The
    // same lines come out on every platform.
    std::mt19937 rng(20261214);
    std::vector<std::string> out;
    for (const auto& base : bases) {
        for (int i = 0; i < 300; ++i) {
            std::string line = base;
            // One to three edits, so many lines stay close enough to valid JSON to get deep into a
            // reader.
            const int edits = 1 + static_cast<int>(rng() % 3);
            // The check for an empty line keeps the remainder below from dividing by zero after an
            // erase.
            for (int e = 0; e < edits && !line.empty(); ++e) {
                // Drawn in a statement of its own, before the kind of edit and the new byte. The
                // order of the draws decides the lines, so it must not change.
                const size_t at = rng() % line.size();
                switch (rng() % 4) {
                case 0: line.erase(at, 1); break;
                case 1: line.insert(at, 1, line[at]); break;
                case 2: line[at] = interesting[rng() % interesting.size()]; break;
                // Puts a new byte in before the chosen position and keeps the old one, whereas the
                // case above overwrites it.
                default: line.insert(at, 1, interesting[rng() % interesting.size()]); break;
                }
            }
            out.push_back(std::move(line));
        }
    }
    return out;
}

// A record with awkward values: escapes, controls, extreme and tiny reals.
SystemMetrics awkwardRecord() {
    SystemMetrics s;
    s.timestamp = "2026-12-14T13:58:02.417+01:00";
    // Holds a slash, quotes, a backslash, two control characters, DEL and a two-byte UTF-8 letter,
    // which between them cover the text a writer must escape and the text it may pass through.
    s.hostname = "host/with \"quotes\" \\ and \x01\x1f\x7f controls \xc3\xa9";
    // Filled by position, so the values depend on the order of the struct's members. They include
    // the largest int64, minus zero, the smallest subnormal and the largest finite double.
    s.cpu = model::CPUMetrics{0.1, 1e21, 1e-7, std::numeric_limits<std::int64_t>::max(), -0.0,
                              5e-324, 1.7976931348623157e308, 123456789012345680000.0, true, "n\"/", -1};
    // The sub-record has to exist before its members are set through the arrow; the members not
    // set below keep their defaults.
    s.memory = model::MemoryMetrics{};
    s.memory->totalMB = 1e15;
    s.memory->freeMB = 1e16;
    s.memory->activeMB = 0.0001;
    s.memory->inactiveMB = 0.00001;
    // The one int64 whose negation overflows, so a writer that printed a minus sign and then the
    // negated value would fail on it.
    s.memory->pageIns = std::numeric_limits<std::int64_t>::min();
    s.network = model::NetworkMetrics{};
    // The first interface is left at its defaults and the second is filled in, with a newline in
    // its name. That newline has to be escaped, since a raw one would split a record that must
    // stay on one line.
    s.network->tunnelInterfaces = std::vector<model::TunnelInterfaceMetrics>{{}, {"tun\n0", 1, 2, 3, 4}};
    s.processes = core::ProcessMetrics{};
    s.processes->topCPU = std::vector<core::ProcessMetricInfo>{{1, 0, "a\tb", 99.95, std::nullopt, "root"}};
    // A list that is set but holds nothing, so the fixture also fixes how an empty list is
    // written.
    s.processes->topDisk = std::vector<core::ProcessDiskInfo>{};
    s.processCollectionStatus = model::ProcessCollectionStatus::helperVersionMismatch;
    return s;
}

}  // namespace

// Lines of every kind, good and bad: which readers take each, and what each writes back.
TEST(LineReaders, TableOfGoodAndBadLines) {
    std::map<std::string, nlohmann::json> want;
    // Keyed by name, so the fixture's order is free. A name that appears twice overwrites the
    // earlier record and shows up as a difference in the sizes below.
    for (auto& r : fixtureRecords("line_readers.jsonl")) want[r.at("case").get<std::string>()] = r;
    const auto cases = tableCases();
    EXPECT_EQ(cases.size(), want.size());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Stops before want[c.what] is used, because operator[] would add a null record for an
        // unknown name and the failure would then point at the wrong thing.
        ASSERT_TRUE(want.count(c.what));
        const Readings got = read(c.line);
        // The count stands beside the line in the table, so it checks the decision apart from the
        // fixture: regenerating the fixture from a wrong reader would still fail here.
        EXPECT_EQ(got.taking(), c.readersTaking);
        expectReadings(got, want[c.what], false);
    }
}

// Lines changed at random: every decision and every output as the fixture's digests say.
TEST(LineReaders, MutatedLines) {
    const auto lines = mutatedLines();
    const auto want = fixtureRecords("line_readers_mutated.jsonl");
    // Fatal, as the loop indexes both lists with the same i and would run past the end of a
    // shorter fixture.
    ASSERT_EQ(lines.size(), want.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE("line " + std::to_string(i) + ": " + lines[i]);
        expectReadings(read(lines[i]), want[i], true);
        if (::testing::Test::HasFailure()) return;  // one broken line is enough to read
    }
}

// Records with awkward values are written to the fixture's bytes, and records
// that cannot be written fail whole: non-finite reals, text that is not UTF-8.
TEST(LineReaders, WritingAwkwardRecords) {
    const SystemMetrics s = awkwardRecord();
    const auto want = fixtureRecords("awkward_record.jsonl").at(0);
    EXPECT_EQ(model::lines::encode(s), want.at("stored").get<std::string>());
    EXPECT_EQ(upload(s), want.at("upload").get<std::string>());

    // NaN and both infinities have no form in JSON, so the writer must throw for each. The copy is
    // made afresh for every value, which leaves swapUsedMB as the only fault in the record.
    for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
        SystemMetrics b = s;
        b.memory->swapUsedMB = bad;
        // Text that was in the buffer beforehand shows that a failed append takes back its own
        // bytes and leaves the caller's alone.
        std::string out = "kept";
        EXPECT_THROW(model::lines::append(out, b), json::EncodeError);
        EXPECT_EQ(out, "kept");  // nothing of the failed record stays
    }
    // In order: a lead byte without its continuation, a byte that never occurs in UTF-8, a
    // three-byte sequence cut short, the surrogate U+D800, and U+110000, one past the last code
    // point. The last two have well-formed bit patterns, so checking the continuation bytes alone
    // would let them through.
    for (const char* text : {"\xc3\x28", "\xff", "a\xe2\x82", "\xed\xa0\x80", "\xf4\x90\x80\x80"}) {
        SystemMetrics b = s;
        b.hostname = text;
        EXPECT_THROW(model::lines::encode(b), json::EncodeError) << text;
    }
}

// Numbers as collectors make them (up to three decimals) are written with the
// same digits as the JSON library writes. For doubles with more digits the
// library's Grisu2 writes, in about one case of a thousand, a digit more than
// needed or another last digit; ours is the shortest text that reads back
// (std::to_chars), so it reads back to the same double and is never longer.
TEST(LineCodec, NumbersReadBackAndKeepTheirDigits) {
    std::mt19937_64 rng(7);
    auto libraryText = [](double v) { return nlohmann::json(v).dump(); };
    auto newText = [](double v) {
        std::string out;
        json::appendDouble(out, v);
        return out;
    };
    // The standard does not fix the values this gives for a seed, so other platforms may test
    // other numbers. That does no harm, because the checks hold for any value and not for a stored
    // list.
    std::uniform_real_distribution<double> any(-1e9, 1e9);
    for (int i = 0; i < 200000; ++i) {
        const double scale = std::pow(10.0, static_cast<double>(rng() % 4));
        // With a scale of 100, 12.34567 becomes 1234.567, then 1235, then 12.35. The rounded whole
        // number stays below 2^53, so it is exact and the division gives the double nearest to
        // that decimal.
        const double v = std::round(any(rng) * scale) / scale;  // up to three decimals
        ASSERT_EQ(newText(v), libraryText(v)) << v;
    }
    for (int i = 0; i < 400000; ++i) {
        double v;
        // Odd rounds take raw bits, which reach every exponent, subnormals included. Even rounds
        // take thirds, which usually need all their digits at ordinary sizes.
        if (i % 2) {
            std::uint64_t bits = rng();
            std::memcpy(&v, &bits, sizeof v);
        } else {
            v = any(rng) / 3.0;
        }
        // Raw bits can also form NaN or an infinity, which the library writes as null, so there
        // would be no number to read back.
        if (!std::isfinite(v)) continue;
        const std::string n = newText(v), o = libraryText(v);
        double back = 0;
        std::from_chars(n.data(), n.data() + n.size(), back);
        // Compares the bits, because == would accept 0.0 for -0.0.
        ASSERT_EQ(std::memcmp(&back, &v, sizeof v), 0) << n;
        ASSERT_LE(n.size(), o.size()) << n << " " << o;
    }
}

// Reals read exactly as the JSON library reads them, whichever way the
// reader takes (digits times an exact power of ten, or the full conversion):
// the shortest text of any double, fixed decimals, and digit strings long or
// short with exponents around the exact range's edges.
TEST(LineCodec, RealsReadToTheLibrarysDouble) {
    std::mt19937_64 rng(3);
    // The expected value comes from parsing the same text, so rounding while the text is made
    // cannot matter. A failed ASSERT leaves only this lambda, and the loops go on to the next
    // text.
    auto check = [](const std::string& text) {
        const double expected = nlohmann::json::parse(text).get<double>();
        const auto num = json::reader::parseNumber(text);
        ASSERT_TRUE(num.has_value()) << text;
        ASSERT_EQ(num->kind, json::reader::Number::Kind::real) << text;
        ASSERT_EQ(std::memcmp(&num->d, &expected, sizeof expected), 0) << text;
    };
    char buf[64];
    for (int i = 0; i < 100000; ++i) {
        double v;
        std::uint64_t bits = rng();
        std::memcpy(&v, &bits, sizeof v);
        if (!std::isfinite(v)) continue;
        // to_chars writes no closing NUL, so the string is built from the buffer and the returned
        // end.
        std::string text(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
        // Whole values come out without a dot, as in "1234", and would be read as integers. Adding
        // ".0" keeps the text a real, which check() insists on.
        if (text.find_first_of(".e") == std::string::npos) text += ".0";
        check(text);
        // A whole number below 100000000 over a power of ten up to 10^11, with one to nine
        // decimals: 12345678 over 1000 with two decimals gives "12345.68". At least one decimal
        // means there is always a dot. The order in which the arguments draw from rng is left to
        // the compiler, so the texts may differ between builds.
        check(std::string(buf, std::to_chars(buf, buf + sizeof buf, static_cast<double>(rng() % 100000000) /
                                                           std::pow(10.0, static_cast<double>(rng() % 12)),
                                             std::chars_format::fixed, static_cast<int>(rng() % 9) + 1)
                                   .ptr));
        std::string digits = rng() % 2 ? "-" : "";
        // Up to forty digits in all, well beyond what 64 bits can hold, so both short and very
        // long digit strings occur.
        const int whole = 1 + static_cast<int>(rng() % 20), fraction = 1 + static_cast<int>(rng() % 20);
        // JSON forbids a leading zero before further digits, so the first digit is 1 to 9 unless
        // it stands alone.
        for (int k = 0; k < whole; ++k) digits += static_cast<char>('0' + (k == 0 && whole > 1 ? 1 + rng() % 9 : rng() % 10));
        digits += '.';
        for (int k = 0; k < fraction; ++k) digits += static_cast<char>('0' + rng() % 10);
        // Exponents from -30 to 29 reach both sides of 10^22, the largest power of ten that a
        // double holds exactly.
        if (rng() % 2) digits += "e" + std::to_string(static_cast<int>(rng() % 60) - 30);
        check(digits);
    }
    // 9007199254740993 is 2^53 + 1, halfway between two doubles, and must round to the even one,
    // 9007199254740992. 1e22 is exact and 1e23 is not, 1e-400 underflows to zero, and the last
    // text is the largest double written with a whole-number mantissa.
    for (const char* text : {"0.0", "-0.0", "9007199254740993.0", "9007199254740992.0", "1e22", "1e23", "1.5e-22",
                             "123456789012345678.9", "4.9e-324", "1e-400", "0.1", "17976931348623157e292"})
        check(text);
}

// The collector request's "time" member: the shortest "%.Ng" (N from 10 to
// 16, else 17 digits) that reads back to the time.
TEST(LineCodec, UploadTimeText) {
    // Works the rule out by trial, apart from appendTime. For 1797238800.25, ten digits give
    // 1797238800 and eleven give 1797238800.2, neither of which reads back, so the answer is the
    // twelve-digit 1797238800.25.
    auto expected = [](double time) {
        char number[40];
        std::snprintf(number, sizeof number, "%.17g", time);
        for (int precision = 10; precision < 17; ++precision) {
            char shorter[40];
            std::snprintf(shorter, sizeof shorter, "%.*g", precision, time);
            if (std::strtod(shorter, nullptr) == time) return std::string(shorter);
        }
        // Seventeen significant digits are enough to read back any finite double, so this last
        // resort needs no check.
        return std::string(number);
    };
    std::mt19937_64 rng(11);
    // Milliseconds up to nine billion seconds either side of zero. These times have at most
    // thirteen significant digits, so they never reach the longer precisions.
    std::uniform_int_distribution<std::int64_t> ms(-9'000'000'000'000, 9'000'000'000'000);
    for (int i = 0; i < 100000; ++i) {
        const double t = static_cast<double>(ms(rng)) / 1000.0;
        std::string out;
        storage::SplunkHECClient::appendTime(out, t);
        ASSERT_EQ(out, expected(t)) << t;
    }
    // Covers what the random times miss: 1797238682.4171233 needs all seventeen digits, and 1e10
    // and 0.00001 are written with an exponent, as "1e+10" and "1e-05".
    for (double t : {0.0, 1e9, 1797238800.25, 1797238801.5, 1797238682.4171233, 0.00001, -0.5, 1e10, 2.5e-7}) {
        std::string out;
        storage::SplunkHECClient::appendTime(out, t);
        EXPECT_EQ(out, expected(t)) << t;
    }
}
