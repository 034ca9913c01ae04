// Fixture days for the dashboard view tests, the screenshot tool and the
// benchmark: a metrics folder of stored days written as the store writes them,
// the samples of a working day (with this machine's facts on some of them),
// and a view model environment over the folder.
#pragma once

#include "Tavro/dashboard/data/dashboard_view_model.h"
#include "Tavro/model/line_codec.h"
#include "Tavro/storage/metrics_storage.h"
#include "support/chart_fixture.h"

#include <QDate>
#include <QDateTime>
#include <QTimeZone>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tavro::dashboard::views::fixture {

namespace fs = std::filesystem;

// Midnight of a day key at +01:00, in seconds since 1970.
inline std::int64_t dayStart(const std::string& day) {
    const QDate d = QDate::fromString(QString::fromStdString(day), QStringLiteral("yyyy-MM-dd"));
    return QDateTime(d, QTime(0, 0), QTimeZone(3600)).toSecsSinceEpoch();
}

// The system record a sample of this machine carries.
inline model::SystemInfo systemInfo() {
    model::SystemInfo info;
    info.hardwareModel = "ThinkPad X1 Carbon Gen 11";
    info.chipDescription = "13th Gen Intel(R) Core(TM) i7-1365U with 10 cores";
    info.performanceCores = 2;
    info.efficiencyCores = 8;
    info.macOSVersion = "12.0.0";
    info.uptimeSeconds = 3 * 86400 + 5 * 3600 + 120;
    return info;
}

// `count` samples every `interval` seconds from the day's midnight, on the
// host `host`; every 60th carries the system record.
inline std::vector<model::SystemMetrics> day(const std::string& key, int count = 2880, int interval = 30,
                                             const std::string& host = "tavro-lab-01") {
    auto samples = charts::fixture::day(count, interval, dayStart(key));
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i].hostname = host;
        if (i % 60 == 0) samples[i].system = systemInfo();
    }
    return samples;
}

inline void writeLines(const fs::path& path, const std::vector<model::SystemMetrics>& samples) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (const auto& s : samples) out << model::lines::encode(s) << '\n';
}

// A data folder ("<root>/Tavro Endpoint") with its metrics folder.
struct Folder {
    fs::path root;
    fs::path base() const { return root / "Tavro Endpoint"; }
    fs::path metrics() const { return base() / "metrics"; }
    fs::path dayFile(const std::string& day) const { return metrics() / ("metrics-" + day + ".jsonl"); }
    void writeDay(const std::string& day, const std::vector<model::SystemMetrics>& samples) const {
        writeLines(dayFile(day), samples);
    }
};

// A view model environment over the folder; no store at all when `noStore`.
inline DashboardEnvironment environment(const Folder& folder, platform::Preferences* prefs, bool noStore = false) {
    DashboardEnvironment env;
    env.preferences = prefs;
    const auto base = folder.base(), logs = folder.root / "logs";
    env.makeStorage = [base, logs, noStore](const model::MonitorConfig& config) -> std::shared_ptr<storage::MetricsStorage> {
        if (noStore) return nullptr;
        return std::make_shared<storage::MetricsStorage>(config, storage::StorageLocation{base.string(), logs.string()});
    };
    env.deviceTimeZone = QTimeZone("Europe/Berlin");
    return env;
}

}  // namespace tavro::dashboard::views::fixture
