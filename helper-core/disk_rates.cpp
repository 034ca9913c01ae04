#include "helper-core/disk_rates.h"

#include <algorithm>
#include <utility>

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
    const Kept* kept = keptOf(baseline_, pid);
    // For this interval: it reaped (or is new and has reaped).
    return !kept || kept->startTime != startTime || kept->childFigures != childFigures;
}

const DiskRates::Kept* DiskRates::keptOf(const std::vector<Kept>& kept, std::int32_t pid) {
    auto it = std::lower_bound(kept.begin(), kept.end(), pid, [](const Kept& k, std::int32_t p) { return k.pid < p; });
    return it != kept.end() && it->pid == pid ? &*it : nullptr;
}

DiskRates::Measured DiskRates::measure(const std::vector<Row>& rows,
                                       std::vector<std::pair<std::int32_t, std::uint64_t>> listed,
                                       std::uint64_t nowNs) {
    if (!std::is_sorted(listed.begin(), listed.end())) std::sort(listed.begin(), listed.end());
    const bool ascending =
        std::is_sorted(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.pid < b.pid; });
    // Only the listed processes without counters are kept apart: the others'
    // baseline tells them (with the same pid and start time) in the next pass.
    if (ascending) {
        auto row = rows.begin();
        std::erase_if(listed, [&](const std::pair<std::int32_t, std::uint64_t>& l) {
            while (row != rows.end() && row->pid < l.first) ++row;
            return row != rows.end() && row->pid == l.first && row->startTime == l.second;
        });
        if (listed.capacity() > 2 * listed.size() + 64) listed.shrink_to_fit();
    }

    // Overlapping calls measure one after the other, each against the counters the one before it kept.
    std::lock_guard lock(lock_);
    const std::vector<std::pair<std::int32_t, std::uint64_t>> oldListed = std::exchange(listed_, std::move(listed));
    const std::optional<std::uint64_t> oldNs = std::exchange(atNs_, nowNs);

    Measured out;
    if (oldNs) {
        out.kind = Measured::Kind::tooClose;
        if (nowNs > *oldNs && static_cast<double>(nowNs - *oldNs) / 1e9 > 0.1) out.kind = Measured::Kind::rates;
    }
    const double elapsed = oldNs && nowNs > *oldNs ? static_cast<double>(nowNs - *oldNs) / 1e9 : 0;
    // The threads' counters kept for processes that have not run since (few hold any).
    std::vector<std::pair<size_t, std::shared_ptr<const std::vector<ThreadCounters>>>> carried;
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        const Kept* before = keptOf(baseline_, r.pid);
        if (before && before->startTime != r.startTime) before = nullptr;
        if (before && r.stood && !r.threads && before->threads) carried.emplace_back(i, before->threads);
        if (out.kind != Measured::Kind::rates) continue;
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
            auto seen = std::lower_bound(oldListed.begin(), oldListed.end(), std::make_pair(r.pid, std::uint64_t{0}));
            if (seen != oldListed.end() && seen->first == r.pid && seen->second == r.startTime)
                continue;  // there before, unread then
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

    // The rows' counters become the baseline in the same room: a table of
    // every process is never held twice (its old room goes before a larger one is taken).
    baseline_.clear();
    if (baseline_.capacity() < rows.size() || baseline_.capacity() > 2 * rows.size() + 64) {
        std::vector<Kept>().swap(baseline_);
        baseline_.reserve(rows.size());
    }
    auto carry = carried.begin();
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        Kept k{r.pid, r.startTime, r.process, r.childFigures, nullptr};
        if (r.threads) {
            k.threads = std::make_shared<const std::vector<ThreadCounters>>(*r.threads);
        } else if (carry != carried.end() && carry->first == i) {
            // Not run since: its threads' counters are those kept.
            k.threads = std::move(carry->second);
        }
        if (carry != carried.end() && carry->first == i) ++carry;
        baseline_.push_back(std::move(k));
    }
    if (!ascending)
        std::stable_sort(baseline_.begin(), baseline_.end(), [](const Kept& a, const Kept& b) { return a.pid < b.pid; });
    return out;
}

void DiskRates::forget() {
    std::lock_guard lock(lock_);
    baseline_.clear();
    listed_.clear();
    atNs_.reset();
}

}  // namespace tavro::core
