/*
 * Answers owner and program name questions from two maps keyed by pid, and goes back to the
 * caller's read callbacks when an entry is absent or its mark no longer holds. A fresh uid passes
 * through ownerRead, which turns it into a login name and stores both, so owner and ownerUid serve
 * each other's later calls. One mutex guards the maps and the read counter; keepOnly closes a pass
 * by pruning them.
 */
#include "helper-core/process_identities.h"

#include <pwd.h>

#include <algorithm>
#include <sys/stat.h>

namespace tavro::core {

// An error, an unknown id, an empty name or an entry too big for the buffer all end in the decimal
// id, so uid 1234 without an entry gives "1234".
std::string ProcessIdentities::systemLoginName(std::uint32_t uid) {
    passwd pw{};
    passwd* found = nullptr;
    char buf[4096];
    if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found && found->pw_name && *found->pw_name)
        return found->pw_name;
    return std::to_string(uid);
}

ProcessIdentities::ProcessIdentities(std::string userDatabase, NameLookup lookUp)
    : userDatabase_(std::move(userDatabase)), lookUp_(std::move(lookUp)) {}

std::string ProcessIdentities::loginName(std::uint32_t uid) {
    if (!databaseLooked_) {
        struct stat st {};
        std::optional<FileStamp> stamp;
        if (::stat(userDatabase_.c_str(), &st) == 0)
            stamp = FileStamp{st.st_ino, st.st_size,
                              static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
        // An unreadable file has an empty stamp, so its vanishing or reappearing also counts as a
        // change.
        if (stamp != databaseStamp_) loginNames_.clear();
        databaseStamp_ = stamp;
        databaseLooked_ = true;
    }
    // Bounds the map by dropping it whole, before the find so that the iterator stays valid.
    if (loginNames_.size() >= 4096) loginNames_.clear();
    auto it = loginNames_.find(uid);
    if (it == loginNames_.end()) it = loginNames_.emplace(uid, lookUp_(uid)).first;
    return it->second;
}

std::optional<std::string> ProcessIdentities::keptOwner(std::int32_t pid, const platform::ProcessMark& mark) {
    std::lock_guard lock(lock_);
    auto it = owners_.find(pid);
    if (it == owners_.end() || !it->second.mark.stillHolds(mark)) return std::nullopt;
    return it->second.value;
}

std::string ProcessIdentities::ownerRead(std::int32_t pid, const platform::ProcessMark& mark, std::uint32_t uid) {
    std::lock_guard lock(lock_);
    ++reads_;
    std::string name = loginName(uid);
    owners_[pid] = Kept{mark, {}, name, uid};
    return name;
}

std::optional<std::uint32_t> ProcessIdentities::ownerUid(std::int32_t pid, const platform::ProcessMark& mark,
                                                         const std::function<std::optional<std::uint32_t>()>& readUid) {
    {
        std::lock_guard lock(lock_);
        auto it = owners_.find(pid);
        if (it != owners_.end() && it->second.mark.stillHolds(mark)) return it->second.uid;
    }
    // Runs without the lock, so a slow read holds up no other caller; a failed one stores nothing
    // and is tried again next time.
    auto uid = readUid();
    if (uid) ownerRead(pid, mark, *uid);
    return uid;
}

std::optional<std::string> ProcessIdentities::owner(std::int32_t pid, const platform::ProcessMark& mark,
                                                    const std::function<std::optional<std::uint32_t>()>& readUid) {
    if (auto kept = keptOwner(pid, mark)) return kept;
    auto uid = readUid();
    if (!uid) return std::nullopt;
    return ownerRead(pid, mark, *uid);
}

std::string ProcessIdentities::name(std::int32_t pid, const platform::ProcessMark& mark, const std::string& comm,
                                    const std::function<std::string()>& readWhole) {
    // A shorter name cannot have been cut off, so it needs neither the lock nor a read.
    if (comm.size() != platform::ProcSource::commBytes) return comm;
    {
        std::lock_guard lock(lock_);
        auto it = names_.find(pid);
        // The mark alone is not enough: a whole name kept for a different comm is read again.
        if (it != names_.end() && it->second.comm == comm && it->second.mark.stillHolds(mark)) return it->second.value;
    }
    std::string whole = readWhole();
    std::lock_guard lock(lock_);
    ++reads_;
    names_[pid] = Kept{mark, comm, whole};
    return whole;
}

void ProcessIdentities::keepOnly(const std::vector<std::int32_t>& live) {
    std::lock_guard lock(lock_);
    // The binary search relies on the ascending order; an unsorted list could drop live processes.
    auto gone = [&](const auto& e) { return !std::binary_search(live.begin(), live.end(), e.first); };
    std::erase_if(owners_, gone);
    std::erase_if(names_, gone);
    databaseLooked_ = false;
}

std::uint64_t ProcessIdentities::readCount() const {
    std::lock_guard lock(lock_);
    return reads_;
}

}  // namespace tavro::core
