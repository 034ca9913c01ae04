// The day (or hour) files as the store writes them: "metrics-" + the local
// date (or date and hour) + ".jsonl" in the metrics folder, the time zone read
// again now and then, one append handle kept open, the base and metrics
// folders held open and checked before every write (never through a symbolic
// link), and the lines a failing file could not take held in memory, within
// a bound, to be written first once it takes lines again. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace tavro::storage {

using SystemTime = std::chrono::system_clock::time_point;

class StoreFiles;

class DayFiles {
public:
    using Clock = std::function<SystemTime()>;

    // `makeFolders` makes the base and metrics folders (or throws); every
    // other file-system call goes through `files` (the machine's when none).
    DayFiles(std::string baseDirectory, std::string metricsDirectory, Clock clock, std::function<void()> makeFolders,
             std::shared_ptr<StoreFiles> files = {});
    ~DayFiles();
    DayFiles(const DayFiles&) = delete;
    DayFiles& operator=(const DayFiles&) = delete;

    // Hour files instead of day files; the handles are dropped.
    void setHourly(bool hourly);
    // Appends one line that ends with its line feed, after the lines held
    // (each into the file of the day it was saved in, while that file takes
    // it). Throws the file's failure (the line is then held).
    void append(std::string_view line);
    // append() of a line from outside: StorageException(encodingFailed) for
    // text that is not UTF-8, and a line feed added when missing; nothing held.
    void appendChecked(std::string_view line);
    void close();
    // Drops the handles, the current file and the held lines (everything cleared).
    void forgetCurrentFile();

    // The file the append path writes, once it has computed one.
    std::optional<std::string> currentFile() const;
    std::int64_t heldLineCount() const;

    // Bytes of lines held in memory at most; past it the oldest are dropped.
    static constexpr std::int64_t heldBound = 8 * 1024 * 1024;
    // A change of time zone shows in the name of the file written within this
    // time (at once after close() or setHourly()).
    static constexpr std::chrono::seconds zoneRecheckInterval{10};

private:
    // A day (or hour): local days (or hours) since 1970.
    struct Period {
        std::int64_t index = 0;
        bool hourly = false;
        bool operator==(const Period&) const = default;
    };
    struct HeldLine {
        std::string line;
        Period period;  // the file it was meant for
    };

    SystemTime now() const;
    Period periodNowLocked();
    const std::string& fileOfLocked(Period period);
    void writeLocked(std::string_view bytes, Period period);
    void holdLocked(std::string_view line, Period period);
    void closeHandleLocked();      // the file's handle and the folders'
    void closeFileHandleLocked();  // the file's handle only
    bool foldersStillHeldLocked() const;
    void holdFoldersLocked();
    int openDataFolderLocked(int at, const std::string& name, const std::string& path, dev_t& device, ino_t& inode);
    int appendLineLocked(int fd, bool leadingNewline, std::string_view bytes, off_t sizeBefore);

    std::string baseDirectory_;
    std::string metricsDirectory_;
    Clock clock_;
    std::function<void()> makeFolders_;
    std::shared_ptr<StoreFiles> files_;

    mutable std::mutex lock_;  // everything below
    bool hourly_ = false;
    std::optional<std::string> currentFile_;
    std::optional<std::string> currentPeriod_;
    std::int64_t currentPeriodIndex_ = 0;  // local days (or hours) since 1970 of currentPeriod_
    bool currentPeriodHourly_ = false;
    // When the time zone was last read (TZ, /etc/localtime); read again at
    // least every zoneRecheckInterval and whenever the handles are dropped.
    std::optional<std::chrono::steady_clock::time_point> zoneReadAt_;
    // The base and metrics folders, opened once without following a link at
    // their last component and checked before every write to be still the
    // folders at their paths; the day file is opened relative to them.
    int baseFd_ = -1;
    int metricsFd_ = -1;
    dev_t baseDevice_ = 0, metricsDevice_ = 0;
    ino_t baseInode_ = 0, metricsInode_ = 0;
    std::string currentName_;  // file name of currentFile_
    int fd_ = -1;             // cached append handle
    dev_t fdDevice_ = 0;      // identity of the file behind fd_
    ino_t fdInode_ = 0;
    bool fdNeedsNewline_ = false;  // the file ended in a torn line when opened
    std::deque<HeldLine> held_;  // lines the file could not take, oldest first
    std::int64_t heldBytes_ = 0;
    std::int64_t droppedLines_ = 0;
};

}  // namespace tavro::storage
