/*
 * Checks the step that turns collected figures and settings into the texts, colours and flags the
 * popover shows, without building a widget. Small builders make samples and process entries;
 * buildPopoverModel turns inputs and configuration into the whole model, while the card, process
 * list, watched and search functions are also called on their own. The last tests cover
 * keepFocusedRow, which changes a freshly ranked list in place so that keyboard focus stays with
 * its process. The functions get all they need as arguments, including the clock formatter and the
 * test for a running process, so no order of calls matters between tests.
 */
#include "Tavro/app/popover_model.h"

#include <gtest/gtest.h>

#include <set>

using namespace tavro;
using namespace tavro::app;
using core::ProcessMetricInfo;
using core::ProcessValueType;
using model::MonitorConfig;
using model::SystemMetrics;

namespace {

// Passed in as the time formatter so that expected texts depend on neither time zone nor locale:
// 100 seconds after the epoch reads T100.
std::string clockText(model::Time t) {
    return "T" + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

// The user and system parts may be missing, but the load is a plain number, so a missing load can
// only be given as NaN.
SystemMetrics sampleWithCpu(std::optional<double> user, std::optional<double> system, double load) {
    SystemMetrics s;
    model::CPUMetrics c;
    c.userPercent = user;
    c.systemPercent = system;
    c.loadPercent = load;
    s.cpu = c;
    return s;
}

// The parent pid is left unset; the grouping test fills it in itself.
ProcessMetricInfo proc(std::int64_t pid, std::string name, std::optional<double> cpu, std::optional<double> mem) {
    ProcessMetricInfo p;
    p.pid = pid;
    p.name = std::move(name);
    p.cpuPercent = cpu;
    p.memoryMB = mem;
    return p;
}

}  // namespace

TEST(PopoverModel, CpuColourThresholds) {
    // Each range includes its lower bound and leaves out its upper one, so 49.99 is green and 50
    // is yellow. A negative figure or NaN belongs to no range and comes out red.
    const std::pair<double, Tone> cases[] = {
        {0, Tone::green},   {49.99, Tone::green}, {50, Tone::yellow}, {79.9, Tone::yellow},
        {80, Tone::red},    {250, Tone::red},     {-0.1, Tone::red},  {std::nan(""), Tone::red},
    };
    for (const auto& [percent, tone] : cases) EXPECT_EQ(cpuTone(percent), tone) << percent;
}

TEST(PopoverModel, CpuCardAddsUserAndSystemElseTakesTheLoad) {
    struct Case {
        std::optional<double> user, system;
        double load;
        std::string value;
        Tone tone;
    };
    // The text cuts the fraction off and does not round: 30 + 19.99 = 49.99 shows as 49%. The
    // colour is chosen from the uncut sum, so text and colour agree at the thresholds.
    const Case cases[] = {
        {30.6, 19.5, 5, "50%", Tone::yellow},  // the colour uses 50.1
        {30, 19.99, 5, "49%", Tone::green},
        {30, std::nullopt, 12.7, "12%", Tone::green},  // one part alone: the load
        {std::nullopt, std::nullopt, 95, "95%", Tone::red},
        {std::nullopt, std::nullopt, std::nan(""), "N/A", Tone::red},
    };
    for (const auto& c : cases) {
        auto cards = metricCards(sampleWithCpu(c.user, c.system, c.load));
        ASSERT_TRUE(cards[0]);
        EXPECT_EQ(cards[0]->title, "CPU");
        EXPECT_EQ(cards[0]->value, c.value);
        EXPECT_EQ(cards[0]->tone, c.tone);
        EXPECT_EQ(cards[0]->accessibleName, "CPU: " + c.value);
    }
}

TEST(PopoverModel, MemoryPowerAndUptimeCards) {
    struct Case {
        const char* name;
        std::function<void(SystemMetrics&)> fill;
        // Place in the grid: 0 is the CPU, 1 memory, 2 power and 3 uptime.
        int card;
        // No value means that the card itself is absent, which differs from a card that reads N/A.
        std::optional<std::string> value;
        Tone tone;
    };
    // A part that is present but lacks its figure still gives an N/A card for memory and power,
    // while a system part without uptime gives no card. A battery at 0 is a figure and shows as
    // 0%; it must not be taken for a missing one. Uptime drops the fraction, so 0.4 hours reads
    // 0h.
    const Case cases[] = {
        {"pressure in capitals", [](SystemMetrics& s) { s.memory = model::MemoryMetrics{}; s.memory->pressureString = "WARNING"; }, 1, "Warning", Tone::yellow},
        {"pressure normal", [](SystemMetrics& s) { s.memory = model::MemoryMetrics{}; s.memory->pressureString = "normal"; }, 1, "Normal", Tone::green},
        {"pressure critical", [](SystemMetrics& s) { s.memory = model::MemoryMetrics{}; s.memory->pressureString = "critical"; }, 1, "Critical", Tone::red},
        {"unknown pressure word", [](SystemMetrics& s) { s.memory = model::MemoryMetrics{}; s.memory->pressureString = "very high"; }, 1, "Very High", Tone::secondary},
        {"no pressure text", [](SystemMetrics& s) { s.memory = model::MemoryMetrics{}; }, 1, "N/A", Tone::secondary},
        {"empty battery", [](SystemMetrics& s) { s.power = model::PowerMetrics{}; s.power->batteryPercent = 0; }, 2, "0%", Tone::blue},
        {"on AC", [](SystemMetrics& s) { s.power = model::PowerMetrics{}; s.power->onAC = true; }, 2, "AC", Tone::blue},
        {"no power figure", [](SystemMetrics& s) { s.power = model::PowerMetrics{}; s.power->onAC = false; }, 2, "N/A", Tone::blue},
        {"uptime a day", [](SystemMetrics& s) { s.system = model::SystemInfo{}; s.system->uptimeHours = 24; }, 3, "1d 0h", Tone::purple},
        {"uptime under an hour", [](SystemMetrics& s) { s.system = model::SystemInfo{}; s.system->uptimeHours = 0.4; }, 3, "0h", Tone::purple},
        {"system without uptime", [](SystemMetrics& s) { s.system = model::SystemInfo{}; }, 3, std::nullopt, Tone::purple},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SystemMetrics s;
        c.fill(s);
        auto cards = metricCards(s);
        // The sample holds one part only, so the other three places have to stay empty. Cards do
        // not move up to fill a gap.
        for (int i = 0; i < 4; ++i) {
            if (i != c.card || !c.value) {
                EXPECT_FALSE(cards[i]) << "an empty cell keeps the grid's shape: " << i;
                continue;
            }
            ASSERT_TRUE(cards[i]);
            EXPECT_EQ(cards[i]->value, *c.value);
            EXPECT_EQ(cards[i]->tone, c.tone);
        }
    }
}

TEST(PopoverModel, StatusRowsControlsAndFooter) {
    PopoverInputs in;
    in.pendingUploadCount = 1;
    in.storageSizeMB = 0;
    in.successCount = 42;
    in.totalUploadedCount = 7;
    in.lastUploadCount = 3;
    in.lastUploadDate = model::Time(std::chrono::seconds(100));
    in.lastCollection = model::Time(std::chrono::seconds(90));
    MonitorConfig c;
    c.uploadEnabled = true;
    c.uploadIntervalMinutes = 5;
    c.intervalSeconds = 2;
    auto m = buildPopoverModel(in, c, clockText);
    EXPECT_EQ(m.status, "Stopped");
    EXPECT_EQ(m.dotAccessibleName, "Collection inactive");
    EXPECT_EQ(m.lastCollection, "T90");
    // The word stays plural for one record, and a size of zero is still shown.
    EXPECT_EQ(m.pendingCount, "1 records");
    EXPECT_EQ(m.pendingSize, "(0.0 MB)");
    EXPECT_EQ(m.collected, "42");
    EXPECT_TRUE(m.showUploaded);
    EXPECT_EQ(m.uploaded, "7");
    EXPECT_EQ(m.uploadedDetail, "(3 @ T100)");
    EXPECT_EQ(m.startStop.title, "Start Collection");
    EXPECT_EQ(m.startStop.accessibleHint, "Starts metric collection");
    EXPECT_TRUE(m.startStop.enabled);
    EXPECT_EQ(m.intervalText, "Interval: 2s");
    EXPECT_EQ(m.uploadIntervalText, "· Upload: 5m");
    EXPECT_EQ(m.error, std::nullopt);

    in.running = true;
    in.lastError = "HEC not configured";
    c.storageEnabled = false;  // no destination any more: stopping still works
    c.hecToken.clear();
    // Upload is still enabled in the settings, but without a token it is no destination, and
    // storage is off. The button stays usable because collection is running.
    m = buildPopoverModel(in, c, clockText);
    EXPECT_EQ(m.status, "Running");
    EXPECT_EQ(m.startStop.title, "Stop Collection");
    EXPECT_EQ(m.startStop.tone, Tone::red);
    EXPECT_TRUE(m.startStop.enabled);
    EXPECT_EQ(m.startStop.tooltip, "");
    EXPECT_EQ(m.error, "HEC not configured");
    EXPECT_FALSE(m.hasDestination);

    // Only running changes, with the same settings as before: starting needs a destination where
    // stopping did not.
    in.running = false;
    m = buildPopoverModel(in, c, clockText);
    EXPECT_FALSE(m.startStop.enabled);
    EXPECT_EQ(m.startStop.tooltip, "Configure storage or upload in Settings first");

    // Storage on, upload off: only the interval, no upload row or control.
    MonitorConfig local;
    // Default inputs stand for a fresh start, so there is no time of a last collection to format.
    m = buildPopoverModel(PopoverInputs{}, local, clockText);
    EXPECT_TRUE(m.hasDestination);
    EXPECT_FALSE(m.showUploaded);
    EXPECT_FALSE(m.showUploadControl);
    EXPECT_EQ(m.uploadIntervalText, std::nullopt);
    EXPECT_EQ(m.lastCollection, std::nullopt);
}

// A collector that refuses every event: a row says so, with its answer,
// while upload is on.
TEST(PopoverModel, ACollectorRefusingEveryEventHasARow) {
    PopoverInputs in;
    MonitorConfig c;
    c.uploadEnabled = true;
    EXPECT_EQ(buildPopoverModel(in, c, clockText).refused, std::nullopt);
    // The raw string keeps the quotes of the JSON answer, which has to reach the row's explanation
    // unchanged.
    in.collectorRefusal = R"(HTTP 400: {"text":"Invalid data format","code":6,"invalid-event-number":0})";
    auto m = buildPopoverModel(in, c, clockText);
    EXPECT_EQ(m.refused, "Every event");
    EXPECT_EQ(m.refusedWhy, "The collector refused every event of the last upload (HTTP 400: {\"text\":\"Invalid data "
                            "format\",\"code\":6,\"invalid-event-number\":0}); they stay queued until it takes them");
    // The refusal is still in the inputs; switching upload off is enough to hide the row.
    c.uploadEnabled = false;
    EXPECT_EQ(buildPopoverModel(in, c, clockText).refused, std::nullopt);
}

TEST(PopoverModel, UploadNowIsOfferedWhileAnyByteWaits) {
    struct Case {
        std::int64_t records, bytes;
        bool uploading;
        bool enabled, busy;
    };
    // The button goes by the bytes and not by the estimated records, so 400 bytes with 0 records
    // can be sent. During an upload it stays enabled and is marked busy as well, so the two flags
    // have to be read together.
    const Case cases[] = {
        {0, 0, false, false, false},
        {0, 400, false, true, false},  // a short queue estimates to 0 records
        {3, 3500, false, true, false},
        {3, 3500, true, true, true},
    };
    MonitorConfig c;
    c.uploadEnabled = true;
    for (const auto& k : cases) {
        PopoverInputs in;
        in.pendingUploadCount = k.records;
        in.pendingUploadBytes = k.bytes;
        in.isUploading = k.uploading;
        auto m = buildPopoverModel(in, c, clockText);
        EXPECT_EQ(m.pendingCount, std::to_string(k.records) + " records");
        EXPECT_EQ(m.uploadEnabled, k.enabled) << k.bytes;
        EXPECT_EQ(m.uploadBusy, k.busy);
    }
}

TEST(PopoverModel, MetricsBlockNeedsASampleAndFullUI) {
    PopoverInputs in;
    MonitorConfig c;
    EXPECT_FALSE(buildPopoverModel(in, c, clockText).metrics);
    in.lastMetrics = sampleWithCpu(1, 1, 1);
    auto m = buildPopoverModel(in, c, clockText);
    ASSERT_TRUE(m.metrics);
    EXPECT_FALSE(m.metrics->hasProcesses);
    // The sample is still there, so it is the setting alone that removes the block.
    c.minimalUI = true;
    EXPECT_FALSE(buildPopoverModel(in, c, clockText).metrics);

    // Processes with empty lists: no list, but the processes part is there.
    c.minimalUI = false;
    // hasProcesses tells that the sample has a processes part at all. An empty list and a missing
    // one both give no list, so a caller has to test topCPU and topMemory separately.
    in.lastMetrics->processes = core::ProcessMetrics{};
    in.lastMetrics->processes->topCPU = std::vector<ProcessMetricInfo>{};
    m = buildPopoverModel(in, c, clockText);
    EXPECT_TRUE(m.metrics->hasProcesses);
    EXPECT_FALSE(m.metrics->topCPU);
    EXPECT_FALSE(m.metrics->topMemory);

    // Seven entries: the first five, in the sample's order.
    std::vector<ProcessMetricInfo> seven;
    // The CPU figures rise from 0 to 6, so sorting again by CPU would put p6 first. Finding p4 in
    // the fifth row shows that the list is cut and not re-sorted: ranking is left to whoever fills
    // the sample.
    for (int i = 0; i < 7; ++i) seven.push_back(proc(100 + i, "p" + std::to_string(i), i, 10));
    in.lastMetrics->processes->topCPU = seven;
    m = buildPopoverModel(in, c, clockText);
    ASSERT_TRUE(m.metrics->topCPU);
    ASSERT_EQ(m.metrics->topCPU->rows.size(), 5u);
    EXPECT_EQ(m.metrics->topCPU->rows[4].name, "p4");
    EXPECT_EQ(m.metrics->topCPU->title, "Top CPU");
}

TEST(PopoverModel, PlainProcessRows) {
    MonitorConfig c;
    const std::vector<ProcessMetricInfo> procs{proc(412, "Safari", 12.34, 300), proc(7, "kworker", std::nullopt, 5)};
    // The pin is stored as safari and the process is called Safari, so names have to match
    // whatever their case. kworker has no CPU figure: it keeps its row, but both the value and the
    // CPU part of the spoken text are left out.
    auto cpu = processList("Top CPU", "", procs, ProcessValueType::cpu, c, {"safari"});
    ASSERT_EQ(cpu.rows.size(), 2u);
    EXPECT_EQ(cpu.rows[0].label, "Safari (412)");
    EXPECT_EQ(cpu.rows[0].value, "12.3%");
    // Pinned in lower case, shown as pinned.
    EXPECT_TRUE(cpu.rows[0].pin.pinned);
    EXPECT_EQ(cpu.rows[0].pin.symbol, Symbol::pinFill);
    EXPECT_EQ(cpu.rows[0].pin.tooltip, "Unpin Safari");
    EXPECT_EQ(cpu.rows[1].value, std::nullopt);  // no figure, no label
    EXPECT_EQ(cpu.rows[1].pin.tooltip, "Pin kworker (max 5)");
    EXPECT_TRUE(cpu.rows[1].pin.enabled);
    // What a screen reader says with the pin button: the row's figures in words.
    EXPECT_EQ(cpu.rows[0].figures, "CPU 12.3%, PID 412");
    EXPECT_EQ(cpu.rows[1].figures, "PID 7");

    // The setting takes the pid out of the spoken figures as well as the label, so a screen reader
    // says no more than the row shows.
    c.showPIDsInUI = false;
    auto mem = processList("Top Memory", "", procs, ProcessValueType::memory, c, {});
    EXPECT_EQ(mem.rows[0].label, "Safari");
    EXPECT_EQ(mem.rows[0].value, "300 MB");
    EXPECT_EQ(mem.rows[0].figures, "Memory 300 MB");
    EXPECT_FALSE(mem.combined);
}

TEST(PopoverModel, GroupedProcessRows) {
    MonitorConfig c;
    c.aggregateProcesses = true;
    std::vector<ProcessMetricInfo> procs;
    // One application with seven processes (children of pid 10) and one alone.
    procs.push_back(proc(10, "chrome", 10, 100));
    for (int i = 0; i < 6; ++i) {
        // Pids 11 to 16 point to parent 10, so the seven entries form one row. Its CPU is 10 + 6 x
        // 1 = 16.0%, and its tooltip names the first five pids and then an ellipsis.
        auto p = proc(11 + i, "chrome", 1, 10);
        p.ppid = 10;
        procs.push_back(p);
    }
    procs.push_back(proc(99, "vim", 0, 0));
    auto list = processList("Top CPU", "", procs, ProcessValueType::cpu, c, {});
    EXPECT_TRUE(list.combined);
    ASSERT_EQ(list.rows.size(), 2u);
    EXPECT_EQ(list.rows[0].badge, "(7)");
    EXPECT_EQ(list.rows[0].badgeTone, Tone::blue);
    EXPECT_EQ(list.rows[0].value, "16.0%");
    EXPECT_EQ(list.rows[0].tooltip, "PIDs: 10, 11, 12, 13, 14...");
    EXPECT_EQ(list.rows[1].badge, "(99)");
    EXPECT_EQ(list.rows[1].tooltip, "PID: 99");
    EXPECT_EQ(list.rows[1].value, std::nullopt);  // a zero sum has no total
    EXPECT_EQ(list.rows[0].figures, "CPU 16.0%, 7 processes");
    EXPECT_EQ(list.rows[1].figures, "PID 99");
    // A single process has only its pid for a badge, so hiding pids removes the badge and turns
    // the tooltip into the label.
    c.showPIDsInUI = false;
    list = processList("Top CPU", "", procs, ProcessValueType::cpu, c, {});
    EXPECT_EQ(list.rows[1].badge, std::nullopt);
    EXPECT_EQ(list.rows[1].tooltip, list.rows[1].label);
    EXPECT_EQ(list.rows[0].badge, "(7)");  // a count whatever the setting
}

TEST(PopoverModel, WatchedRows) {
    MonitorConfig c;
    core::WatchedProcessMetrics none{"nomatch", 0, 0, 0, 0, 0, 0, 0, {}, {}};
    core::WatchedProcessMetrics one{"sshd", 1, 1.25, 2048, 0, 0, 0, 0, {321}, {}};
    // Network and disk each show the sum of two figures: 1024 + 512 and 1000 + 536 both make 1536
    // bytes, shown as 1.5 KB. Six pids are one more than the tooltip lists.
    core::WatchedProcessMetrics many{"chrome", 3, 40, 900, 1024, 512, 1000, 536, {1, 2, 3, 4, 5, 6}, {}};
    auto s = watchedSection({none, one, many}, {"nomatch"}, c);
    ASSERT_TRUE(s.visible);
    ASSERT_EQ(s.rows.size(), 3u);
    // A pinned name without a running process keeps its row with zero figures, so that it can
    // still be unpinned. Network and disk are left out when their sum is zero.
    EXPECT_EQ(s.rows[0].badge, std::nullopt);
    EXPECT_EQ(s.rows[0].cpu, "0.0%");
    EXPECT_EQ(s.rows[0].memory, "0 MB");
    EXPECT_EQ(s.rows[0].network, std::nullopt);
    EXPECT_EQ(s.rows[0].disk, std::nullopt);
    EXPECT_EQ(s.rows[0].tooltip, "Click to unpin nomatch");
    EXPECT_EQ(s.rows[1].badge, "(321)");
    // 2048 MB passes into gigabytes as 2.0 GB, while the 900 MB below stays in megabytes.
    EXPECT_EQ(s.rows[1].memory, "2.0 GB");
    EXPECT_EQ(s.rows[1].tooltip, "PID: 321");
    EXPECT_EQ(s.rows[2].badge, "(3)");
    EXPECT_EQ(s.rows[2].network, "1.5 KB");
    EXPECT_EQ(s.rows[2].disk, "1.5 KB/s");
    EXPECT_EQ(s.rows[2].tooltip, "PIDs: 1, 2, 3, 4, 5...");
    EXPECT_EQ(s.rows[2].unpinTooltip, "Unpin chrome");
    EXPECT_EQ(s.rows[0].figures, "CPU 0.0%, memory 0 MB");
    EXPECT_EQ(s.rows[2].figures, "CPU 40.0%, memory 900 MB, network 1.5 KB, disk 1.5 KB/s, 3 processes");
    EXPECT_FALSE(s.emptyNote);

    c.showPIDsInUI = false;
    // The pin x does not match sshd, yet the sshd row is shown: pins decide whether the section
    // appears and do not filter its rows.
    s = watchedSection({one}, {"x"}, c);
    EXPECT_EQ(s.rows[0].badge, std::nullopt);
    EXPECT_EQ(s.rows[0].tooltip, "Click to unpin sshd");

    // Watched names alone never bring the section up; pins without rows show the note.
    EXPECT_FALSE(watchedSection({one}, {}, c).visible);
    auto empty = watchedSection({}, {"firefox"}, c);
    EXPECT_TRUE(empty.visible);
    EXPECT_TRUE(empty.emptyNote);
}

// Room for every result: the popover's lists scroll, the results have no scroll area of their own.
TEST(PopoverModel, SearchListHeight) {
    // The first result takes 30 and each further one 18, so 3 results need 30 + 2 x 18 = 66 and 20
    // need 372, with no upper limit.
    const std::pair<std::size_t, int> cases[] = {{1, 30}, {3, 66}, {9, 174}, {12, 228}, {20, 372}};
    for (const auto& [n, h] : cases) EXPECT_EQ(searchListHeight(n), h) << n;
}

TEST(PopoverModel, SearchRowsNotesAndThePinLimit) {
    MonitorConfig c;
    std::vector<core::ProcessSearchResult> results{{"Safari", 3.14, 500, 4}, {"sshd", 0, 3, 1}};
    // Without a query the results are ignored and the model equals a default one, so leftovers of
    // an earlier search cannot show.
    EXPECT_EQ(searchModel("", results, {}, c), SearchModel{});
    auto none = searchModel("zzz", {}, {}, c);
    EXPECT_TRUE(none.noMatchNote);
    EXPECT_EQ(none.listHeight, 0);

    auto m = searchModel("s", results, {"SAFARI"}, c);
    ASSERT_EQ(m.rows.size(), 2u);
    // Two rows: 30 + 18 = 48. Only a name with more than one process gets a count as its badge.
    EXPECT_EQ(m.listHeight, 48);
    EXPECT_EQ(m.rows[0].badge, "(4)");
    EXPECT_EQ(m.rows[0].cpu, "3.1%");
    EXPECT_EQ(m.rows[0].pin.symbol, Symbol::pinFill);
    EXPECT_EQ(m.rows[0].pin.tone, Tone::orange);
    EXPECT_EQ(m.rows[0].pin.tooltip, "Unpin Safari");
    EXPECT_EQ(m.rows[1].badge, std::nullopt);
    EXPECT_EQ(m.rows[1].pin.tooltip, "Pin sshd");
    EXPECT_EQ(m.rows[0].figures, "CPU 3.1%, memory 500 MB, 4 processes");
    EXPECT_EQ(m.maxPinnedNote, std::nullopt);
    EXPECT_FALSE(m.grouped);

    // Five pinned: unpinned rows cannot be pinned; pinned rows still unpin.
    const std::vector<std::string> five{"a", "b", "c", "d", "safari"};
    // The limit goes by the number of pins, whether or not they are among the results. Safari is
    // one of the five, so its row can still free a place, while sshd has to wait for one.
    m = searchModel("s", results, five, c);
    EXPECT_EQ(m.maxPinnedNote, "Max 5 pinned");
    EXPECT_TRUE(m.rows[0].pin.enabled);
    EXPECT_EQ(m.rows[0].pin.tooltip, "Unpin Safari");
    EXPECT_FALSE(m.rows[1].pin.enabled);
    EXPECT_EQ(m.rows[1].pin.tone, Tone::faint);
    EXPECT_EQ(m.rows[1].pin.tooltip, "Maximum pinned reached");

    c.aggregateProcesses = true;
    EXPECT_TRUE(searchModel("s", results, {}, c).grouped);
}

// The keyboard on a row's pin while the list re-ranks: the process stays with the focus.
TEST(PopoverModel, TheFocusedProcessStaysInAReRankedList) {
    auto rows = [](std::initializer_list<const char*> names) {
        std::vector<ProcessRowModel> out;
        for (const char* n : names) {
            ProcessRowModel r;
            r.name = n;
            r.label = n;
            out.push_back(r);
        }
        return out;
    };
    auto names = [](const std::vector<ProcessRowModel>& rs) {
        std::string out;
        for (const auto& r : rs) out += r.name;
        return out;
    };
    // at is the row's place before the new ranking, and focusTo is where the focus has to be
    // afterwards.
    struct Case {
        const char* what;
        std::vector<ProcessRowModel> next;
        const char* focused;
        std::size_t at;
        std::string expected;
        std::size_t focusTo;
    };
    // A process missing from the new ranking is put back at its old place and the list is cut to
    // five again: a inserted before fbcde makes six rows, and e drops out. In a shorter list the
    // old place is beyond the end, so a is appended and the focus is 1 and not 3.
    const Case cases[] = {
        {"moved down: the focus follows it", rows({"b", "c", "a", "d", "e"}), "a", 0, "bcade", 2},
        {"still in place", rows({"a", "b", "c", "d", "e"}), "c", 2, "abcde", 2},
        {"left the top: kept at its place, the last row goes", rows({"f", "b", "c", "d", "e"}), "a", 0, "afbcd", 0},
        {"left the top from the end", rows({"a", "b", "c", "d", "f"}), "e", 4, "abcde", 4},
        {"a shorter list", rows({"b"}), "a", 3, "ba", 1},
    };
    const auto running = [](std::int64_t) { return true; };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<ProcessRowModel> next = c.next;
        ProcessRowModel focused;
        focused.name = c.focused;
        focused.label = c.focused;
        focused.pids = {42};
        // Changes next in place, so the names have to be read after the call. The 5 is the most
        // rows the list may hold. The rows here carry no pids, so a process is found by label or
        // name.
        EXPECT_EQ(keepFocusedRow(next, focused, c.at, 5, running), c.focusTo);
        EXPECT_EQ(names(next), c.expected);
    }
    // Shown with a pid, the same process by its label; another process of that name by its name.
    auto withPids = rows({"x", "y"});
    withPids[0].label = "bash (7)";
    withPids[1].name = "bash";
    withPids[1].label = "bash (9)";
    ProcessRowModel focused;
    focused.name = "bash";
    focused.label = "bash (9)";
    // The focus was at 0, where the label names another pid. It moves to the row whose label and
    // name both match, and no row is added.
    EXPECT_EQ(keepFocusedRow(withPids, focused, 0, 5, running), 1u);
}

