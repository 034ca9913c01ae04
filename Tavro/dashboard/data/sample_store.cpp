/*
 * Packs metric records into a compact store of samples and gives views over it in time order.
 * addSample flattens a record into fixed figures plus ranges in shared entry arrays, with names
 * held as ids of the part's own pool. The builder appends parts in the order given, shifts their
 * offsets and translates their ids, and finish settles hosts, system records and time order before
 * it hands the store over. A background thread may be touching reserved array room meanwhile, so
 * it is stopped before those arrays move or leave the builder. Views share the store and hold
 * positions in an order list.
 */
#include "sample_store.h"

#include "Tavro/dashboard/data/timestamps.h"
#include "platform/memory_pages.h"

#include <algorithm>
#include <map>
#include <numeric>

namespace tavro::dashboard {

// Ids are dense and start at 0 in order of first appearance, so they can index plain arrays such
// as the builder's partNames_. An id stays valid until clear.
NameId NamePool::intern(std::string_view text) {
    if (auto it = ids_.find(text); it != ids_.end()) return it->second;
    const auto id = static_cast<NameId>(texts_.size());
    auto [it, inserted] = ids_.emplace(std::string(text), id);
    // The text is stored once, as the map's key, and texts_ points at it. This needs a map whose
    // keys keep their address while it grows.
    texts_.push_back(&it->first);
    return id;
}

// Both go together: texts_ points into ids_, so clearing only the map would leave dangling
// pointers.
void NamePool::clear() {
    ids_.clear();
    texts_.clear();
}

namespace {

// Limits a 64-bit pid to the 32 bits an entry holds instead of letting it wrap: 5000000000 becomes
// 2147483647.
std::int32_t clampPid(std::int64_t pid) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(pid, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
}

double orAbsent(const std::optional<double>& v) { return v ? *v : DashboardSample::kAbsent; }
double orAbsent(const std::optional<std::int64_t>& v) {
    return v ? static_cast<double>(*v) : DashboardSample::kAbsent;
}

template <class Array>
void reserveMore(Array& v, std::size_t n) {
    if (v.capacity() < n) v.reserve(n);
}

constexpr std::size_t kDiskEntriesKept = 5;

using namespace figure_bounds;

// Leaves out what lies outside [lo, hi] (as kLeftOut); `leftOut` records that it did.
struct Bounds {
    // Sticky over one sample: addSample uses a single Bounds for all its figures and turns this
    // into the hasLeftOutFigures flag at the end.
    bool leftOut = false;
    // Both limits are allowed values. An absent figure passes through unchanged and does not count
    // as left out, so the two cases stay distinct.
    double operator()(double v, double lo, double hi) {
        if (!present(v) || (v >= lo && v <= hi)) return v;
        leftOut = true;
        return kLeftOut;
    }
    // For integers, which have no marker value here: the caller decides what to do on false, such
    // as storing 0, leaving a flag unset or dropping the entry.
    bool fits(std::int64_t v, std::int64_t lo, std::int64_t hi) {
        if (v >= lo && v <= hi) return true;
        leftOut = true;
        return false;
    }
    void check(std::optional<std::int64_t>& v, std::int64_t lo, std::int64_t hi) {
        if (v && !fits(*v, lo, hi)) v.reset();
    }
};

// The date a timestamp names, as yyyymmdd; 0 when it names none.
std::uint32_t dateOf(std::string_view timestamp) {
    // Takes the date as written, with no shift for the UTC offset: "2024-03-05T23:30" gives
    // 20240305. Only the digits and the two dashes are checked, not the calendar, since the result
    // serves as part of a key.
    if (timestamp.size() < 10 || timestamp[4] != '-' || timestamp[7] != '-') return 0;
    std::uint32_t value = 0;
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
        const char c = timestamp[i];
        if (c < '0' || c > '9') return 0;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    return value;
}

}  // namespace

std::size_t SampleStore::memoryBytes() const {
    // Counts capacity rather than size, so room reserved ahead by noteBytesRead is included
    // although it may never have been touched. The flat 64 bytes added per name make this an
    // estimate.
    std::size_t bytes = samples_.capacity() * sizeof(DashboardSample) + processes_.capacity() * sizeof(ProcessEntry) +
                        network_.capacity() * sizeof(NetworkEntry) + disk_.capacity() * sizeof(DiskEntry) +
                        text_.capacity() + systemRecords_.capacity() * sizeof(model::SystemInfo);
    if (timeOrder_) bytes += timeOrder_->capacity() * sizeof(std::uint32_t);
    for (std::size_t i = 0; i < names_.size(); ++i) bytes += names_.text(static_cast<NameId>(i)).capacity() + 64;
    return bytes;
}

// Fills the fields whose group the sample carries and leaves the others at their defaults. The
// system record, CPU count, total memory and network list are added only on request.
CompactMetric SampleStore::compactMetric(const DashboardSample& s, bool includeSystemInfo) const {
    CompactMetric c;
    c.timestamp = std::string(timestamp(s));
    c.hostname = hostname(s);
    if (s.has(DashboardSample::hasMemory)) {
        c.memoryActiveMB = optionalOf(s.activeMB);
        c.memoryWiredMB = optionalOf(s.wiredMB);
        c.memoryCompressedMB = optionalOf(s.compressedMB);
        if (s.pressureString != kNoName) c.pressureString = name(s.pressureString);
    }
    if (s.has(DashboardSample::hasCpu) && s.thermalState != kNoName) c.thermalState = name(s.thermalState);
    auto compact = [&](std::span<const ProcessEntry> entries) {
        std::vector<CompactProcess> out;
        out.reserve(entries.size());
        // A process entry has no way to say "absent" here, so a figure that is not present comes
        // out as 0.
        for (const auto& e : entries)
            out.push_back({name(e.name), present(e.cpuPercent) ? e.cpuPercent : 0.0,
                           present(e.memoryMB) ? e.memoryMB : 0.0});
        return out;
    };
    if (s.has(DashboardSample::hasTopCPU)) c.topCPU = compact(topCPU(s));
    if (s.has(DashboardSample::hasTopMemory)) c.topMemory = compact(topMemory(s));
    if (includeSystemInfo) {
        if (const auto* info = systemInfo(s)) c.system = *info;
        if (s.has(DashboardSample::hasCpu)) c.cpuCount = s.cpuCount;
        if (s.has(DashboardSample::hasMemory)) c.totalMemoryMB = optionalOf(s.totalMB);
        if (s.has(DashboardSample::hasTopNetwork)) {
            // Engaged before the loop, so a sample whose network list is empty differs from one
            // that had no such list.
            c.topNetwork.emplace();
            for (const auto& e : topNetwork(s)) c.topNetwork->push_back({e.pid, name(e.name), e.bytesIn, e.bytesOut});
        }
    }
    return c;
}

// ---- parts ---------------------------------------------------------------------

void SampleStorePart::clear() {
    samples_.clear();
    processes_.clear();
    network_.clear();
    disk_.clear();
    text_.clear();
    names_.clear();
    lastNames_.clear();
    newestSystem_.clear();
}

// The slot affects speed only: on a mismatch the pool is asked, so the id is right whatever slot
// is passed. A new slot starts as kNoName, which is tested first because it is no valid index into
// the pool.
NameId SampleStorePart::name(std::string_view text, std::size_t slot) {
    // Consecutive samples list mostly the same names in the same places: a
    // comparison with the name last seen at this place spares the hash.
    if (slot >= lastNames_.size()) lastNames_.resize(slot + 1, kNoName);
    NameId& last = lastNames_[slot];
    if (last != kNoName && names_.text(last) == text) return last;
    last = names_.intern(text);
    return last;
}

void SampleStorePart::add(model::SystemMetrics&& m, bool figuresLeftOut) {
    // The system record is taken out before the call, because addSample reads the sample as const
    // and moves from the record passed beside it.
    auto system = std::move(m.system);
    m.system.reset();
    addSample(m, system, figuresLeftOut);
}

void SampleStorePart::add(const model::SystemMetrics& m, bool figuresLeftOut) {
    // A copy, since addSample may move from it and the caller's sample must stay as it was.
    auto system = m.system;
    addSample(m, system, figuresLeftOut);
}

void SampleStorePart::addSample(const model::SystemMetrics& m, std::optional<model::SystemInfo>& system,
                                bool figuresLeftOut) {
    DashboardSample s;
    Bounds bound;
    // The index this sample will have in samples_, as it is pushed at the end of this method. It
    // is local to the part; append shifts it by the number of samples already in the store.
    const auto readIndex = static_cast<std::uint32_t>(samples_.size());
    s.textOffset = static_cast<std::uint32_t>(text_.size());
    s.textLength = static_cast<std::uint32_t>(m.timestamp.size());
    text_.append(m.timestamp);
    // The text is kept whether or not it parses. Without hasInstant the instant has no meaning,
    // and the sample sorts ahead of all the dated ones.
    if (auto d = parseTimestamp(m.timestamp)) {
        s.flags |= DashboardSample::hasInstant;
        s.instantNs = std::chrono::duration_cast<std::chrono::nanoseconds>(d->time_since_epoch()).count();
    }
    if (auto offset = timestampUtcOffset(m.timestamp)) {
        s.flags |= DashboardSample::hasOffset;
        s.utcOffsetSeconds = *offset;
    }
    s.host = name(m.hostname, kHostSlot);
    if (m.cpu) {
        s.flags |= DashboardSample::hasCpu;
        s.userPercent = bound(orAbsent(m.cpu->userPercent), 0, kMaxSharePercent);
        s.systemPercent = bound(orAbsent(m.cpu->systemPercent), 0, kMaxSharePercent);
        s.idlePercent = bound(orAbsent(m.cpu->idlePercent), 0, kMaxSharePercent);
        // An impossible count is stored as 0, and the sample is marked as having figures left out.
        s.cpuCount = bound.fits(m.cpu->cpuCount, 0, kMaxCpuCount) ? m.cpu->cpuCount : 0;
        s.thermalLevel = bound(orAbsent(m.cpu->thermalLevel), -1, 3);
        if (m.cpu->thermalState) s.thermalState = names_.intern(*m.cpu->thermalState);
    }
    if (m.memory) {
        s.flags |= DashboardSample::hasMemory;
        s.totalMB = bound(orAbsent(m.memory->totalMB), 0, kMaxMemoryMB);
        s.activeMB = bound(orAbsent(m.memory->activeMB), 0, kMaxMemoryMB);
        s.wiredMB = bound(orAbsent(m.memory->wiredMB), 0, kMaxMemoryMB);
        s.compressedMB = bound(orAbsent(m.memory->compressedMB), 0, kMaxMemoryMB);
        s.freeMB = bound(orAbsent(m.memory->freeMB), 0, kMaxMemoryMB);
        s.swapUsedMB = bound(orAbsent(m.memory->swapUsedMB), 0, kMaxMemoryMB);
        s.pressureLevel = bound(orAbsent(m.memory->pressureLevel), 0, 4);
        if (m.memory->pressureString) s.pressureString = names_.intern(*m.memory->pressureString);
    }
    if (m.disk) {
        s.flags |= DashboardSample::hasDisk;
        s.readKBPerSec = bound(orAbsent(m.disk->readKBPerSec), 0, kMaxDiskKBPerSec);
        s.writeKBPerSec = bound(orAbsent(m.disk->writeKBPerSec), 0, kMaxDiskKBPerSec);
        s.freeGB = bound(orAbsent(m.disk->freeGB), 0, kMaxDiskGB);
    }
    if (m.network) {
        s.flags |= DashboardSample::hasNetwork;
        // Byte counts show their absence by a flag: hasBytesIn stays unset both when the figure is
        // missing and when it is out of bounds, so bytesIn must not be read without it.
        if (m.network->bytesIn && bound.fits(*m.network->bytesIn, 0, kMaxBytesPerSample)) {
            s.flags |= DashboardSample::hasBytesIn;
            s.bytesIn = *m.network->bytesIn;
        }
        if (m.network->bytesOut && bound.fits(*m.network->bytesOut, 0, kMaxBytesPerSample)) {
            s.flags |= DashboardSample::hasBytesOut;
            s.bytesOut = *m.network->bytesOut;
        }
    }
    if (m.gpu) {
        s.flags |= DashboardSample::hasGpu;
        s.deviceUtilization = bound(orAbsent(m.gpu->deviceUtilization), 0, kMaxSharePercent);
        s.rendererUtilization = bound(orAbsent(m.gpu->rendererUtilization), 0, kMaxSharePercent);
        s.tilerUtilization = bound(orAbsent(m.gpu->tilerUtilization), 0, kMaxSharePercent);
    }
    if (m.power) {
        s.flags |= DashboardSample::hasPower;
        s.batteryPercent = bound(orAbsent(m.power->batteryPercent), 0, kMaxSharePercent);
    }
    if (m.processes) {
        s.flags |= DashboardSample::hasProcesses;
        auto addProcesses = [&](const std::optional<core::RecordList<core::ProcessMetricInfo>>& list, EntryRange& range,
                                DashboardSample::Flag flag, std::size_t firstSlot) {
            if (!list) return;
            // Set even for an empty list, which keeps "listed nothing" apart from "had no list".
            // Both process lists go into processes_, one after the other, and a range tells which
            // entries belong to which.
            s.flags |= flag;
            range.offset = static_cast<std::uint32_t>(processes_.size());
            range.count = static_cast<std::uint32_t>(list->size());
            std::size_t i = firstSlot;
            for (const auto& p : *list)
                processes_.push_back({clampPid(p.pid), name(p.name, i++), bound(orAbsent(p.cpuPercent), 0, kMaxProcessPercent),
                                      bound(orAbsent(p.memoryMB), 0, kMaxMemoryMB)});
        };
        addProcesses(m.processes->topCPU, s.topCPU, DashboardSample::hasTopCPU, kCpuSlots);
        addProcesses(m.processes->topMemory, s.topMemory, DashboardSample::hasTopMemory, kMemorySlots);
        if (const auto& list = m.processes->topNetwork) {
            s.flags |= DashboardSample::hasTopNetwork;
            s.topNetwork.offset = static_cast<std::uint32_t>(network_.size());
            std::size_t i = kNetworkSlots;
            // An entry with impossible counts is left out of its list.
            for (const auto& p : *list)
                if (bound.fits(p.bytesIn, 0, kMaxBytesPerSample) & bound.fits(p.bytesOut, 0, kMaxBytesPerSample))
                    network_.push_back({clampPid(p.pid), name(p.name, i++), p.bytesIn, p.bytesOut});
            // Counted after the loop, as entries may have been dropped: of 5 entries with one
            // negative count, 4 are in the range.
            s.topNetwork.count = static_cast<std::uint32_t>(network_.size() - s.topNetwork.offset);
        }
        if (const auto& list = m.processes->topDisk) {
            s.flags |= DashboardSample::hasTopDisk;
            s.topDisk.offset = static_cast<std::uint32_t>(disk_.size());
            auto rate = [&](double v) { return v >= 0 && v <= kMaxBytesPerSec; };
            // The limit applies to entries kept, not entries read, so a later one takes the place
            // of one left out: of 7 entries with the third impossible, the first, second, fourth,
            // fifth and sixth stay. Entries after the limit is reached are not looked at and
            // cannot mark the sample.
            for (std::size_t i = 0; i < list->size() && disk_.size() - s.topDisk.offset < kDiskEntriesKept; ++i) {
                const auto& p = (*list)[i];
                if (!rate(p.readBytesPerSec) || !rate(p.writeBytesPerSec)) {
                    bound.leftOut = true;
                    continue;
                }
                disk_.push_back({clampPid(p.pid), name(p.name, kDiskSlots + i), p.readBytesPerSec, p.writeBytesPerSec});
            }
            s.topDisk.count = static_cast<std::uint32_t>(disk_.size() - s.topDisk.offset);
        }
    }
    if (system) {
        s.flags |= DashboardSample::hasSystem;
        bound.check(system->uptimeSeconds, 0, kMaxUptimeSeconds);
        bound.check(system->performanceCores, 0, kMaxCpuCount);
        bound.check(system->efficiencyCores, 0, kMaxCpuCount);
        bound.check(system->gpuCores, 0, kMaxCpuCount);
        // Only the newest system record of each host and date can reach the
        // side panel (a shown day holds one date of each host).
        SystemCandidate candidate{s.has(DashboardSample::hasInstant), s.instantNs, readIndex, {}};
        // try_emplace makes an empty candidate for a new key, which first then tells to fill
        // without a comparison. The record is moved only when it wins.
        const auto [it, first] = newestSystem_.try_emplace(systemKey(s.host, dateOf(m.timestamp)));
        if (first || candidate.replaces(it->second)) {
            candidate.info = std::move(*system);
            it->second = std::move(candidate);
        }
    }
    // Has to follow the last use of bound, the system record's checks included, or figures left
    // out there would go unmarked.
    if (figuresLeftOut || bound.leftOut) s.flags |= DashboardSample::hasLeftOutFigures;
    samples_.push_back(s);
}

// ---- the builder ---------------------------------------------------------------

namespace {
// Samples added one at a time are appended in parts of this many.
constexpr std::size_t kPendingSamples = 256;
}  // namespace

SampleStoreBuilder::SampleStoreBuilder() : store_(std::make_unique<SampleStore>()) {}

// The thread has to be joined before the members go: it touches the store's arrays, and destroying
// a std::thread that is still joinable ends the program.
SampleStoreBuilder::~SampleStoreBuilder() { stopPrefault(); }

// Starts a thread that touches the reserved room of the big arrays ahead of the appends. It must
// not be called while one is joinable, because assigning over such a std::thread ends the program;
// reserved_ allows one start per store, and finish stops the thread before resetting it. The
// regions are raw addresses, good only until an array moves.
void SampleStoreBuilder::startPrefault() {
    struct Region {
        char* begin;
        std::size_t bytes;
    };
    std::vector<Region> regions;
    auto add = [&](auto& array) {
        using T = typename std::remove_reference_t<decltype(array)>::value_type;
        const std::size_t bytes = array.capacity() * sizeof(T);
        if (bytes >= detail::kBigArrayBytes) regions.push_back({reinterpret_cast<char*>(array.data()), bytes});
    };
    auto& st = *store_;
    add(st.samples_);
    add(st.processes_);
    add(st.network_);
    add(st.disk_);
    if (regions.empty()) return;
    prefaultStop_ = false;
    // The appends fill every array at once, each in its own proportion: the
    // arrays are faulted in side by side, a share of each per step, so the
    // prefault keeps ahead of all of them. Mapped arrays start on a page
    // boundary; a stop takes effect after the step under way.
    prefault_ = std::thread([this, regions = std::move(regions)] {
        constexpr std::size_t kSteps = 64, kPage = 4096;
        for (std::size_t step = 0; step < kSteps; ++step) {
            for (const auto& r : regions) {
                if (prefaultStop_.load(std::memory_order_relaxed)) return;
                // Both ends are rounded down to a page, so consecutive steps meet without overlap.
                // A region of 1048576 bytes is cut into steps of 16384: step 1 covers 16384 to
                // 32768. The last step runs to the true end, and a step that rounds to nothing is
                // skipped.
                const std::size_t from = r.bytes * step / kSteps / kPage * kPage;
                const std::size_t to = step + 1 == kSteps ? r.bytes : r.bytes * (step + 1) / kSteps / kPage * kPage;
                if (to > from && !platform::prefaultPages(r.begin + from, to - from)) return;
            }
        }
    });
}

// On return the thread has ended and the arrays may move. Calling it with no thread running does
// nothing, so callers need not check.
void SampleStoreBuilder::stopPrefault() {
    if (!prefault_.joinable()) return;
    prefaultStop_ = true;
    prefault_.join();
}

std::size_t SampleStoreBuilder::size() const { return store_->samples_.size() + pending_.size(); }

// Samples gather in pending_ and reach the store in batches, so names are translated once per
// batch and not once per entry.
void SampleStoreBuilder::add(const model::SystemMetrics& sample, bool figuresLeftOut) {
    pending_.add(sample, figuresLeftOut);
    if (pending_.size() >= kPendingSamples) flush();
}

void SampleStoreBuilder::add(model::SystemMetrics&& sample, bool figuresLeftOut) {
    pending_.add(std::move(sample), figuresLeftOut);
    if (pending_.size() >= kPendingSamples) flush();
}

void SampleStoreBuilder::flush() {
    if (!pending_.empty()) append(pending_);
}

void SampleStoreBuilder::noteBytesRead(std::uint64_t bytesRead, std::uint64_t totalBytes) {
    // Acts once per store, and only after 64 samples, so that the averages below rest on something
    // and n cannot be 0.
    if (reserved_ || bytesRead == 0 || size() < 64) return;
    // The pending samples must be in the store before its arrays are measured.
    flush();
    auto& st = *store_;
    const std::size_t n = st.samples_.size();
    reserved_ = true;
    // Reserved but untouched room costs address space, not memory: aim a
    // little high so the arrays are never copied while they grow.
    const double perSample = static_cast<double>(bytesRead) / static_cast<double>(n);
    // With 1000 samples from 1000000 of 50000000 bytes, a sample takes 1000 bytes and 50000 are
    // expected; a tenth more plus 64 gives 55064. scaled applies the same growth to the entry
    // arrays: 10000 process entries so far become 550656.
    const auto expected = static_cast<std::size_t>(static_cast<double>(totalBytes) / perSample * 1.1) + 64;
    auto scaled = [&](std::size_t have) { return static_cast<std::size_t>(double(have) / double(n) * double(expected)) + 16; };
    reserveMore(st.samples_, expected);
    reserveMore(st.processes_, scaled(st.processes_.size()));
    reserveMore(st.network_, scaled(st.network_.size()));
    reserveMore(st.disk_, scaled(st.disk_.size()));
    st.text_.reserve(scaled(st.text_.size()));
    startPrefault();
}

// Moves a part's contents to the end of the store and leaves the part empty for reuse. Parts must
// come in reading order, because the read index decides ties in time.
void SampleStoreBuilder::append(SampleStorePart& part) {
    if (&part != &pending_) flush();  // samples added one at a time came first
    auto& st = *store_;
    // Arrays about to move: the prefault must not touch their old room.
    if (prefault_.joinable() && (st.samples_.size() + part.samples_.size() > st.samples_.capacity() ||
                                 st.processes_.size() + part.processes_.size() > st.processes_.capacity() ||
                                 st.network_.size() + part.network_.size() > st.network_.capacity() ||
                                 st.disk_.size() + part.disk_.size() > st.disk_.capacity()))
        stopPrefault();
    // The part's names as the store's.
    partNames_.resize(part.names_.size());
    // Entry i is the store's id for the part's id i. Names the store already knows get their
    // existing id, so one text has one id throughout the store.
    for (std::size_t i = 0; i < partNames_.size(); ++i) partNames_[i] = st.names_.intern(part.names_.text(static_cast<NameId>(i)));
    const auto id = [&](NameId local) { return local == kNoName ? kNoName : partNames_[local]; };

    // All bases are read before anything is appended, since they are the part's starting points in
    // the store. With 300 process entries there already, a range at offset 12 in the part starts
    // at 312.
    const auto sampleBase = static_cast<std::uint32_t>(st.samples_.size());
    const auto textBase = static_cast<std::uint32_t>(st.text_.size());
    const auto processBase = static_cast<std::uint32_t>(st.processes_.size());
    const auto networkBase = static_cast<std::uint32_t>(st.network_.size());
    const auto diskBase = static_cast<std::uint32_t>(st.disk_.size());
    st.text_.append(part.text_);
    for (const auto& e : part.processes_) st.processes_.push_back({e.pid, id(e.name), e.cpuPercent, e.memoryMB});
    for (const auto& e : part.network_) st.network_.push_back({e.pid, id(e.name), e.bytesIn, e.bytesOut});
    for (const auto& e : part.disk_) st.disk_.push_back({e.pid, id(e.name), e.readBytesPerSec, e.writeBytesPerSec});
    for (auto s : part.samples_) {
        s.textOffset += textBase;
        s.host = id(s.host);
        s.thermalState = id(s.thermalState);
        s.pressureString = id(s.pressureString);
        s.topCPU.offset += processBase;
        // The same base as topCPU, as both lists live in processes_.
        s.topMemory.offset += processBase;
        s.topNetwork.offset += networkBase;
        s.topDisk.offset += diskBase;
        st.samples_.push_back(s);
    }
    // The part's newest system record of a host and date is the newest so far
    // when it is at least as new as the one before (the later read wins a tie).
    for (auto& [key, candidate] : part.newestSystem_) {
        // The key holds the host id in its upper 32 bits and the date in its lower 32. The host id
        // is the part's own and has to be translated before it can be compared with the builder's
        // records.
        const NameId host = partNames_[static_cast<NameId>(key >> 32)];
        const auto [it, first] =
            newestSystem_.try_emplace(SampleStorePart::systemKey(host, static_cast<std::uint32_t>(key)));
        if (first || candidate.replaces(it->second)) {
            it->second = std::move(candidate);
            it->second.readIndex += sampleBase;
        }
    }
    part.clear();
}

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Whether `name` fits `pattern`, each U+FFFD of which stands for any run of
// characters (an empty one too).
bool fitsMended(std::string_view pattern, std::string_view name) {
    const auto cut = pattern.find(kReplacement);
    if (cut == std::string_view::npos) return pattern == name;
    // A name shorter than the pattern's start fails here too, so the loop below begins inside the
    // name or at its end.
    if (name.substr(0, cut) != pattern.substr(0, cut)) return false;
    const auto rest = pattern.substr(cut + kReplacement.size());
    // Tries each possible end of the damaged run and matches the rest of the pattern by recursion.
    // For "mac", U+FFFD, "book" against "macXYbook", the tail "book" matches once "XY" is skipped.
    // Each further mark nests another such loop.
    for (std::size_t from = cut; from <= name.size(); ++from)
        if (fitsMended(rest, name.substr(from))) return true;
    return false;
}

}  // namespace

