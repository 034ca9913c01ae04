/*
 * Reduces an endpoint URL to what a log may show; an invalid URL gives empty text, not the raw
 * input.
 */
#include "platform/qt/log_redaction.h"

namespace tavro::platform {

std::string endpointForLog(const QUrl& url) {
    if (!url.isValid()) return {};
    return url.adjusted(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment).toString().toStdString();
}

std::string endpointForLog(const std::string& text) { return endpointForLog(QUrl(QString::fromStdString(text))); }

}  // namespace tavro::platform
