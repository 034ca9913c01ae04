/*
 * Looks up a file's size and times by path, with nullopt for a failed lookup so that an unknown
 * size differs from an empty file's 0.
 */
#include "Tavro/storage/file_facts.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace tavro::storage::detail {

std::optional<std::int64_t> fileSize(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::int64_t>(st.st_size);
}

namespace {
SystemTime fromTimespec(std::int64_t sec, std::int64_t nsec) {
    // The clock's tick may be coarser than a nanosecond, so the cast is explicit and drops the
    // remainder.
    return SystemTime(std::chrono::duration_cast<SystemTime::duration>(std::chrono::seconds(sec) +
                                                                      std::chrono::nanoseconds(nsec)));
}
}  // namespace

std::optional<SystemTime> creationTime(const std::string& path) {
    struct statx sx {};
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_MTIME, &sx) == 0) {
        // statx can succeed without a birth time; the mask tells which fields were filled in.
        if (sx.stx_mask & STATX_BTIME) return fromTimespec(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec);
        if (sx.stx_mask & STATX_MTIME) return fromTimespec(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
        return std::nullopt;
    }
    return modificationTime(path);
}

std::optional<SystemTime> modificationTime(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return fromTimespec(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

bool hasExtension(const std::string& name, std::string_view ext) {
    auto dot = name.find_last_of('.');
    // A leading dot doesn't start an extension: ".json" has none, while "a.tar.gz" has "gz".
    return dot != std::string::npos && dot > 0 && std::string_view(name).substr(dot + 1) == ext;
}

}  // namespace tavro::storage::detail
