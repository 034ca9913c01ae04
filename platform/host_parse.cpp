/*
 * Turns small kernel text files into fields, lines and numbers, and lists folders. The splitters
 * collect what the cursors yield as views into the caller's text, which therefore has to outlive
 * them. The trimmed readers differ only in where the text comes from: firstLineTrimmed and
 * unsignedIn then do the same work for a path and for a kept file.
 */
#include "platform/host_parse.h"

#include "platform/fs_util.h"

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

namespace tavro::platform {

std::vector<std::string_view> splitFields(std::string_view line) {
    std::vector<std::string_view> out;
    FieldCursor fields(line);
    for (auto f = fields.next(); !f.empty(); f = fields.next()) out.push_back(f);
    return out;
}

std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> out;
    LineCursor lines(text);
    for (std::string_view line; lines.next(line);) out.push_back(line);
    return out;
}

std::optional<uint64_t> parseUnsigned(std::string_view text) {
    uint64_t value = 0;
    if (text.empty()) return std::nullopt;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars also succeeds when it stops early, so the end pointer is what refuses "12kB"; a
    // number above 2^64 - 1 is refused through ec.
    if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<int64_t> parseSigned(std::string_view text) {
    int64_t value = 0;
    if (text.empty()) return std::nullopt;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

namespace {

// Trimmed in place: the reading's own string is handed on.
std::optional<std::string> firstLineTrimmed(std::optional<std::string> text) {
    if (!text) return std::nullopt;
    const std::string_view view = *text;
    const auto line = trimmed(view.substr(0, view.find('\n')));
    // A blank first line yields an empty string; nullopt stays reserved for a failed read.
    if (line.empty()) {
        text->clear();
        return text;
    }
    // The tail goes before the head because the new length still counts the leading blanks: " 42 "
    // has start 1, is cut to 3 characters and then loses 1, leaving "42".
    const size_t start = static_cast<size_t>(line.data() - view.data());
    text->resize(start + line.size());
    text->erase(0, start);
    return text;
}

std::optional<uint64_t> unsignedIn(const std::optional<std::string>& line) {
    return line ? parseUnsigned(*line) : std::nullopt;
}

}  // namespace

std::optional<std::string> readTrimmedFile(const std::string& path) { return firstLineTrimmed(readFile(path, 64 * 1024)); }
std::optional<uint64_t> readUnsignedFile(const std::string& path) { return unsignedIn(readTrimmedFile(path)); }
std::optional<std::string> readTrimmedFile(KeptFile& file) { return firstLineTrimmed(file.read(64 * 1024)); }
std::optional<uint64_t> readUnsignedFile(KeptFile& file) { return unsignedIn(readTrimmedFile(file)); }

bool forEachFolderEntry(const std::string& path, const std::function<void(std::string_view name)>& fn) {
    // getdents64 into a buffer on the stack: opendir would take a 32 KB one
    // from the heap at every listing.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    alignas(8) char buffer[4096];
    bool ok = true;
    for (;;) {
        const ssize_t n = ::getdents64(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // 0 marks the end of the folder, a negative count an error; names handed to fn before
            // an error stay delivered.
            ok = n == 0;
            break;
        }
        for (ssize_t at = 0; at < n;) {
            const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
            at += entry->d_reclen;
            std::string_view name = entry->d_name;
            if (name != "." && name != "..") fn(name);
        }
    }
    ::close(fd);
    return ok;
}

std::vector<std::string> listFolder(const std::string& path) {
    std::vector<std::string> out;
    // The success flag is dropped here, so a listing that fails midway returns the names read
    // until then.
    forEachFolderEntry(path, [&](std::string_view name) { out.emplace_back(name); });
    std::sort(out.begin(), out.end());
    return out;
}

bool pathExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace tavro::platform
