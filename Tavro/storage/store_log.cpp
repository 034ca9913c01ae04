/*
 * Forwards each message to the application's Logger under the storage category, so callers in the
 * store choose a level and pass the text.
 */
#include "Tavro/storage/store_log.h"

#include "Tavro/model/logger.h"

namespace tavro::storage::detail {

using model::Logger;

void logDebug(std::string_view m) { Logger::debug(m, Logger::Category::storage); }
void logInfo(std::string_view m) { Logger::info(m, Logger::Category::storage); }
void logWarning(std::string_view m) { Logger::warning(m, Logger::Category::storage); }
void logError(std::string_view m) { Logger::error(m, Logger::Category::storage); }

}  // namespace tavro::storage::detail
