// Who a process runs as and the whole name of its program, kept from one pass
// to the next while the process has not run since they were read (see
// platform::ProcessMark): a process changes its credentials (setuid) and the
// program it runs (exec) only by running. Login names of user ids are kept
// while the user database file is the same (its inode, size and modification
// time), which is looked at once a pass (at the first name wanted after
// keepOnly); names that come from elsewhere (a directory service) are kept
// for the run.
#pragma once

#include "platform/kept_proc_files.h"

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace tavro::core {

class ProcessIdentities {
public:
    // The login name of a user id (its decimal id where it has none).
    using NameLookup = std::function<std::string(std::uint32_t uid)>;
    static std::string systemLoginName(std::uint32_t uid);

    // `userDatabase`: the file whose changes make login names be looked up again.
    explicit ProcessIdentities(std::string userDatabase = "/etc/passwd", NameLookup lookUp = systemLoginName);

    // The login name of the process's effective user (its decimal id where it
    // has no name), kept at `mark`; `readUid` reads the id afresh. nullopt when
    // it cannot be read (the process has ended).
    std::optional<std::string> owner(std::int32_t pid, const platform::ProcessMark& mark,
                                     const std::function<std::optional<std::uint32_t>()>& readUid);
    // The owner from a uid just read (with the swap, from status).
    std::string ownerRead(std::int32_t pid, const platform::ProcessMark& mark, std::uint32_t uid);
    // The kept owner at `mark`, without reading.
    std::optional<std::string> keptOwner(std::int32_t pid, const platform::ProcessMark& mark);
    // The effective user id, kept at `mark` as the owner is (and kept with it
    // when read). nullopt when it cannot be read.
    std::optional<std::uint32_t> ownerUid(std::int32_t pid, const platform::ProcessMark& mark,
                                          const std::function<std::optional<std::uint32_t>()>& readUid);
    // The name of a process whose stat gave `comm` (the kernel's first 15 bytes):
    // `comm` itself unless it fills them, else what `readWhole` reads, kept at `mark`.
    std::string name(std::int32_t pid, const platform::ProcessMark& mark, const std::string& comm,
                     const std::function<std::string()>& readWhole);
    // Forgets every process not in `live` (ascending). Called once a pass: the
    // user database is looked at again for the next login name wanted.
    void keepOnly(const std::vector<std::int32_t>& live);

    // Reads of an owner or a whole name so far.
    std::uint64_t readCount() const;

private:
    struct Kept {
        platform::ProcessMark mark;
        std::string comm;  // for names: the kernel's name it was read for
        std::string value;
        std::uint32_t uid = 0;  // for owners: the id `value` names
    };
    std::string loginName(std::uint32_t uid);  // with lock_ held

    const std::string userDatabase_;
    const NameLookup lookUp_;
    mutable std::mutex lock_;
    std::unordered_map<std::int32_t, Kept> owners_;
    std::unordered_map<std::int32_t, Kept> names_;
    std::unordered_map<std::uint32_t, std::string> loginNames_;
    struct FileStamp {
        ino_t inode = 0;
        off_t size = 0;
        std::int64_t modifiedNs = 0;
        bool operator==(const FileStamp&) const = default;
    };
    std::optional<FileStamp> databaseStamp_;
    bool databaseLooked_ = false;  // since the last keepOnly
    std::uint64_t reads_ = 0;
};

}  // namespace tavro::core
