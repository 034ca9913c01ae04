// The readers: days, samples, watched-process lines and alert lines, read back
// from the metrics files line by line. They take no lock and never write.
#include "metrics_storage.h"

#include "metrics_storage_internal.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <unistd.h>

namespace tavro::storage {

using namespace detail;

namespace detail {

// Reads the file in large chunks and hands fn one line at a time, without its line feed or one
// trailing carriage return; empty lines are skipped. The view points into the read buffer, so fn
// must copy what it wants to keep. False means the open or a read failed, and fn may already have
// seen some lines by then.
bool forEachLine(const std::string& path, const std::function<void(std::string_view)>& fn) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    constexpr size_t chunk = 1 << 20;
    std::string buf;
    buf.resize(chunk);
    size_t have = 0;  // bytes of buf in use; a partial line sits at its start
    auto emit = [&](std::string_view line) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty()) fn(line);
    };
    bool ok = true;
    for (;;) {
        // A partial line that leaves less than half a chunk free makes the buffer grow: with 600
        // KiB held of 1 MiB it becomes 2 MiB. read() thus has room to fill, and a result of 0 can
        // only mean the end of the file.
        if (buf.size() - have < chunk / 2) buf.resize(std::max(buf.size() * 2, have + chunk));
        ssize_t n = ::read(fd, buf.data() + have, buf.size() - have);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        if (n == 0) break;
        const size_t end = have + static_cast<size_t>(n);
        size_t start = 0;
        const char* base = buf.data();
        while (start < end) {
            const void* hit = std::memchr(base + start, '\n', end - start);
            if (!hit) break;
            const size_t nl = static_cast<size_t>(static_cast<const char*>(hit) - base);
            emit(std::string_view(base + start, nl - start));
            start = nl + 1;
        }
        // What follows the last line feed moves to the front, where the next read continues it.
        // Source and target may overlap, hence memmove.
        have = end - start;
        if (start > 0 && have > 0) std::memmove(buf.data(), base + start, have);
    }
    ::close(fd);
    if (!ok) return false;
    if (have > 0) emit(std::string_view(buf.data(), have));  // last line without a line feed
    return true;
}

bool hasTopLevelKey(const json::Json& object, std::string_view key) {
    return object.is_object() && object.contains(key);
}

}  // namespace detail

namespace {

std::string stem(const std::string& path) {
    auto name = lastPathComponent(path);
    auto dot = name.find_last_of('.');
    // Only the last extension goes. A name without a dot, or whose only dot comes first, stays
    // whole.
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

constexpr std::string_view filePrefix = "metrics-";

// Decodes every line of the file that carries `requiredKey` (quoted) as T;
// other lines cannot be a T and are skipped without a parse.
template <class T>
std::optional<std::vector<T>> decodeEventLines(const std::string& path, std::string_view quotedKey) {
    std::vector<T> out;
    bool readable = forEachLine(path, [&](std::string_view line) {
        if (line.find(quotedKey) == std::string_view::npos) return;
        try {
            out.push_back(json::decode<T>(line));
        } catch (const std::exception&) {
            // not this kind of line, or damaged
        }
    });
    // A read error discards the events decoded so far: the caller gets the whole file or nullopt,
    // while a damaged line costs only itself.
    if (!readable) return std::nullopt;
    return out;
}

}  // namespace

std::vector<std::string> MetricsStorage::availableDays() const {
    auto files = metricsFiles();
    if (!files) return {};
    // The set folds several files of one day into one entry and, through std::greater, lists the
    // newest day first.
    std::set<std::string, std::greater<>> days;
    for (const auto& f : *files) {
        auto s = stem(f);
        if (s.rfind(filePrefix, 0) != 0) continue;
        auto rest = s.substr(filePrefix.size());
        // Both "2024-01-05" and "2024-01-05-2" give "2024-01-05".
        days.insert(rest.size() >= 10 ? rest.substr(0, 10) : rest);
    }
    return {days.begin(), days.end()};
}

std::vector<std::string> MetricsStorage::filterFilesForDay(const std::vector<std::string>& files,
                                                           const std::string& day) {
    std::vector<std::string> out;
    for (const auto& f : files) {
        auto s = stem(f);
        if (s.rfind(filePrefix, 0) != 0) continue;
        auto rest = s.substr(filePrefix.size());
        // The dash keeps longer names apart: for the day "2024-01-05", "2024-01-05-2" belongs and
        // "2024-01-051" does not.
        if (rest == day || rest.rfind(day + "-", 0) == 0) out.push_back(f);
    }
    return out;
}

std::optional<std::vector<AlertEvent>> MetricsStorage::loadAlertEventsFromFile(const std::string& path) const {
    return decodeEventLines<AlertEvent>(path, R"("eventType")");
}

namespace {
std::vector<AlertEvent> newestFirst(std::vector<AlertEvent> events) {
    // Stable, so events with equal timestamps keep the order in which files and lines were read.
    std::stable_sort(events.begin(), events.end(),
                     [](const AlertEvent& a, const AlertEvent& b) { return a.timestamp > b.timestamp; });
    return events;
}
}  // namespace

// An unreadable file is left out and the others still count. Without a file list the result is
// empty, which looks the same as having no alerts.
std::vector<AlertEvent> MetricsStorage::loadAllAlertEvents() const {
    auto files = metricsFiles();
    if (!files) return {};
    std::vector<AlertEvent> all;
    for (const auto& f : *files)
        if (auto events = loadAlertEventsFromFile(f)) all.insert(all.end(), events->begin(), events->end());
    return newestFirst(std::move(all));
}

std::vector<AlertEvent> MetricsStorage::loadAlertEvents(const std::string& day) const {
    auto files = metricsFiles();
    if (!files) return {};
    std::vector<AlertEvent> all;
    for (const auto& f : filterFilesForDay(*files, day))
        if (auto events = loadAlertEventsFromFile(f)) all.insert(all.end(), events->begin(), events->end());
    return newestFirst(std::move(all));
}

}  // namespace tavro::storage
