// The process metrics library's own system-log handles, under the subsystem
// "com.menix.tavro.helpercore", one per category.
#pragma once

#include "platform/unified_log.h"

#include <optional>
#include <string_view>

namespace tavro::core {

class PackageLog {
public:
    enum class Category { general, collection, storage, network };

    PackageLog() = delete;

    static constexpr const char* subsystem = "com.menix.tavro.helpercore";

    static const char* text(Category category);
    // Only the exact, case-sensitive category texts give a category.
    static std::optional<Category> categoryFromText(std::string_view text);
    // The shared handle of a category; the map is built once, on first use.
    static const platform::UnifiedLog& log(Category category);

    // The library's two line forms, both in category "collection".
    static void warning(std::string_view message);                                  // "⚠️ " + message
    static void error(std::string_view message, std::string_view errorDescription);  // "❌ " + message + ": " + error
};

}  // namespace tavro::core
