// The file system under the day files and the upload queue: every call they
// make goes through this one narrow interface, so a test can stand a disk's
// errors (ENOSPC, EROFS, EACCES, a file that cannot be removed) under the
// store in-process, and the store's answer to each is tested without root,
// mounts or attributes. StoreFiles::standard() is the machine's own.
//
// Each call returns what the system call returns, with -errno in place of -1
// and errno: a descriptor or a count (>= 0), or 0 for success. Interrupted
// calls are retried inside.
#pragma once

#include "platform/fs_util.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

namespace tavro::storage {

class StoreFiles {
public:
    virtual ~StoreFiles() = default;

    // The machine's file system.
    static std::shared_ptr<StoreFiles> standard();

    // --- folders ---
    // Makes `path` and its missing parents (0700); its last part must be a
    // real folder, never a symbolic link. 0, or -errno with `problem` set.
    virtual int makeDataFolder(const std::string& path, std::string& problem);
    // A folder opened without following a link at its last component.
    virtual int openFolder(int at, const std::string& name);
    // The names in a folder (no "." or ".."), never through a symbolic link;
    // nothing when it cannot be listed.
    virtual std::optional<std::vector<std::string>> list(const std::string& folder);
    // fsync of the folder holding `path`, so a rename or an unlink lasts.
    virtual int syncFolderOf(const std::string& path);

    // --- files ---
    // A regular file opened to append (platform::openRegularFileForAppendAt's
    // rules: never through a link, never a FIFO or device).
    virtual int openAppend(int at, const std::string& name, const platform::AppendOpen& how, std::string* problem);
    // An existing regular file opened for reading and writing, never through a link.
    virtual int openExisting(const std::string& path);
    virtual int close(int fd);
    // lstat (at == AT_FDCWD) or fstatat without following a link.
    virtual int statAt(int at, const std::string& name, struct stat& st);
    virtual int fstat(int fd, struct stat& st);
    // Writes all of `bytes`: 0, or -errno after a part may have been written.
    virtual int write(int fd, std::string_view bytes);
    virtual ssize_t pread(int fd, char* buffer, std::size_t size, off_t offset);
    virtual int truncate(int fd, off_t size);
    virtual int sync(int fd);
    // Moves `from` to `to` only when nothing stands at `to`.
    virtual int rename(const std::string& from, const std::string& to);
    virtual int unlink(const std::string& path);
};

// --- helpers over StoreFiles ---

// A data folder made (never a symbolic link) or std::system_error thrown:
// ELOOP for a link, ENOTDIR for something else standing there.
void ensureDataFolder(StoreFiles& files, const std::string& folder);

// True when the file is empty or its last byte is a line feed.
bool endsWithLineFeedOrEmpty(StoreFiles& files, int fd);

// Writes `bytes` at the end of a file opened to append. A write that fails
// half way is cut off again, so the file keeps ending with a whole line.
// `sizeBefore` is the file's size when the caller knows it (else -1).
// 0, or -errno.
int appendWhole(StoreFiles& files, int fd, std::string_view bytes, off_t sizeBefore = -1);

}  // namespace tavro::storage
