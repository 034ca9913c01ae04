/*
 * Formats an action and its details as one line of text and passes it to the logger at info level.
 */
#include "Tavro/storage/audit_log.h"

#include "Tavro/model/logger.h"

namespace tavro::storage {

// Two pairs give "[prune] files=3, bytes=90"; none give "[prune]".
std::string auditLine(const std::string& action, const AuditDetails& details) {
    std::string text = "[" + action + "]";
    for (size_t i = 0; i < details.size(); ++i) {
        text += i == 0 ? " " : ", ";
        text += details[i].first + "=" + details[i].second;
    }
    return text;
}

void writeAuditLine(const std::string& action, const AuditDetails& details) {
    model::Logger::info(auditLine(action, details), model::Logger::Category::storage);
}

}  // namespace tavro::storage
