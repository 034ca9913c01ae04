// A file system under the store that fails chosen calls the way a
// misbehaving disk does: a full disk (ENOSPC, after part of a write), a
// read-only folder (EROFS), a folder this user may not change (EACCES), a
// file that cannot be removed (EPERM). Faults are chosen by call and by a
// part of the path; a descriptor's path is the one it was opened with.
#pragma once

#include "Tavro/storage/store_files.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

namespace tavro::test {

class FaultyFiles : public storage::StoreFiles {
public:
    enum class Call { makeFolder, openFolder, openAppend, openExisting, write, truncate, sync, rename, unlink, list };

    // From now on `call` on a path holding `pathPart` fails with `error`
    // (a write first writes `writtenFirst` bytes of its data).
    void fail(Call call, std::string pathPart, int error, std::size_t writtenFirst = 0) {
        std::lock_guard lock(mutex_);
        faults_.push_back({call, std::move(pathPart), error, writtenFirst});
    }
    // Every call works again (the disk has room, the folder is writable).
    void heal() {
        std::lock_guard lock(mutex_);
        faults_.clear();
    }
    // Calls that failed so far.
    int failures() const {
        std::lock_guard lock(mutex_);
        return failures_;
    }

    int makeDataFolder(const std::string& path, std::string& problem) override {
        if (int e = fault(Call::makeFolder, path)) {
            problem = path + ": " + std::strerror(e);
            return -e;
        }
        return StoreFiles::makeDataFolder(path, problem);
    }
    int openFolder(int at, const std::string& name) override {
        const std::string path = pathOf(at, name);
        if (int e = fault(Call::openFolder, path)) return -e;
        return remember(StoreFiles::openFolder(at, name), path);
    }
    std::optional<std::vector<std::string>> list(const std::string& folder) override {
        if (fault(Call::list, folder)) return std::nullopt;
        return StoreFiles::list(folder);
    }
    int openAppend(int at, const std::string& name, const platform::AppendOpen& how, std::string* problem) override {
        const std::string path = pathOf(at, name);
        if (int e = fault(Call::openAppend, path)) {
            if (problem) *problem = std::strerror(e);
            return -e;
        }
        return remember(StoreFiles::openAppend(at, name, how, problem), path);
    }
    int openExisting(const std::string& path) override {
        if (int e = fault(Call::openExisting, path)) return -e;
        return remember(StoreFiles::openExisting(path), path);
    }
    int close(int fd) override {
        {
            std::lock_guard lock(mutex_);
            paths_.erase(fd);
        }
        return StoreFiles::close(fd);
    }
    int write(int fd, std::string_view bytes) override {
        std::size_t first = 0;
        if (int e = fault(Call::write, pathOf(fd), &first)) {
            if (first > 0) (void)StoreFiles::write(fd, bytes.substr(0, std::min(first, bytes.size())));
            return -e;
        }
        return StoreFiles::write(fd, bytes);
    }
    int truncate(int fd, off_t size) override {
        if (int e = fault(Call::truncate, pathOf(fd))) return -e;
        return StoreFiles::truncate(fd, size);
    }
    int sync(int fd) override {
        if (int e = fault(Call::sync, pathOf(fd))) return -e;
        return StoreFiles::sync(fd);
    }
    int rename(const std::string& from, const std::string& to) override {
        if (int e = fault(Call::rename, from)) return -e;
        return StoreFiles::rename(from, to);
    }
    int unlink(const std::string& path) override {
        if (int e = fault(Call::unlink, path)) return -e;
        return StoreFiles::unlink(path);
    }

private:
    struct Fault {
        Call call;
        std::string pathPart;
        int error;
        std::size_t writtenFirst;
    };

    int fault(Call call, const std::string& path, std::size_t* writtenFirst = nullptr) {
        std::lock_guard lock(mutex_);
        for (const auto& f : faults_) {
            if (f.call != call || path.find(f.pathPart) == std::string::npos) continue;
            ++failures_;
            if (writtenFirst) *writtenFirst = f.writtenFirst;
            return f.error;
        }
        return 0;
    }
    int remember(int fd, const std::string& path) {
        if (fd >= 0) {
            std::lock_guard lock(mutex_);
            paths_[fd] = path;
        }
        return fd;
    }
    std::string pathOf(int fd) {
        std::lock_guard lock(mutex_);
        auto it = paths_.find(fd);
        return it == paths_.end() ? std::string() : it->second;
    }
    std::string pathOf(int at, const std::string& name) {
        if (at == AT_FDCWD || (!name.empty() && name[0] == '/')) return name;
        return pathOf(at) + "/" + name;
    }

    mutable std::mutex mutex_;
    std::vector<Fault> faults_;
    std::map<int, std::string> paths_;
    int failures_ = 0;
};

}  // namespace tavro::test
