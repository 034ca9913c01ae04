// Watched-process totals and process search of the process collector.
#include "helper-core/process_collector.h"

#include "helper-core/process_naming.h"
#include "platform/saturating.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <limits>

namespace tavro::core {

namespace {

// Full Unicode lower-casing of UTF-8 text; bytes that are not UTF-8 stay as they are.
std::string lowerUnicode(std::string_view s) {
    // The locale is opened once, on first use, and handed to towlower_l directly, so lowering does
    // not depend on the locale the program runs in. If it cannot be opened, ASCII letters are
    // still lowered and all other bytes pass through unchanged.
    static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
            ++i;
            continue;
        }
        // The high bits of the lead byte give the length of the character: 0xC3 >> 5 is 6, so two
        // bytes. A stray continuation byte gives 0 and counts as not UTF-8.
        size_t len = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        // The length is checked before the following bytes are read, so a character cut off at the
        // end of the text is never read past its end.
        bool ok = len > 0 && i + len <= s.size();
        for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
        // Only one byte is passed through, so decoding resumes at the very next byte, which may
        // start a valid character.
        if (!ok || !utf8) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        // Example: C3 89 gives 0x03, then 0x03 << 6 | 0x09 = 0xC9; its lower case 0xE9 is written
        // back as C3 A9.
        char32_t cp = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        auto lowered = static_cast<char32_t>(::towlower_l(static_cast<wint_t>(cp), utf8));
        // The output length follows the lowered code point, not the source, since the two may need
        // different numbers of bytes; the input still advances by the source length.
        if (lowered < 0x80) out += static_cast<char>(lowered);
        else if (lowered < 0x800) {
            out += static_cast<char>(0xC0 | (lowered >> 6));
            out += static_cast<char>(0x80 | (lowered & 0x3F));
        } else if (lowered < 0x10000) {
            out += static_cast<char>(0xE0 | (lowered >> 12));
            out += static_cast<char>(0x80 | ((lowered >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (lowered & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (lowered >> 18));
            out += static_cast<char>(0x80 | ((lowered >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((lowered >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (lowered & 0x3F));
        }
        i += len;
    }
    return out;
}

using platform::saturatingAdd;

}  // namespace

// The totals for a single prefix. With a pass in the snapshot there is one entry per requested
// pattern, even if no process matches, so the zero record below is only for a snapshot without a
// pass.
WatchedProcessMetrics ProcessCollector::aggregateByPrefix(const std::string& pattern, const Snapshot& snapshot) {
    auto out = aggregateWatched({pattern}, {}, snapshot);
    if (!out.empty()) return out.front();
    WatchedProcessMetrics none;
    none.pattern = pattern;
    return none;
}

WatchedProcessMetrics ProcessCollector::aggregateByExactName(const std::string& name, const Snapshot& snapshot) {
    auto out = aggregateWatched({}, {name}, snapshot);
    if (!out.empty()) return out.front();
    WatchedProcessMetrics none;
    none.pattern = name;
    return none;
}

// Without a pass the list is empty, which differs from a list of entries with zero processes.
std::vector<WatchedProcessMetrics> ProcessCollector::aggregateWatched(const std::vector<std::string>& prefixes,
                                                                      const std::vector<std::string>& exactNames,
                                                                      const Snapshot& snapshot) {
    if (!snapshot.pass_) return {};
    return watchedOf(*snapshot.pass_, prefixes, exactNames);
}

// Collects the rows that match any pattern, reads their footprints once, then totals each pattern
// over that shared list. The result holds prefixes first, then exact names, each in the order
// given; a process may count in several entries.
std::vector<WatchedProcessMetrics> ProcessCollector::watchedOf(const Pass& pass, const std::vector<std::string>& prefixes,
                                                               const std::vector<std::string>& exactNames) {
    std::vector<WatchedProcessMetrics> out;
    if (prefixes.empty() && exactNames.empty()) return out;
    const auto& rows = pass.rows;
    // Footprints only for the processes that are totalled.
    std::vector<std::string> loweredPrefixes;
    loweredPrefixes.reserve(prefixes.size());
    // Prefixes ignore case and are lowered once here; exact names are compared as they stand.
    for (const auto& p : prefixes) loweredPrefixes.push_back(lowerUnicode(p));
    std::vector<size_t> matched;
    for (size_t i = 0; i < rows.size(); ++i) {
        // Exact names are tried first, so a row name is lowered only when they did not match.
        bool any = std::find(exactNames.begin(), exactNames.end(), rows[i].name) != exactNames.end();
        if (!any && !loweredPrefixes.empty()) {
            const std::string name = lowerUnicode(rows[i].name);
            for (const auto& p : loweredPrefixes)
                if (name.rfind(p, 0) == 0) {
                    any = true;
                    break;
                }
        }
        // A row is added once however many patterns it matches, so its footprint is read once and
        // no total counts it twice.
        if (any) matched.push_back(i);
    }
    // A process that ended since the pass is not counted.
    std::vector<CollectedProcessInfo> counted;
    for (size_t i : matched)
        if (auto mb = footprintMB(pass, i)) counted.push_back(infoOf(pass, i, *mb));

    Activity activity;
    {
        // The figures are copied under the lock and summed after it is released, so all patterns
        // are totalled from the same network and disk figures.
        std::lock_guard lock(cachedStatsLock_);
        activity = activity_;
    }
    out.reserve(prefixes.size() + exactNames.size());
    for (const auto& p : prefixes) out.push_back(totals(p, counted, true, activity));
    for (const auto& n : exactNames) out.push_back(totals(n, counted, false, activity));
    return out;
}

// Matches again because the rows are those of all patterns together. Processor and memory figures
// come from the rows; network and disk figures are joined by pid.
WatchedProcessMetrics ProcessCollector::totals(const std::string& pattern, const std::vector<CollectedProcessInfo>& rows,
                                               bool byPrefix, const Activity& activity) {
    const std::string loweredPattern = byPrefix ? lowerUnicode(pattern) : std::string();
    WatchedProcessMetrics m;
    m.pattern = pattern;
    double cpu = 0, memory = 0;
    for (const auto& r : rows) {
        // A search from position 0 backwards can only hit the start: "chrome" matches "Chrome
        // Helper" but not "Google Chrome".
        bool match = byPrefix ? lowerUnicode(r.name).rfind(loweredPattern, 0) == 0 : r.name == pattern;
        if (!match) continue;
        ++m.processCount;
        m.pids.push_back(r.pid);
        cpu += r.cpuPercent;
        memory += r.memoryMB;
    }
    // Rounding comes after the summing, so small shares are not lost: three processes at 0.04 give
    // 0.12 and show as 0.1, not 0.
    m.cpuPercent = roundOneDecimal(cpu);
    m.memoryMB = roundOneDecimal(memory);

    // Network and disk totals of the matching pids, from the last network and disk figures.
    std::unordered_set<std::int64_t> set(m.pids.begin(), m.pids.end());
    double read = 0, write = 0;
    // A missing list is walked as an empty one; the sums stay zero and the check further down
    // marks them as unmeasured.
    for (const auto& n : activity.network.value_or(std::vector<ProcessNetworkInfo>{})) {
        if (!set.count(n.pid)) continue;
        m.networkBytesIn = saturatingAdd(m.networkBytesIn, n.bytesIn);
        m.networkBytesOut = saturatingAdd(m.networkBytesOut, n.bytesOut);
    }
    for (const auto& d : activity.disk.value_or(std::vector<ProcessDiskInfo>{})) {
        if (!set.count(d.pid)) continue;
        read += d.readBytesPerSec;
        write += d.writeBytesPerSec;
    }
    m.diskReadBytesPerSec = roundOneDecimal(read);
    m.diskWriteBytesPerSec = roundOneDecimal(write);

    // A figure that leaves out some of the processes is not a measurement of them all: it says so.
    auto leavesOut = [&](bool measured, const std::unordered_set<std::int64_t>& unread) {
        // With no matching process, zero is the complete answer, so nothing is marked.
        if (m.pids.empty()) return false;
        if (!measured) return true;
        // One unread pid is enough: with pids 10 and 11 and only 11 unread, the sum for 10 is kept
        // but its keys are marked.
        return std::any_of(m.pids.begin(), m.pids.end(), [&](std::int64_t pid) { return unread.count(pid) != 0; });
    };
    // These are the JSON keys that WatchedProcessMetrics::toJson writes, so both places must
    // change together.
    if (leavesOut(activity.disk.has_value(), activity.diskUnread))
        m.unmeasured.insert(m.unmeasured.end(), {"disk_read_bytes_per_sec", "disk_write_bytes_per_sec"});
    if (leavesOut(activity.network.has_value(), activity.networkUnread))
        m.unmeasured.insert(m.unmeasured.end(), {"network_bytes_in", "network_bytes_out"});
    return m;
}

// Matches names first, reads footprints only for the matches, then sums per key, sorts by
// processor use and cuts to the limit.
std::vector<ProcessSearchResult> ProcessCollector::searchProcesses(const std::string& query, std::int64_t limit,
                                                                   bool aggregate, const Snapshot& snapshot) {
    if (!snapshot.pass_ || query.empty()) return {};
    const Pass& pass = *snapshot.pass_;
    const auto& rows = pass.rows;
    const std::string q = lowerUnicode(query);

    struct Sums {
        double cpu = 0, memory = 0;
        std::int64_t count = 0;
    };
    std::vector<std::pair<size_t, std::string>> matches;  // row, key
    for (size_t i = 0; i < rows.size(); ++i) {
        const auto& r = rows[i];
        // The key is what hits are grouped by. Without aggregation it is the full name, so
        // processes with the same name still share one hit.
        std::string key = aggregate ? ProcessNameUtils::extractBaseName(r.name) : r.name.str();
        bool match = lowerUnicode(r.name).find(q) != std::string::npos;
        if (!match && aggregate) match = lowerUnicode(key).find(q) != std::string::npos;
        if (match) matches.emplace_back(i, std::move(key));
    }
    std::vector<std::pair<std::string, Sums>> hits;
    std::unordered_map<std::string, size_t> index;
    for (auto& [i, key] : matches) {
        // A process that ended since the pass is not counted.
        const auto mb = footprintMB(pass, i);
        if (!mb) continue;
        // The index holds positions in hits rather than pointers, because growing the vector moves
        // its elements.
        auto [it, inserted] = index.try_emplace(key, hits.size());
        if (inserted) hits.emplace_back(key, Sums{});
        auto& s = hits[it->second].second;
        s.cpu += rows[i].cpuPercent;
        s.memory += *mb;
        ++s.count;
    }
    // Sorts on the unrounded sums, so 5.04 comes before 5.01 though both show as 5.0. Ties keep
    // the order in which their first counted rows appeared.
    std::stable_sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) { return a.second.cpu > b.second.cpu; });
    // The sign is tested before the cast, since -1 as size_t would be a huge limit.
    const size_t n = limit <= 0 ? 0 : std::min(hits.size(), static_cast<size_t>(limit));
    std::vector<ProcessSearchResult> out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i)
        out.push_back({hits[i].first, roundOneDecimal(hits[i].second.cpu), roundOneDecimal(hits[i].second.memory),
                       hits[i].second.count});
    return out;
}

}  // namespace tavro::core
