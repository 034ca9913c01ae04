// Small text helpers shared by the /proc and /sys readers.
#pragma once

#include "platform/fs_util.h"
#include "platform/text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::platform {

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
bool pathExists(const std::string& path);

}  // namespace tavro::platform