// Gives samples whose host name contains U+FFFD the id of the intact host it stands for, where
// that is unambiguous. Runs in finish, once all hosts are known and before system records are
// attached, so that joined hosts share one record per date.
void SampleStoreBuilder::joinMendedHosts() {
    auto& st = *store_;
    std::vector<char> used(st.names_.size(), 0);
    // Marks the names used as hosts; the pool also holds process names and state strings, which
    // must not be taken for hosts.
    for (const auto& s : st.samples_) used[s.host] = 1;
    std::vector<NameId> clean, mended;
    for (NameId id = 0; id < used.size(); ++id) {
        if (!used[id]) continue;
        (st.names_.text(id).find(kReplacement) == std::string::npos ? clean : mended).push_back(id);
    }
    if (mended.empty() || clean.empty()) return;
    std::unordered_map<NameId, NameId> to;
    for (NameId m : mended) {
        std::optional<NameId> match;
        bool several = false;
        // A name damaged all over is not searched (the walk grows with each
        // mended place); it can still be the only host's.
        const std::string& pattern = st.names_.text(m);
        std::size_t places = 0;
        for (auto at = pattern.find(kReplacement); at != std::string::npos; at = pattern.find(kReplacement, at + 1)) ++places;
        for (NameId c : clean) {
            if (places > 4 || pattern.size() > 256 || !fitsMended(pattern, st.names_.text(c))) continue;
            // True from the second match on, and further matches keep it true. A name that fits
            // several hosts is then left as it is.
            several = match.has_value();
            match = c;
        }
        if (several) continue;
        // With a single intact host, a damaged name goes to it even though the pattern did not fit
        // or was not searched.
        if (!match && clean.size() == 1) match = clean.front();
        if (match) to[m] = *match;
    }
    if (to.empty()) return;
    for (auto& s : st.samples_)
        if (auto it = to.find(s.host); it != to.end()) s.host = it->second;
    std::unordered_map<std::uint64_t, SampleStorePart::SystemCandidate> joined;
    for (auto& [key, candidate] : newestSystem_) {
        NameId host = static_cast<NameId>(key >> 32);
        if (auto it = to.find(host); it != to.end()) host = it->second;
        // Two old keys can now fall together, when both spellings had a record for the same date;
        // the newer record wins, as in append.
        const auto [at, first] = joined.try_emplace(SampleStorePart::systemKey(host, static_cast<std::uint32_t>(key)));
        if (first || candidate.replaces(at->second)) at->second = std::move(candidate);
    }
    newestSystem_ = std::move(joined);
}

