/*
 * Folds a process list into one entry per application, with summed CPU and memory, the member pids
 * and a display name. Each process is walked up its parent chain to a group key; the group is then
 * named after its members, or after the parent when that is outside the list. Parent names come
 * from /proc and are kept in a process-wide cache behind its own lock, so aggregations on several
 * threads can share it.
 */
#include "helper-core/process_naming.h"

#include "platform/text.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <string_view>
#include <unordered_map>

namespace tavro::core {

namespace {

// Matched as case-insensitive prefixes in this order; the first hit wins and its spelling here is
// what gets returned.
constexpr std::array<std::string_view, 19> kKnownApps = {
    "Google Chrome", "Microsoft Edge", "Visual Studio", "Sublime Text", "Android Studio", "IntelliJ IDEA", "VS Code",
    "Code Helper",   "Xcode",          "Firefox",       "Safari",       "Slack",          "Discord",       "Spotify",
    "Adobe",         "Creative Cloud", "Affinity",      "Final Cut",    "Logic Pro"};

// Each suffix is tried once, in this order, on what the earlier ones left: "foo Worker Helper"
// loses " Helper", then " Worker", and becomes "Foo".
constexpr std::array<std::string_view, 12> kHelperSuffixes = {
    " Helper", " Renderer", " GPU Process", " Networking", " Web Content", " Plugin",
    " Worker", " Service",  " (GPU)",       " (Renderer)", " Agent",       " XPC"};

// Only ASCII letters change, whatever the locale, so UTF-8 sequences survive and a lowered string
// keeps its length, which the suffix cutting relies on.
char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char upperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = lowerAscii(c);
    return out;
}

// First letter of every space-separated word upper case, the rest lower case.
std::string capitalized(std::string_view s) {
    std::string out(s);
    bool wordStart = true;
    for (auto& c : out) {
        if (c == ' ') {
            wordStart = true;
            continue;
        }
        c = wordStart ? upperAscii(c) : lowerAscii(c);
        wordStart = false;
    }
    return out;
}

// Counts UTF-8 characters by skipping continuation bytes (10xxxxxx), so a two-byte letter counts
// once.
size_t characterCount(std::string_view s) {
    size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// Process-wide and never destroyed, so an aggregation on another thread during exit stays safe.
std::mutex& cacheLock() {
    static auto* m = new std::mutex;
    return *m;
}

std::unordered_map<std::int64_t, std::string>& parentNameCache() {
    static auto* cache = new std::unordered_map<std::int64_t, std::string>;
    return *cache;
}

}  // namespace

// Tries three rules in turn: the third part of a reverse-domain name ("com.acme.editor.helper"
// gives "Editor"), a known application prefix, then suffix removal. A domain-style name with fewer
// than three parts falls through to the later rules.
std::string ProcessNameUtils::extractBaseName(const std::string& name) {
    if (name.rfind("com.", 0) == 0 || name.rfind("org.", 0) == 0) {
        std::vector<std::string_view> parts;
        std::string_view rest(name);
        for (;;) {
            size_t dot = rest.find('.');
            parts.push_back(rest.substr(0, dot));
            if (dot == std::string_view::npos) break;
            rest.remove_prefix(dot + 1);
        }
        if (parts.size() >= 3) return capitalized(parts[2]);
    }

    const std::string lowered = lower(name);
    for (auto app : kKnownApps)
        if (lowered.rfind(lower(app), 0) == 0) return std::string(app);

    std::string working = name;
    for (auto suffix : kHelperSuffixes) {
        std::string lw = lower(working);
        std::string ls = lower(suffix);
        if (lw.size() >= ls.size() && lw.compare(lw.size() - ls.size(), ls.size(), ls) == 0)
            working.resize(working.size() - std::min(working.size(), suffix.size()));
    }

    // A name that still has several words keeps its own capitals; a single word gets an upper-case
    // first letter. It can be empty here if it was nothing but a suffix.
    if (working.find(' ') != std::string::npos) return working;
    if (!working.empty()) working[0] = upperAscii(working[0]);
    return working;
}

// The key is the pid of the topmost listed ancestor, or the negated pid of a parent that is not
// listed, so the two kinds cannot collide. With 10 under 1, 20 under 10 and 30 under 20, all three
// get key 10; two processes under an unlisted 35 share key -35. `visited` must start empty for
// each process.
ProcessAggregator::GroupKey ProcessAggregator::findGroupKey(const ProcessMetricInfo& process,
                                                            const std::map<std::int64_t, ProcessMetricInfo>& byPid,
                                                            std::set<std::int64_t>& visited) {
    const ProcessMetricInfo* p = &process;
    // Walks the parent chain iteratively; a loop ends at the first repeated pid.
    for (;;) {
        if (visited.count(p->pid)) return {p->pid, p->name.str(), std::nullopt};
        visited.insert(p->pid);
        if (!p->ppid || *p->ppid <= 1) return {p->pid, p->name.str(), std::nullopt};
        auto it = byPid.find(*p->ppid);
        if (it == byPid.end()) return {-*p->ppid, ProcessNameUtils::extractBaseName(p->name.str()), *p->ppid};
        p = &it->second;
    }
}

// The outermost bundle wins: "/x/Foo.app/y/Bar.app/z" gives "Foo". When ".app" occurs only inside
// a component, as in "foo.apple", the base name rules apply.
std::string ProcessAggregator::extractAppName(const std::string& command) {
    if (command.find(".app") != std::string::npos) {
        std::string_view rest(command);
        for (;;) {
            size_t slash = rest.find('/');
            std::string_view part = rest.substr(0, slash);
            if (part.size() >= 4 && part.substr(part.size() - 4) == ".app")
                return std::string(part.substr(0, part.size() - 4));
            if (slash == std::string_view::npos) break;
            rest.remove_prefix(slash + 1);
        }
    }
    return ProcessNameUtils::extractBaseName(command);
}

std::optional<std::string> ProcessAggregator::getParentProcessName(std::int64_t pid,
                                                                   const platform::ProcSource& source) {
    {
        // Held only for the lookup and again for the store, not while /proc is read; two threads
        // may both read the same pid, and they store under the same key.
        std::lock_guard lock(cacheLock());
        auto it = parentNameCache().find(pid);
        if (it != parentNameCache().end()) return it->second;
    }
    if (pid < 1 || pid > INT32_MAX) return std::nullopt;
    // The executable's file name, else the kernel's command name: both read
    // from /proc, so no child process is started and nothing can hang.
    std::string command;
    if (auto exe = source.executablePath(static_cast<std::int32_t>(pid))) {
        auto slash = exe->rfind('/');
        command = slash == std::string::npos ? *exe : exe->substr(slash + 1);
    }
    command = std::string(platform::trimmed(command));
    // Reached when the executable path cannot be read or its file name is blank.
    if (command.empty()) {
        auto comm = source.name(static_cast<std::int32_t>(pid));
        if (!comm) return std::nullopt;
        command = std::string(platform::trimmed(*comm));
    }
    // Failures are not cached, so a later call tries again; meanwhile the aggregation falls back
    // to its members' names.
    if (command.empty() || !platform::isValidUtf8(command)) return std::nullopt;
    std::string name = extractAppName(command);
    {
        std::lock_guard lock(cacheLock());
        // Emptying the whole cache at the limit keeps it bounded without tracking the age of
        // entries.
        if (parentNameCache().size() >= parentNameCacheLimit) parentNameCache().clear();
        parentNameCache()[pid] = name;
    }
    return name;
}

std::string ProcessAggregator::mostCommonName(const std::vector<std::string>& names) {
    if (names.empty()) return "Unknown";
    if (names.size() == 1) return names.front();
    std::vector<std::pair<std::string, size_t>> counts;
    for (const auto& n : names) {
        auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& e) { return e.first == n; });
        if (it == counts.end()) counts.emplace_back(n, 1);
        else ++it->second;
    }
    // The highest count wins, then the shorter name, then the one seen first, since the counts
    // were gathered in input order and the sort is stable. With "beta" and "io" once each, "io" is
    // chosen.
    std::stable_sort(counts.begin(), counts.end(), [](const auto& a, const auto& b) {
        if (a.second != b.second) return a.second > b.second;
        return characterCount(a.first) < characterCount(b.first);
    });
    return counts.front().first;
}

