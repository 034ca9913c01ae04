/*
 * Low-level helpers for the store: writing and inspecting files, listing and making folders, and
 * turning times into day or hour periods. Failures mostly come back as an errno or nullopt for the
 * caller to judge; ensureDataFolder and throwErrno throw instead. localPeriodIndex and periodText
 * work as a pair, the first giving a plain count that is cheap to compare and the second its text.
 */
#include "metrics_storage_internal.h"

#include "Tavro/model/formatters.h"
#include "Tavro/model/logger.h"
#include "platform/fs_util.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace tavro::storage::detail {

using model::Logger;

void logDebug(std::string_view m) { Logger::debug(m, Logger::Category::storage); }
void logInfo(std::string_view m) { Logger::info(m, Logger::Category::storage); }
void logWarning(std::string_view m) { Logger::warning(m, Logger::Category::storage); }
void logError(std::string_view m) { Logger::error(m, Logger::Category::storage); }

int writeAll(int fd, std::string_view bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        // A write may take only part of the bytes, so each round goes on from `off`.
        ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // Without this, a write that takes nothing would loop forever.
        if (n == 0) return EIO;
        off += static_cast<size_t>(n);
    }
    return 0;
}

bool endsWithLineFeedOrEmpty(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size == 0) return true;
    char last = 0;
    if (::pread(fd, &last, 1, st.st_size - 1) != 1) return true;  // cannot tell; O_WRONLY handles land here
    return last == '\n';
}

std::optional<std::vector<std::string>> listFolder(const std::string& folder) {
    // Never through a symbolic link: the store's folders must be its own.
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    // On success the stream owns the descriptor and closedir closes it; on failure it is still
    // ours to close.
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return std::nullopt;
    }
    std::vector<std::string> names;
    while (dirent* e = ::readdir(dir)) {
        std::string_view n = e->d_name;
        if (n == "." || n == "..") continue;
        names.emplace_back(n);
    }
    ::closedir(dir);
    return names;
}

std::optional<std::int64_t> fileSize(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::int64_t>(st.st_size);
}

namespace {
SystemTime fromTimespec(std::int64_t sec, std::int64_t nsec) {
    return SystemTime(std::chrono::duration_cast<SystemTime::duration>(std::chrono::seconds(sec) +
                                                                      std::chrono::nanoseconds(nsec)));
}
}  // namespace

std::optional<SystemTime> creationTime(const std::string& path) {
    struct statx sx {};
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_MTIME, &sx) == 0) {
        // statx can succeed without a birth time; the mask tells which times were really filled
        // in.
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
    // A leading dot starts a hidden name, not an extension: ".json" has none, while "a.b.json" has
    // "json".
    return dot != std::string::npos && dot > 0 && std::string_view(name).substr(dot + 1) == ext;
}

std::string localPeriod(SystemTime t, bool hourly) {
    return (hourly ? model::Formatters::hourlyRotation() : model::Formatters::dailyRotation()).string(t);
}

std::int64_t localPeriodIndex(SystemTime t, bool hourly) {
    const auto seconds = std::chrono::floor<std::chrono::seconds>(t);
    const std::time_t tt = std::chrono::system_clock::to_time_t(seconds);
    std::tm tm{};
    const long offset = ::localtime_r(&tt, &tm) ? tm.tm_gmtoff : 0;
    const std::int64_t local = seconds.time_since_epoch().count() + offset;
    const std::int64_t unit = hourly ? 3600 : 86400;
    // Division rounds toward zero, so a negative remainder takes one more off. At offset 7200,
    // second 84600 (23:30 UTC) becomes 91800 and falls in day 1; local second -1 gives 0 - 1, day
    // -1.
    return local / unit - (local % unit < 0 ? 1 : 0);
}

std::string periodText(std::int64_t index, bool hourly) {
    using namespace std::chrono;
    // The same rounding down keeps the hour within 0 to 23: index 49 is day 2, hour 1,
    // "1970-01-03-01"; index -1 is day -1, hour 23, "1969-12-31-23".
    const std::int64_t day = hourly ? index / 24 - (index % 24 < 0 ? 1 : 0) : index;
    const year_month_day ymd{sys_days{days{day}}};
    char buf[48];
    const int y = int(ymd.year()), m = int(unsigned(ymd.month())), d = int(unsigned(ymd.day()));
    if (hourly)
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02d-%02d", y, m, d, int(index - day * 24));
    else
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, m, d);
    return buf;
}

void rereadTimeZone() { ::tzset(); }

std::string shortestDecimal(double v) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    std::string s(buf, ec == std::errc() ? end : buf);
    // to_chars writes 400 as "400", which gains ".0". Text with a point or an exponent stays as it
    // is, and the "n" keeps "inf" and "nan" from getting a suffix.
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
    return s;
}

void throwErrno(const std::string& what, int err) {
    throw std::system_error(err, std::generic_category(), what);
}

void ensureDataFolder(const std::string& folder) {
    // Cleared so that an errno left by an earlier call is not taken for the cause of this failure.
    errno = 0;
    auto err = platform::ensureRealDirectory(folder, 0700);
    if (err.empty()) return;
    // Copied before lstat below, which may change errno; EIO stands in when none was set.
    int code = errno ? errno : EIO;
    struct stat st {};
    // What stands at the path decides the code: a link gives ELOOP, a non-folder ENOTDIR, and a
    // real folder keeps the code from above.
    if (::lstat(folder.c_str(), &st) == 0) code = S_ISLNK(st.st_mode) ? ELOOP : S_ISDIR(st.st_mode) ? code : ENOTDIR;
    throw std::system_error(code, std::generic_category(), err);
}

}  // namespace tavro::storage::detail
