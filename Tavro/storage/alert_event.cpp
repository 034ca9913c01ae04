/*
 * Turns alert times into text and back through the shared formatters, flooring to whole seconds
 * before writing.
 */
#include "alert_event.h"

#include "Tavro/model/formatters.h"

namespace tavro::storage {

std::string formatAlertDate(SystemTime t) {
    return model::Formatters::iso8601Encoder().dateText(std::chrono::floor<std::chrono::seconds>(t));
}

std::optional<SystemTime> parseAlertDate(std::string_view text) { return model::Formatters::iso8601().date(text); }

}  // namespace tavro::storage
