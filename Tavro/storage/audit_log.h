// Audit lines of the store and the engine: INFO lines in the storage category,
// "[" + action + "]", then, with details, a blank and key=value entries joined
// by ", " in the order given.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tavro::storage {

using AuditDetails = std::vector<std::pair<std::string, std::string>>;

std::string auditLine(const std::string& action, const AuditDetails& details = {});
void writeAuditLine(const std::string& action, const AuditDetails& details = {});

}  // namespace tavro::storage
