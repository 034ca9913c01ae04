// File helpers shared by the store's source files. Not part of the interface.
#pragma once

#include "Tavro/storage/alert_event.h"
#include "platform/failure_state.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::storage::detail {

// Store log lines, category "storage".
void logDebug(std::string_view message);
void logInfo(std::string_view message);
void logWarning(std::string_view message);
void logError(std::string_view message);

// Writes everything; returns 0 or the errno of the failing write.
int writeAll(int fd, std::string_view bytes);

// True when the file is empty or its last byte is a line feed.
bool endsWithLineFeedOrEmpty(int fd);

// Names in a folder (no "." or ".."); nullopt when it cannot be listed or is a
// symbolic link.
std::optional<std::vector<std::string>> listFolder(const std::string& folder);

std::optional<std::int64_t> fileSize(const std::string& path);
// Birth time when the file system records one, else the modification time.
std::optional<SystemTime> creationTime(const std::string& path);
std::optional<SystemTime> modificationTime(const std::string& path);

bool hasExtension(const std::string& name, std::string_view ext);  // ext without the dot

// "yyyy-MM-dd" or "yyyy-MM-dd-HH" in the local time zone.
std::string localPeriod(SystemTime t, bool hourly);

// The local day (or hour) of `t` as a count since 1970-01-01 00:00 local time,
// in the time zone last read (no look at TZ or /etc/localtime: rereadTimeZone
// does that), and its text as localPeriod gives it.
std::int64_t localPeriodIndex(SystemTime t, bool hourly);
std::string periodText(std::int64_t index, bool hourly);
void rereadTimeZone();

// Shortest text that reads back as the same double, always with a fraction ("400.0").
std::string shortestDecimal(double v);

[[noreturn]] void throwErrno(const std::string& what, int err);

// Makes a data folder (never a symbolic link) or throws std::system_error:
// ELOOP for a link, ENOTDIR for something else standing there.
void ensureDataFolder(const std::string& folder);

// Lists the store's folders, refusing a folder (or the base folder above it)
// that is a symbolic link; each refusal is logged once per change of state.
class FolderGuard {
public:
    explicit FolderGuard(std::string baseDirectory) : base_(std::move(baseDirectory)) {}
    // Names in `folder`; nullopt when refused or when it cannot be listed.
    std::optional<std::vector<std::string>> list(const std::string& folder) const;

private:
    std::string base_;
    mutable std::mutex lock_;
    mutable std::map<std::string, platform::FailureState> refusals_;  // per folder
};

}  // namespace tavro::storage::detail

#include <functional>

namespace tavro::storage::detail {

// Calls `fn` with every non-empty line of the file (without its line feed or a
// trailing carriage return), reading in chunks so a day file is never held
// whole. The last line counts even without a line feed. False when the file
// cannot be opened or read.
bool forEachLine(const std::string& path, const std::function<void(std::string_view)>& fn);

}  // namespace tavro::storage::detail
