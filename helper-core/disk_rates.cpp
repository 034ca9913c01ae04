#include "helper-core/disk_rates.h"

#include <algorithm>

namespace tavro::core {

namespace {

// The bytes of `now`'s threads since `before` (a thread not there before counts from 0).
DiskRates::Counters threadsSince(const std::vector<DiskRates::ThreadCounters>& now,
                                 const std::vector<DiskRates::ThreadCounters>* before) {
    DiskRates::Counters sum;
    for (const auto& t : now) {
        DiskRates::Counters from;
        if (before) {
            auto it = std::find_if(before->begin(), before->end(), [&](const auto& b) { return b.tid == t.tid; });
            if (it != before->end()) from = it->counters;
        }
        if (t.counters.bytesRead >= from.bytesRead) sum.bytesRead += t.counters.bytesRead - from.bytesRead;
        if (t.counters.bytesWritten >= from.bytesWritten) sum.bytesWritten += t.counters.bytesWritten - from.bytesWritten;
    }
    return sum;
}

}  // namespace

bool DiskRates::threadsWanted(std::int32_t pid, std::uint64_t startTime, std::uint64_t childFigures,
                              std::int32_t threads, bool hasChild) const {
    // For the next interval: a process that may reap a child in it.
    if (hasChild || (threads == 1 && childFigures != 0)) return true;
    if (childFigures == 0) return false;
    std::lock_guard lock(lock_);
    auto it = baseline_.find(pid);
    // For this interval: it reaped (or is new and has reaped).
    return it == baseline_.end() || it->second.startTime != startTime || it->second.childFigures != childFigures;
}

DiskRates::Measured DiskRates::measure(const std::vector<Row>& rows,
                                       const std::vector<std::pair<std::int32_t, std::uint64_t>>& listed,
                                       std::uint64_t nowNs) {
    std::unordered_map<std::int32_t, std::uint64_t> nowListed(listed.begin(), listed.end());

    // One exchange: overlapping calls each measure against a consistent (counters, time) pair.
    std::unordered_map<std::int32_t, Kept> old;
    std::unordered_map<std::int32_t, std::uint64_t> oldListed;
    std::optional<std::uint64_t> oldNs;
    std::unordered_map<std::int32_t, Kept> baseline;
    baseline.reserve(rows.size());
    {
        std::lock_guard lock(lock_);
        old.swap(baseline_);
        oldListed.swap(listed_);
        listed_ = std::move(nowListed);
        oldNs = atNs_;
        atNs_ = nowNs;
    }
    for (const auto& r : rows) {
        Kept k{r.startTime, r.process, r.childFigures, std::nullopt};
        if (r.threads) {
            k.threads = *r.threads;
        } else if (r.stood) {
            // Not run since: its threads' counters are those kept.
            if (auto it = old.find(r.pid); it != old.end() && it->second.startTime == r.startTime)
                k.threads = it->second.threads;
        }
        baseline.emplace(r.pid, std::move(k));
    }

    Measured out;
    auto keep = [&] {
        std::lock_guard lock(lock_);
        baseline_ = std::move(baseline);
    };
    if (!oldNs) {
        keep();
        return out;
    }
    out.kind = Measured::Kind::tooClose;
    if (nowNs <= *oldNs || !(static_cast<double>(nowNs - *oldNs) / 1e9 > 0.1)) {
        keep();
        return out;
    }
    const double elapsed = static_cast<double>(nowNs - *oldNs) / 1e9;

    out.kind = Measured::Kind::rates;
    for (const auto& r : rows) {
        auto it = old.find(r.pid);
        const Kept* before = it != old.end() && it->second.startTime == r.startTime ? &it->second : nullptr;
        std::optional<Counters> own;
        if (before) {
            if (r.childFigures == before->childFigures) {
                // Reaped nothing: all it gained is its own.
                if (r.process.bytesRead < before->process.bytesRead ||
                    r.process.bytesWritten < before->process.bytesWritten)
                    continue;
                own = Counters{r.process.bytesRead - before->process.bytesRead,
                               r.process.bytesWritten - before->process.bytesWritten};
            } else if (r.threads && before->threads) {
                own = threadsSince(*r.threads, &*before->threads);
            }
        } else {
            auto seen = oldListed.find(r.pid);
            if (seen != oldListed.end() && seen->second == r.startTime) continue;  // there before, unread then
            // Started since the previous pass: from 0.
            if (r.childFigures == 0) own = r.process;
            else if (r.threads) own = threadsSince(*r.threads, nullptr);
        }
        if (!own) {
            out.unknown.insert(r.pid);
            continue;
        }
        const double readRate = static_cast<double>(own->bytesRead) / elapsed;
        const double writeRate = static_cast<double>(own->bytesWritten) / elapsed;
        if (!(readRate > 0) && !(writeRate > 0)) continue;
        if (r.name->empty()) continue;  // nameless
        out.rates.push_back({r.pid, *r.name, roundOneDecimal(readRate), roundOneDecimal(writeRate)});
    }
    std::stable_sort(out.rates.begin(), out.rates.end(),
                     [](const auto& a, const auto& b) { return a.totalBytesPerSec() > b.totalBytesPerSec(); });
    keep();
    return out;
}

void DiskRates::forget() {
    std::lock_guard lock(lock_);
    baseline_.clear();
    listed_.clear();
    atNs_.reset();
}

}  // namespace tavro::core