// Hands over the store and leaves the builder empty for another. The order matters: flush adds the
// last samples, the thread has to end before the arrays pass out of the builder's control, and
// hosts are joined before their records are fixed.
std::shared_ptr<const SampleStore> SampleStoreBuilder::finish() {
    flush();
    stopPrefault();
    joinMendedHosts();
    auto& st = *store_;
    for (auto& [key, best] : newestSystem_) {
        // readIndex is a position in samples_, which append never reorders, so the record lands on
        // the sample it came with.
        st.samples_[best.readIndex].systemRecord = static_cast<std::uint32_t>(st.systemRecords_.size());
        st.systemRecords_.push_back(std::move(best.info));
    }
    newestSystem_.clear();
    auto order = std::make_shared<std::vector<std::uint32_t>>(st.samples_.size());
    std::iota(order->begin(), order->end(), 0u);
    const auto& samples = st.samples_;
    // Sorts positions and leaves the samples in reading order. Being stable, it keeps equal
    // instants, and the undated samples among themselves, in the order they were read.
    std::stable_sort(order->begin(), order->end(), [&](std::uint32_t a, std::uint32_t b) {
        const auto& x = samples[a];
        const auto& y = samples[b];
        const bool px = x.has(DashboardSample::hasInstant), py = y.has(DashboardSample::hasInstant);
        if (px != py) return !px;  // unparsed first
        return px && x.instantNs < y.instantNs;
    });
    st.timeOrder_ = std::move(order);
    std::shared_ptr<const SampleStore> done(store_.release());
    store_ = std::make_unique<SampleStore>();
    reserved_ = false;
    return done;
}

