// Small text helpers shared by the /proc and /sys readers.
#pragma once

#include "platform/fs_util.h"
#include "platform/text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::platform {

// The fields of a line, separated by runs of blanks and tabs, one at a time
// and without allocating: next() gives the following field, empty at the end.
class FieldCursor {
public:
    explicit FieldCursor(std::string_view line) : rest_(line) {}
    std::string_view next() {
        size_t i = 0;
        while (i < rest_.size() && blank(rest_[i])) ++i;
        const size_t start = i;
        while (i < rest_.size() && !blank(rest_[i])) ++i;
        auto field = rest_.substr(start, i - start);
        rest_.remove_prefix(i);
        return field;
    }

private:
    static bool blank(char c) { return c == ' ' || c == '\t'; }
    std::string_view rest_;
};

// The first fields of a line into `out`, at most N; the number taken (N when
// the line has N or more).
template <size_t N>
size_t firstFields(std::string_view line, std::string_view (&out)[N]) {
    FieldCursor fields(line);
    size_t n = 0;
    for (; n < N; ++n) {
        out[n] = fields.next();
        if (out[n].empty()) break;
    }
    return n;
}

// The lines of a text (without their line feeds), one at a time and without
// allocating; a last line without line feed counts.
class LineCursor {
public:
    explicit LineCursor(std::string_view text) : rest_(text) {}
    bool next(std::string_view& line) {
        if (rest_.empty()) return false;
        const auto end = rest_.find('\n');
        line = rest_.substr(0, end);
        rest_.remove_prefix(end == std::string_view::npos ? rest_.size() : end + 1);
        return true;
    }

private:
    std::string_view rest_;
};

// Splits on runs of blanks and tabs; no empty fields.
std::vector<std::string_view> splitFields(std::string_view line);

// Splits into lines (without their line feeds); a last line without line feed counts.
std::vector<std::string_view> splitLines(std::string_view text);

// Whole unsigned decimal number, nothing else (no sign, no blanks).
std::optional<uint64_t> parseUnsigned(std::string_view text);
std::optional<int64_t> parseSigned(std::string_view text);
// Finite decimal number such as "12.50". Defined here, not with the readers
// above: the library's real-number parsing needs libm, which the one-shot
// tools that use only those readers would otherwise load at every start.
inline std::optional<double> parseReal(std::string_view text) {
    double value = 0;
    if (text.empty()) return std::nullopt;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
    if (ec != std::errc() || ptr != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

// A small /sys or /proc file's first line, trimmed; nullopt when it cannot be read.
std::optional<std::string> readTrimmedFile(const std::string& path);
std::optional<uint64_t> readUnsignedFile(const std::string& path);
// The same through a descriptor kept open between readings.
std::optional<std::string> readTrimmedFile(KeptFile& file);
std::optional<uint64_t> readUnsignedFile(KeptFile& file);

// Names in a folder (no "." and ".."); empty when it cannot be listed.
std::vector<std::string> listFolder(const std::string& path);
// The same names handed to `fn` one by one, in the folder's order, without
// allocating (the view lives until `fn` returns); false when the folder
// cannot be listed.
bool forEachFolderEntry(const std::string& path, const std::function<void(std::string_view name)>& fn);
bool pathExists(const std::string& path);

}  // namespace tavro::platform
