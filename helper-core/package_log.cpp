/*
 * Turns log categories into texts and back, and writes lines through one shared handle per
 * category. text() serves both directions: it names the handles in log() and is what
 * categoryFromText() compares with.
 */
#include "helper-core/package_log.h"

#include <array>
#include <string>

namespace tavro::core {

namespace {
// The lookup by text tries only these, so a new category belongs here, in text() and in the
// handles of log().
constexpr std::array<PackageLog::Category, 4> kCategories = {
    PackageLog::Category::general, PackageLog::Category::collection, PackageLog::Category::storage,
    PackageLog::Category::network};
}

const char* PackageLog::text(Category category) {
    switch (category) {
    case Category::general: return "general";
    case Category::collection: return "collection";
    case Category::storage: return "storage";
    case Category::network: return "network";
    }
    // Reached only by a value outside the enum, such as one made by a cast.
    return "general";
}

std::optional<PackageLog::Category> PackageLog::categoryFromText(std::string_view text) {
    for (auto c : kCategories)
        if (text == PackageLog::text(c)) return c;
    return std::nullopt;
}

const platform::UnifiedLog& PackageLog::log(Category category) {
    // Built exactly once (concurrent first callers wait) and never destroyed:
    // background threads may still log while the process exits.
    static const auto* handles = new std::array<platform::UnifiedLog, 4>{
        platform::UnifiedLog(subsystem, text(Category::general)),
        platform::UnifiedLog(subsystem, text(Category::collection)),
        platform::UnifiedLog(subsystem, text(Category::storage)),
        platform::UnifiedLog(subsystem, text(Category::network)),
    };
    // The enum value is the index, so the handles must stand in enum order: storage is 2 and takes
    // the third.
    return (*handles)[static_cast<size_t>(category)];
}

void PackageLog::warning(std::string_view message) {
    log(Category::collection).warning(std::string("⚠️ ") + std::string(message));
}

void PackageLog::error(std::string_view message, std::string_view errorDescription) {
    log(Category::collection).error(std::string("❌ ") + std::string(message) + ": " + std::string(errorDescription));
}

}  // namespace tavro::core