// end_ is computed from order_ and not from the parameter, which has been moved from by then;
// order_ must therefore be declared before end_. Without an order the view is empty.
SampleView::SampleView(std::shared_ptr<const SampleStore> store, std::shared_ptr<const std::vector<std::uint32_t>> order)
    : store_(std::move(store)), order_(std::move(order)), begin_(0), end_(order_ ? order_->size() : 0) {}

SampleView SampleView::all(std::shared_ptr<const SampleStore> store) {
    // Fetched in a statement of its own, because the next line moves the store away. A null store
    // gives an empty view.
    auto order = store ? store->timeOrderShared() : nullptr;
    return SampleView(std::move(store), std::move(order));
}

// Positions count from the start of this view and are cut to its size: of 100 samples, slice(90,
// 200) gives the last 10, and slice(60, 50) gives none. The order list is shared, not copied.
SampleView SampleView::slice(std::size_t from, std::size_t to) const {
    SampleView v = *this;
    to = std::min(to, size());
    from = std::min(from, to);
    v.begin_ = begin_ + from;
    v.end_ = begin_ + to;
    return v;
}

// Gives the number of undated samples: 0 when all are dated, size() when none is. The binary
// search holds only for a view in time order.
std::size_t SampleView::firstParsed() const {
    // Unparsed samples come first in time order: find the boundary.
    std::size_t lo = 0, hi = size();
    while (lo < hi) {
        std::size_t mid = lo + (hi - lo) / 2;
        if ((*this)[mid].has(DashboardSample::hasInstant)) hi = mid;
        else lo = mid + 1;
    }
    return lo;
}

