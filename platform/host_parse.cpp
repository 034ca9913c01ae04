#include "platform/host_parse.h"

#include "platform/fs_util.h"

#include <algorithm>
#include <charconv>
#include <dirent.h>
#include <sys/stat.h>

namespace tavro::platform {

std::vector<std::string_view> splitFields(std::string_view line) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

std::optional<uint64_t> parseUnsigned(std::string_view text) {
    uint64_t value = 0;
    if (text.empty()) return std::nullopt;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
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

std::optional<std::string> firstLineTrimmed(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::string_view view = *text;
    return std::string(trimmed(view.substr(0, view.find('\n'))));
}

std::optional<uint64_t> unsignedIn(const std::optional<std::string>& line) {
    return line ? parseUnsigned(*line) : std::nullopt;
}

}  // namespace

std::optional<std::string> readTrimmedFile(const std::string& path) { return firstLineTrimmed(readFile(path, 64 * 1024)); }
std::optional<uint64_t> readUnsignedFile(const std::string& path) { return unsignedIn(readTrimmedFile(path)); }
std::optional<std::string> readTrimmedFile(KeptFile& file) { return firstLineTrimmed(file.read(64 * 1024)); }
std::optional<uint64_t> readUnsignedFile(KeptFile& file) { return unsignedIn(readTrimmedFile(file)); }

std::vector<std::string> listFolder(const std::string& path) {
    std::vector<std::string> out;
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return out;
    while (auto* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        out.emplace_back(name);
    }
    ::closedir(dir);
    std::sort(out.begin(), out.end());
    return out;
}

bool pathExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace tavro::platform
