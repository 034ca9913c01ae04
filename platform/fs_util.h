// Small file helpers shared by the readers and the stores.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace tavro::platform {

// Reads a whole (small) file, e.g. under /proc or /sys. nullopt when it cannot be opened or read.
std::optional<std::string> readFile(const std::string& path, size_t maxBytes = 16 * 1024 * 1024);

// Writes through a temporary file in the same folder, fsyncs and renames over `path`.
// Returns an error text, or empty on success.
std::string writeFileAtomic(const std::string& path, std::string_view contents, mode_t mode = 0600);

// Creates the folder and its missing parents; the folders it creates get `mode`.
// Returns an error text, or empty on success (also when it already exists as a folder).
std::string ensureDirectory(const std::string& path, mode_t mode = 0700);

// The folder part of a path: "/a/b" -> "/a", "/a" -> "/", "a" -> ".".
std::string folderOf(const std::string& path);
// The last part of a path: "/a/b.jsonl" -> "b.jsonl"; a path without "/" as it is.
std::string fileNameOf(const std::string& path);

// The text of errno as "<what>: <strerror>".
std::string errnoText(std::string_view what, int err);

// Folder that holds a system tree such as /proc or /sys; tests point it at fixtures.
class SystemRoot {
public:
    explicit SystemRoot(std::string root = "") : root_(std::move(root)) {}
    // path("/proc/stat") -> "<root>/proc/stat"
    std::string path(std::string_view absolute) const { return root_ + std::string(absolute); }
    const std::string& root() const { return root_; }

private:
    std::string root_;
};

}  // namespace tavro::platform