// Both ends belong to the range: with instants 10, 20, 20 and 30, range(20, 20) gives the two in
// the middle. Undated samples are never included, as the search starts behind them.
SampleView SampleView::range(Date start, Date end) const {
    const auto ns = [](Date d) { return std::chrono::duration_cast<std::chrono::nanoseconds>(d.time_since_epoch()).count(); };
    const std::int64_t a = ns(start), b = ns(end);
    std::size_t lo = firstParsed(), hi = size();
    while (lo < hi) {  // first instant >= a
        std::size_t mid = lo + (hi - lo) / 2;
        if ((*this)[mid].instantNs < a) lo = mid + 1;
        else hi = mid;
    }
    const std::size_t from = lo;
    // lo stays where the first search ended, since the end cannot lie before the start.
    hi = size();
    while (lo < hi) {  // first instant > b
        std::size_t mid = lo + (hi - lo) / 2;
        if ((*this)[mid].instantNs <= b) lo = mid + 1;
        else hi = mid;
    }
    return a > b ? slice(from, from) : slice(from, lo);
}

std::vector<std::string> SampleView::hostnames() const {
    // Indexed by name id, so a host's text is fetched once however many samples it has.
    std::vector<bool> seen(store_ ? store_->nameCount() : 0);
    std::vector<std::string> out;
    for (std::size_t i = 0; i < size(); ++i) {
        const auto host = (*this)[i].host;
        if (!seen[host]) {
            seen[host] = true;
            out.push_back(store_->name(host));
        }
    }
    std::sort(out.begin(), out.end());  // byte order: every upper-case letter before any lower-case one
    return out;
}