std::vector<AggregatedProcess> ProcessAggregator::aggregate(const std::vector<ProcessMetricInfo>& processes,
                                                            ProcessValueType by,
                                                            const std::optional<std::string>& preferUser,
                                                            const platform::ProcSource& source) {
    std::map<std::int64_t, ProcessMetricInfo> byPid;
    // For a pid listed twice, the last record serves the parent walk, though both are still added
    // to the totals below.
    for (const auto& p : processes) byPid[p.pid] = p;

    struct Group {
        std::optional<std::int64_t> parentPid;
        std::vector<std::string> names;
        double cpuTotal = 0;
        double memTotal = 0;
        std::vector<std::pair<std::int64_t, std::optional<std::string>>> pids;
    };
    std::map<std::int64_t, Group> groups;
    for (const auto& p : processes) {
        std::set<std::int64_t> visited;
        auto found = findGroupKey(p, byPid, visited);
        auto [it, inserted] = groups.try_emplace(found.key);
        if (inserted) it->second.parentPid = found.parentPid;
        auto& g = it->second;
        // Under a positive key this is the top ancestor's name, not the member's own, so a child's
        // name does not compete with it.
        g.names.push_back(found.name);
        g.cpuTotal += p.cpuPercent.value_or(0);
        g.memTotal += p.memoryMB.value_or(0);
        g.pids.emplace_back(p.pid, p.user);
    }

    std::vector<AggregatedProcess> out;
    out.reserve(groups.size());
    for (auto& [key, g] : groups) {
        // Puts the preferred user's pids first, ascending within each part; a process without a
        // user goes to the second part. With no preference the pids keep input order.
        if (preferUser) {
            std::stable_sort(g.pids.begin(), g.pids.end(), [&](const auto& a, const auto& b) {
                bool pa = a.second == preferUser, pb = b.second == preferUser;
                if (pa != pb) return pa;
                return a.first < b.first;
            });
        }
        std::vector<std::int64_t> pids;
        pids.reserve(g.pids.size());
        for (const auto& e : g.pids) pids.push_back(e.first);

        std::string baseName;
        if (key < 0 && g.parentPid) {
            auto parent = getParentProcessName(*g.parentPid, source);
            baseName = parent ? *parent : mostCommonName(g.names);
        } else {
            baseName = mostCommonName(g.names);
        }
        // A total of zero is reported as absent, so a group whose members have no figures looks
        // the same as an idle one.
        auto total = [](double v) -> std::optional<double> {
            if (v > 0) return roundOneDecimal(v);
            return std::nullopt;  // also for NaN
        };
        // std::move is only a cast here and the list is taken inside emplace_back, so the size is
        // still the full count whatever the argument order.
        out.emplace_back(std::move(baseName), static_cast<std::int64_t>(pids.size()), total(g.cpuTotal),
                         total(g.memTotal), std::move(pids));
    }
    // Largest first, an absent total counting as zero. Ties keep the ascending key order of the
    // map, so groups under an unlisted parent precede the others.
    std::stable_sort(out.begin(), out.end(), [by](const AggregatedProcess& a, const AggregatedProcess& b) {
        const auto& va = by == ProcessValueType::memory ? a.totalMemory() : a.totalCPU();
        const auto& vb = by == ProcessValueType::memory ? b.totalMemory() : b.totalCPU();
        return va.value_or(0) > vb.value_or(0);
    });
    return out;
}

size_t ProcessAggregator::parentNameCacheSize() {
    std::lock_guard lock(cacheLock());
    return parentNameCache().size();
}

void ProcessAggregator::clearParentNameCache() {
    std::lock_guard lock(cacheLock());
    parentNameCache().clear();
}

// Created at the first call and never destroyed, so the reference stays valid during exit too.
const platform::ProcSource& ProcessAggregator::defaultSource() {
    static const auto* source = new platform::ProcSource;
    return *source;
}

}  // namespace tavro::core
