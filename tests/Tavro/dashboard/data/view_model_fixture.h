// The view model's test fixture: a model over a real metrics folder, sample
// lines of one or two hosts over one or two days, and the load states it
// announces.
#pragma once

#include "dashboard_test_support.h"

#include <QTimer>

#include <cstdio>
#include <functional>

namespace tavro::dashboard::dashtest {

using namespace std::chrono_literals;
using Kind = DashboardViewModel::Phase::Kind;

// "2026-12-14T08:00:00.000+01:00" plus `s` seconds (same day).
inline std::string at(int s, const std::string& day = "2026-12-14", const char* offset = "+01:00") {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%sT%02d:%02d:%02d.000%s", day.c_str(), 8 + s / 3600, s / 60 % 60, s % 60, offset);
    return buf;
}

inline Date date(const std::string& text) { return *parseTimestamp(text); }

struct StateRecord {
    Kind kind;
    double progress;
    std::string label;
    bool operator==(const StateRecord&) const = default;
};

// Every distinct load state the model announces, in order.
struct StateLog {
    std::vector<StateRecord> states;
    StateLog(DashboardViewModel& vm) {
        QObject::connect(&vm, &DashboardViewModel::loadStateChanged, [this, &vm] {
            StateRecord r{vm.fetchPhase().kind, vm.loadProgress(), vm.loadPhaseLabel()};
            if (states.empty() || !(states.back() == r)) states.push_back(r);
        });
    }
    std::vector<std::string> labels() const {
        std::vector<std::string> out;
        for (const auto& s : states)
            if (out.empty() || out.back() != s.label) out.push_back(s.label);
        return out;
    }
};

class ViewModel : public DashboardTest {
protected:
    // Ten-second samples of one host from 08:00 on.
    std::vector<std::string> samples(int count, const std::string& host, const std::string& day = "2026-12-14",
                                     const char* offset = "+01:00", int start = 0) {
        std::vector<std::string> out;
        for (int i = 0; i < count; ++i) out.push_back(line(sample(at(start + 10 * i, day, offset), host, 10 + i % 5, 5)));
        return out;
    }
    static std::vector<std::string> join(std::initializer_list<std::vector<std::string>> parts) {
        std::vector<std::string> out;
        for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    }
    // Two days: the newest with two hosts (beta read first, Alpha two hours
    // east), watched and alert lines; the older with beta alone and one alert.
    void writeTwoDays() {
        writeFile(dayFile("2026-12-14"),
                  join({samples(30, "beta"), samples(20, "Alpha", "2026-12-14", "+02:00", 3600),
                        {watchedLine("2026-12-14T07:00:20.000Z", "Xcode", 40), watchedLine("2026-12-14T07:00:10.000Z", "Xcode", 20),
                         watchedLine("2026-12-14T07:00:10.000Z", "Safari", 5), alertLine("2026-12-14T07:00:00Z", "cpu_high"),
                         alertLine("2026-12-14T07:30:00Z", "memory_warning")}}));
        writeFile(dayFile("2026-12-13"),
                  join({samples(12, "beta", "2026-12-13"),
                        {alertLine("2026-12-13T07:00:00Z", "memory_critical"), watchedLine("2026-12-13T07:00:00.000Z", "Mail", 1)}}));
    }
    bool idle(DashboardViewModel& m) { return !m.isRebuilding() && !m.isZoomRebuilding() && m.loadProgress() == 1; }
    void waitIdle(DashboardViewModel& m) { ASSERT_TRUE(waitUntil([&] { return idle(m); })); }
    // A model whose work runs only when `exec` runs it, after its first load.
    DashboardViewModel& loadedThrough(ManualExecutor& exec) {
        auto env = environment();
        env.executor = exec.executor();
        auto& m = makeViewModel(env);
        m.loadMetrics();
        exec.runAll();
        EXPECT_TRUE(waitUntil([&] { return idle(m); }));
        return m;
    }
    std::vector<std::string> hostsOf(const SampleView& v) {
        std::vector<std::string> out;
        for (size_t i = 0; i < v.size(); ++i)
            if (out.empty() || out.back() != v.store().hostname(v[i])) out.push_back(v.store().hostname(v[i]));
        return out;
    }
};

}  // namespace tavro::dashboard::dashtest