std::vector<std::pair<std::string, SampleView>> SampleView::groupByHost() const {
    std::map<NameId, std::shared_ptr<std::vector<std::uint32_t>>> groups;
    for (std::size_t i = 0; i < size(); ++i) {
        auto& g = groups[(*this)[i].host];
        if (!g) g = std::make_shared<std::vector<std::uint32_t>>();
        // Stores the sample's index in the store, not its position in this view. Samples are
        // visited in view order, so each group keeps the time order that firstParsed and range
        // depend on.
        g->push_back((*order_)[begin_ + i]);
    }
    std::vector<std::pair<std::string, SampleView>> out;
    for (auto& [host, indices] : groups) out.emplace_back(store_->name(host), SampleView(store_, std::move(indices)));
    // The map was ordered by id, that is by first appearance in the pool; callers get the hosts by
    // name.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return out;
}

// Cuts the dated samples into runs wherever two neighbours lie more than kStrayGap apart, then
// drops the small runs. The view must be in time order. Undated samples are counted in undated and
// are not part of the result.
SampleView keepMainSpan(const SampleView& view, std::size_t& strayDates, std::size_t& undated) {
    const std::size_t first = view.firstParsed(), n = view.size();
    undated = first;
    strayDates = 0;
    if (first == n) return view.slice(n, n);  // no time to draw any of them by
    const std::int64_t gap = std::chrono::duration_cast<std::chrono::nanoseconds>(kStrayGap).count();
    // Runs of parsed samples, [begin, end) in view positions.
    std::vector<std::pair<std::size_t, std::size_t>> runs{{first, first + 1}};
    for (std::size_t i = first + 1; i < n; ++i) {
        if (view[i].instantNs - view[i - 1].instantNs > gap) runs.push_back({i, i + 1});
        else runs.back().second = i + 1;
    }
    std::size_t largest = 0;
    for (std::size_t r = 0; r < runs.size(); ++r)
        if (runs[r].second - runs[r].first >= runs[largest].second - runs[largest].first) largest = r;
    const std::size_t most = runs[largest].second - runs[largest].first;
    auto kept = std::make_shared<std::vector<std::uint32_t>>();
    for (std::size_t r = 0; r < runs.size(); ++r) {
        const auto [b, e] = runs[r];
        // Another run stays if it has at least kStrayRunSamples samples and at least a tenth of
        // the largest run. Beside a run of 1000, one of 99 is dropped, as 990 < 1000, while one of
        // 100 passes this second test.
        if (r != largest && (e - b < kStrayRunSamples || (e - b) * 10 < most)) {
            strayDates += e - b;
            continue;
        }
        for (std::size_t i = b; i < e; ++i) kept->push_back(view.readIndex(i));
    }
    // With nothing dropped the result is one unbroken stretch, so it can share the view's order
    // list instead of holding its own.
    if (strayDates == 0) return view.slice(first, n);
    return SampleView(view.storePtr(), std::move(kept));
}

}  // namespace tavro::dashboard
