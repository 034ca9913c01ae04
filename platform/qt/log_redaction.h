// The one way an endpoint URL is written to a log or an audit line: without
// user information (a password may sit there), query and fragment (tokens are
// sometimes passed there).
#pragma once

#include <QUrl>

#include <string>

namespace tavro::platform {

std::string endpointForLog(const QUrl& url);
// The text read as a URL (leniently); empty when it is not one.
std::string endpointForLog(const std::string& text);

}  // namespace tavro::platform