// A focused row whose process has ended is gone at the next collection (no last figure kept):
// the focus goes to the row now at its place.
TEST(PopoverModel, AnEndedProcessLeavesTheListAtTheNextCollection) {
    auto list = [](std::initializer_list<std::pair<const char*, std::int64_t>> entries) {
        std::vector<ProcessRowModel> out;
        for (const auto& [name, pid] : entries) {
            ProcessRowModel r;
            r.name = name;
            r.label = name;
            r.pids = {pid};
            out.push_back(r);
        }
        return out;
    };
    ProcessRowModel import;
    import.name = "import";
    import.label = "import";
    import.pids = {81};
    // Pid 81 of the focused row is not in this set, so the process counts as ended.
    const std::set<std::int64_t> live{1, 2, 3};
    const auto running = [&](std::int64_t pid) { return live.count(pid) > 0; };
    struct Case {
        const char* what;
        std::size_t at;
        std::vector<ProcessRowModel> next;
        std::optional<std::size_t> focusTo;
        std::size_t rows;
    };
    // Nothing is inserted for an ended process, so the row count stays that of the new list. The
    // old place is limited to the last row: 4 in a list of two becomes 1. An empty list has no row
    // to focus, so the result has no value.
    const Case cases[] = {
        {"in the middle: the next row takes its place", 1, list({{"a", 1}, {"b", 2}, {"c", 3}}), 1, 3},
        {"the last row of a shorter list", 4, list({{"a", 1}, {"b", 2}}), 1, 2},
        {"nothing left", 0, {}, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<ProcessRowModel> next = c.next;
        EXPECT_EQ(keepFocusedRow(next, import, c.at, 5, running), c.focusTo);
        EXPECT_EQ(next.size(), c.rows);
    }
    // A group stays while one of its processes runs.
    ProcessRowModel group = import;
    // Pid 81 has ended but 3 still runs, and one live process is enough. The group goes back in at
    // place 1, behind the single row, which makes two rows.
    group.pids = {81, 3};
    auto next = list({{"a", 1}});
    EXPECT_EQ(keepFocusedRow(next, group, 1, 5, running), 1u);
    EXPECT_EQ(next.size(), 2u);
}
