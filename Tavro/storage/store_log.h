// The store's log lines, category "storage".
#pragma once

#include <string_view>

namespace tavro::storage::detail {

void logDebug(std::string_view message);
void logInfo(std::string_view message);
void logWarning(std::string_view message);
void logError(std::string_view message);

}  // namespace tavro::storage::detail
