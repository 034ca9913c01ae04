/*
 * Sends record batches to an HTTPS event collector and tests the connection to it, without
 * blocking the caller on the network. The constructor only checks and stores the settings; the
 * first request starts a network thread, and the requests and their reply handlers run there. Each
 * call returns a future that a shared promise completes, with failures carried as HECError values
 * in the result. A connection test has two steps, a health request without the token and then an
 * empty authenticated POST. The destructor aborts what is still running and joins the thread
 * before the shared state goes away.
 */
#include "Tavro/storage/splunk_hec_client.h"

#include "Tavro/model/logger.h"

#include <QMetaObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPromise>
#include <QSslConfiguration>
#include <QThread>
#include <QUrl>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace tavro::storage {

namespace {

using model::Logger;
constexpr auto kNetwork = Logger::Category::network;

// Strips ASCII blanks at both ends, whatever the locale. In a string of blanks b runs up to e, and
// the result is empty.
std::string trimmed(const std::string& s) {
    auto isSpace = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    size_t b = 0, e = s.size();
    while (b < e && isSpace(s[b])) ++b;
    while (e > b && isSpace(s[e - 1])) --e;
    return s.substr(b, e - b);
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) { ++i; continue; }
        int n;
        uint32_t cp;
        // The lead byte tells how many continuation bytes follow and gives the top bits of the
        // code point. A stray continuation byte (0x80 to 0xBF) or a lead of 0xF8 and above matches
        // no mask and is refused.
        if ((c & 0xE0) == 0xC0) { n = 1; cp = c & 0x1F; }
        else if ((c & 0xF0) == 0xE0) { n = 2; cp = c & 0x0F; }
        else if ((c & 0xF8) == 0xF0) { n = 3; cp = c & 0x07; }
        else return false;
        // i + n is the index of the last byte of the sequence, so one cut off by the end of the
        // text is refused before the loop could read past it.
        if (i + static_cast<size_t>(n) >= s.size()) return false;
        for (int k = 1; k <= n; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            // Six bits come from each continuation byte: C3 A9 starts with cp = 3 and ends as 3 *
            // 64 + 41 = 233, U+00E9.
            cp = (cp << 6) | (cc & 0x3F);
        }
        // A value that would have fitted a shorter form is overlong: C0 80 decodes to 0 with n = 1
        // and is refused here.
        if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000)) return false;
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n + 1;
    }
    return true;
}

// Gives a body that can go into an error message as text. An empty body is valid UTF-8 and comes
// back empty, not as "Unknown error".
std::string replyText(const QByteArray& body) {
    std::string s(body.constData(), static_cast<size_t>(body.size()));
    return isValidUtf8(s) ? s : std::string("Unknown error");
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
    // January and February count as the end of the previous year, so a leap day is the last day of
    // its year and shifts no later month.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // For 1970-01-01 the year becomes 1969: era 4, yoe 369, doy 306, doe 135080. Then 4 * 146097 +
    // 135080 - 719468 = 0.
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

double nowSeconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Takes a full date and time with an optional fraction and a required zone, and returns seconds
// since 1970 in UTC. Anything else, trailing characters included, gives nullopt.
std::optional<double> parseIso8601(std::string_view t) {
    auto digits = [&](size_t pos, size_t n, int& out) {
        if (pos + n > t.size()) return false;
        out = 0;
        for (size_t i = 0; i < n; ++i) {
            char c = t[pos + i];
            if (c < '0' || c > '9') return false;
            out = out * 10 + (c - '0');
        }
        return true;
    };
    int y, mo, d, h, mi, s;
    // The order matters: digits() checks its own range, but t[4] and the other separators are read
    // directly, so the length test has to come before them.
    if (!digits(0, 4, y) || t.size() < 19 || t[4] != '-' || !digits(5, 2, mo) || t[7] != '-' || !digits(8, 2, d) ||
        (t[10] != 'T' && t[10] != 't') || !digits(11, 2, h) || t[13] != ':' || !digits(14, 2, mi) || t[16] != ':' ||
        !digits(17, 2, s))
        return std::nullopt;
    static const int mdays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month is checked before it indexes the table, which allows 29 days in February; the
    // leap-year test below narrows that. Second 60 is accepted and runs into the next minute, so
    // 23:59:60 equals 00:00:00 of the next day.
    if (mo < 1 || mo > 12 || d < 1 || d > mdays[mo - 1] || h > 23 || mi > 59 || s > 60) return std::nullopt;
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (mo == 2 && d == 29 && !leap) return std::nullopt;
    size_t pos = 19;
    double fraction = 0;
    if (pos < t.size() && t[pos] == '.') {
        ++pos;
        double scale = 0.1;
        size_t start = pos;
        while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') {
            // ".25" adds 2 * 0.1 and then 5 * 0.01. A dot with no digit after it is refused below.
            fraction += (t[pos] - '0') * scale;
            scale /= 10;
            ++pos;
        }
        if (pos == start) return std::nullopt;
    }
    int offset = 0;
    if (pos < t.size() && (t[pos] == 'Z' || t[pos] == 'z')) {
        ++pos;
    } else if (pos < t.size() && (t[pos] == '+' || t[pos] == '-')) {
        int oh, om;
        if (!digits(pos + 1, 2, oh) || pos + 3 >= t.size() || t[pos + 3] != ':' || !digits(pos + 4, 2, om) || oh > 23 ||
            om > 59)
            return std::nullopt;
        // Local time is ahead of UTC by a positive offset, so the offset is subtracted at the end:
        // 12:00:00+02:00 has an offset of 7200 and means 10:00:00 UTC.
        offset = (oh * 3600 + om * 60) * (t[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != t.size()) return std::nullopt;
    int64_t secs = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 + s -
                   offset;
    return static_cast<double>(secs) + fraction;
}

// Qt reports an expired transfer timeout as OperationCanceledError, the same code that abort()
// gives. Both map to timedOut here, and readReply tells them apart by the shutdown flag.
HECError::Transport classify(QNetworkReply::NetworkError e) {
    switch (e) {
    case QNetworkReply::TimeoutError:
    case QNetworkReply::OperationCanceledError:
        return HECError::Transport::timedOut;
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::TemporaryNetworkFailureError:
        return HECError::Transport::unreachable;
    case QNetworkReply::SslHandshakeFailedError:
        return HECError::Transport::certificateUntrusted;
    default:
        return HECError::Transport::other;
    }
}

// Errors of the network layer (as opposed to the HTTP status of a reply).
bool isTransportError(QNetworkReply::NetworkError e) { return e != QNetworkReply::NoError && e < 200; }

// How one reply ended: a transport failure, no HTTP status at all, or a status and body.
struct ReplyOutcome {
    // When this is set, status and body keep their defaults and must not be read as an answer.
    std::optional<HECError> failure;
    int status = 0;
    QByteArray body;
};

// Sorts a finished reply into a failure or an answer. A status such as 403 is not a failure here,
// although Qt reports an error for it too: the callers need its status and body to judge it.
ReplyOutcome readReply(QNetworkReply* reply, bool shuttingDown) {
    ReplyOutcome out;
    const auto err = reply->error();
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (isTransportError(err)) {
        auto kind = classify(err);
        std::string text = reply->errorString().toStdString();
        if (kind == HECError::Transport::timedOut) {
            // During shutdown a cancelled request was ended by the destructor, not by the clock,
            // so it must not be reported as a timeout.
            if (shuttingDown) {
                kind = HECError::Transport::other;
                text = "The request was cancelled";
            } else {
                text = "The request timed out";
            }
        }
        out.failure = HECError::transportError(kind, text);
        return out;
    }
    // Past the network-layer errors there can still be a reply without an HTTP status. With no Qt
    // error either, nothing describes the cause, and it becomes invalidResponse.
    if (!status.isValid()) {
        out.failure = err == QNetworkReply::NoError
                          ? HECError::invalidResponse()
                          : HECError::transportError(classify(err), reply->errorString().toStdString());
        return out;
    }
    out.status = status.toInt();
    out.body = reply->readAll();
    return out;
}

bool is2xx(int status) { return status >= 200 && status <= 299; }

// The collector's answer to an authenticated request without events, when the token is good.
constexpr std::int64_t kNoDataCode = 5;

}  // namespace

// ---- HECError

HECError::HECError(Kind kind, std::int64_t code, std::string message, Transport transport)
    : kind_(kind), code_(code), message_(std::move(message)), transport_(transport) {
    // The text is built from message_, not from the parameter, which has been moved out by now.
    switch (kind_) {
    case Kind::httpError: description_ = "HTTP " + std::to_string(code_) + ": " + message_; break;
    case Kind::hecRejected: description_ = "HEC rejected (code " + std::to_string(code_) + "): " + message_; break;
    case Kind::invalidEndpoint: description_ = "Invalid HEC endpoint URL"; break;
    case Kind::insecureEndpoint: description_ = "HEC endpoint must use HTTPS"; break;
    case Kind::invalidResponse: description_ = "Invalid response from server"; break;
    case Kind::invalidToken: description_ = "HEC token must not contain control characters"; break;
    case Kind::transport:
    case Kind::encoding: description_ = message_; break;
    }
}

// code() holds the HTTP status for this kind and the collector's own code for hecRejected; the
// other kinds leave it at 0.
HECError HECError::httpError(int statusCode, std::string message) {
    return HECError(Kind::httpError, statusCode, std::move(message));
}
HECError HECError::hecRejected(std::int64_t code, std::string message) {
    return HECError(Kind::hecRejected, code, std::move(message));
}
HECError HECError::invalidEndpoint() { return HECError(Kind::invalidEndpoint, 0, {}); }
HECError HECError::insecureEndpoint() { return HECError(Kind::insecureEndpoint, 0, {}); }
HECError HECError::invalidResponse() { return HECError(Kind::invalidResponse, 0, {}); }
HECError HECError::invalidToken() { return HECError(Kind::invalidToken, 0, {}); }
HECError HECError::transportError(Transport transport, std::string text) {
    return HECError(Kind::transport, 0, std::move(text), transport);
}
HECError HECError::encodingError(std::string text) { return HECError(Kind::encoding, 0, std::move(text)); }

// ---- network thread

struct SplunkHECClient::Impl {
    QThread thread;
    // Both pointers are owning but have no smart pointer: the client's destructor deletes them on
    // `thread`, where their events are handled.
    QObject* context = nullptr;           // lives on `thread`
    QNetworkAccessManager* nam = nullptr;  // lives on `thread`
    bool shuttingDown = false;             // touched on `thread` only
    // Filled in before the thread starts and only read afterwards, so it needs no lock.
    QSslConfiguration ssl;

    QNetworkRequest request(const QUrl& url, std::chrono::milliseconds timeout) const {
        QNetworkRequest req(url);
        // Never let the token follow a redirect: a 3xx ends the request.
        req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        req.setTransferTimeout(static_cast<int>(timeout.count()));
        req.setSslConfiguration(ssl);
        return req;
    }

    // Runs fn on the network thread.
    template <class Fn>
    void post(Fn fn) {
        // Queued, so the caller returns at once and the jobs run one after another in the order
        // they were posted.
        QMetaObject::invokeMethod(context, std::move(fn), Qt::QueuedConnection);
    }
};

SplunkHECClient::SplunkHECClient(const std::string& endpoint, const std::string& token, std::string index,
                                 std::string sourcetype, bool verifySSL)
    : SplunkHECClient(endpoint, token, std::move(index), std::move(sourcetype), verifySSL, Options{}) {}

// Throws HECError for an unusable endpoint or token, so a client that exists has an https URL with
// a host. No thread is started here.
SplunkHECClient::SplunkHECClient(const std::string& endpoint, const std::string& token, std::string index,
                                 std::string sourcetype, bool verifySSL, Options options)
    : token_(trimmed(token)),
      index_(std::move(index)),
      sourcetype_(std::move(sourcetype)),
      verifySSL_(verifySSL),
      options_(std::move(options)) {
    const std::string text = trimmed(endpoint);
    const QUrl url(QString::fromStdString(text), QUrl::StrictMode);
    if (text.empty() || !url.isValid()) throw HECError::invalidEndpoint();
    if (url.scheme().toLower() != "https") throw HECError::insecureEndpoint();
    if (url.host().isEmpty()) throw HECError::invalidEndpoint();
    // Trimming has already removed a line feed at the end, as left by reading a token from a file.
    // One inside would break the Authorization header, so it is refused. The unsigned loop
    // variable keeps bytes from 0x80 up from counting as control characters.
    for (unsigned char c : token_)
        if (c < 0x20 || c == 0x7f) throw HECError::invalidToken();
    endpointText_ = url.toString(QUrl::FullyEncoded).toStdString();
    // endpointForLog() reads endpointText_, which therefore has to be set before this line.
    Logger::info("HEC client initialized — endpoint: " + endpointForLog() +
                  ", verifySSL: " + (verifySSL_ ? "true" : "false"), kNetwork);
    if (!verifySSL_) Logger::warning("SSL certificate verification disabled for HEC endpoint", kNetwork);
}

SplunkHECClient::~SplunkHECClient() {
    // Without a request there was no thread, and nothing has to be stopped.
    if (!impl_) return;
    Impl* impl = impl_.get();
    QMetaObject::invokeMethod(
        impl->context,
        [impl] {
            // Set before the aborts: abort() emits finished at once, and the handlers read this
            // flag to choose their error text. Jobs posted earlier have run by now, so their
            // requests are among the replies aborted below.
            impl->shuttingDown = true;
            // Each abort finishes its request, which completes its future.
            for (QNetworkReply* reply : impl->nam->findChildren<QNetworkReply*>()) reply->abort();
            delete impl->nam;
            delete impl->context;
        },
        Qt::BlockingQueuedConnection);
    // The blocking call above has returned, so no handler still uses the client. The wait is
    // needed because a QThread must not be destroyed while it runs.
    impl->thread.quit();
    impl->thread.wait();
}

// Starts the network thread on first use. Under call_once, threads that call at the same moment
// wait for one setup and then share it.
SplunkHECClient::Impl& SplunkHECClient::impl() {
    std::call_once(started_, [this] {
        auto impl = std::make_unique<Impl>();
        impl->ssl = QSslConfiguration::defaultConfiguration();
        if (!verifySSL_) impl->ssl.setPeerVerifyMode(QSslSocket::VerifyNone);
        if (!options_.extraTrustedCertificates.isEmpty()) impl->ssl.addCaCertificates(options_.extraTrustedCertificates);
        impl->thread.setObjectName("com.tavro.hec");
        impl->context = new QObject;
        // Work invoked on context runs in the thread it lives in. The move has to happen here, as
        // an object can only be pushed away from its current thread.
        impl->context->moveToThread(&impl->thread);
        impl->thread.start();
        Impl* raw = impl.get();
        // The manager must be created in the thread that uses it. Blocking until then guarantees
        // that nam is set before a caller can post a job that needs it.
        QMetaObject::invokeMethod(raw->context, [raw] { raw->nam = new QNetworkAccessManager; },
                                  Qt::BlockingQueuedConnection);
        impl_ = std::move(impl);
    });
    return *impl_;
}

// User info and query are left out because they can carry credentials that have no place in a log.
std::string SplunkHECClient::endpointForLog() const {
    const QUrl url(QString::fromStdString(endpointText_));
    return url.toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery).toStdString();
}

// A timestamp that cannot be parsed does not stop the record: it is sent with the time of encoding
// instead.
double SplunkHECClient::parseTimestamp(std::string_view text) {
    if (auto v = parseIso8601(text)) return *v;
    return nowSeconds();
}

// Returns quietly when the collector accepted the request and throws hecRejected when it did not.
// An HTTP status of 2xx does not settle this, since the body has a code of its own.
void SplunkHECClient::validateHECResponse(const std::string& reply) {
    nlohmann::json j;
    try {
        j = nlohmann::json::parse(reply);
    } catch (const nlohmann::json::exception&) {
        j = nullptr;
    }
    // Text that fails to parse and valid JSON that is no object, such as a bare number, end up
    // here alike. They get code -1 and at most the first 200 bytes of the reply as a hint.
    if (!j.is_object()) {
        std::string head = reply.substr(0, 200);
        throw HECError::hecRejected(-1, "Non-JSON response: " + (isValidUtf8(head) ? head : std::string("<binary>")));
    }
    auto it = j.find("code");
    if (it == j.end()) return;
    std::optional<std::int64_t> code;
    if (it->is_number_integer()) code = it->get<std::int64_t>();
    else if (it->is_number_unsigned() && it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
        code = static_cast<std::int64_t>(it->get<std::uint64_t>());
    else if (it->is_number_float()) {
        double d = it->get<double>();
        // A float counts only when it is whole: 5.0 becomes 5. The bound stays below 2^63, about
        // 9.22e18, so that the cast is defined.
        if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9.2e18) code = static_cast<std::int64_t>(d);
    }
    // Without a whole-number code the reply is treated like one that has no code at all, and 0
    // means success.
    if (!code || *code == 0) return;
    auto text = j.find("text");
    throw HECError::hecRejected(*code, text != j.end() && text->is_string() ? text->get<std::string>()
                                                                            : std::string("Unknown HEC error"));
}

// Cuts the path after its first "collector" piece and adds the health name:
// "/services/collector/event/1.0" becomes "/services/collector/health". Without such a piece the
// name is appended to the whole path, so "/in" becomes "/in/health".
std::string SplunkHECClient::healthPath(const std::string& endpointPath) {
    std::vector<std::string> pieces;
    size_t start = 0;
    // The last piece sets start to size + 1, which ends the loop; an empty path passes once and
    // yields no piece.
    while (start <= endpointPath.size()) {
        size_t slash = endpointPath.find('/', start);
        if (slash == std::string::npos) slash = endpointPath.size();
        if (slash > start) pieces.push_back(endpointPath.substr(start, slash - start));
        start = slash + 1;
    }
    std::string path = endpointPath;
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (pieces[i] != "collector") continue;
        path.clear();
        for (size_t k = 0; k <= i; ++k) path += "/" + pieces[k];
        break;
    }
    return path + "/health";
}

QByteArray SplunkHECClient::encodeBatch(const std::vector<HECRecord>& records) const {
    // The fixed members are escaped once; each event is written by the codec.
    const std::string fixed = ",\"source\":\"tavro\",\"sourcetype\":" + json::dump(json::Json(sourcetype_)) +
                              ",\"index\":" + json::dump(json::Json(index_)) + ",\"event\":";
    // The envelopes follow one another without a separator or an enclosing array, so the body is a
    // run of JSON objects.
    QByteArray body;
    std::string envelope;
    char number[40];
    for (const auto& r : records) {
        // One bad event fails the whole batch, since the exception leaves before a body is
        // returned.
        if (!r.event.is_object()) throw json::EncodeError("event is not a JSON object");
        const double time = parseTimestamp(r.timestamp);
        // Shortest text that reads back as the same double.
        std::snprintf(number, sizeof number, "%.17g", time);
        // 17 digits are enough to read back the same double but often show noise, so shorter forms
        // are tried first. 1700000000.25 fails with 10 and 11 digits and matches with 12; a whole
        // second matches with 10.
        for (int precision = 10; precision < 17; ++precision) {
            char shorter[40];
            std::snprintf(shorter, sizeof shorter, "%.*g", precision, time);
            if (std::strtod(shorter, nullptr) == time) {
                std::snprintf(number, sizeof number, "%s", shorter);
                break;
            }
        }
        envelope.assign("{\"time\":");
        envelope += number;
        envelope += ",\"host\":";
        envelope += json::dump(json::Json(r.host));
        envelope += fixed;
        envelope += json::dump(r.event);
        envelope += '}';
        // A batch is one large buffer: size it once from the first event.
        if (body.isEmpty())
            body.reserve(static_cast<qsizetype>(envelope.size() * records.size() + envelope.size() * records.size() / 8));
        body.append(envelope.data(), static_cast<qsizetype>(envelope.size()));
    }
    return body;
}

// The batch succeeds or fails as one: sent is the full count or 0, with the error beside it. An
// empty batch succeeds at once without starting the thread.
QFuture<BatchResult> SplunkHECClient::sendBatch(std::vector<HECRecord> records) {
    auto promise = std::make_shared<QPromise<BatchResult>>();
    QFuture<BatchResult> future = promise->future();
    promise->start();
    // Taken before the records move into the job; the reply handler needs the number after they
    // are gone.
    const int count = static_cast<int>(records.size());
    if (count == 0) {
        promise->addResult(BatchResult{0, std::nullopt});
        promise->finish();
        return future;
    }
    Impl& d = impl();
    // Encoding happens on the network thread too, so a large batch does not hold up the caller.
    // The promise is shared because this job and the reply handler both need it.
    d.post([this, &d, promise, count, records = std::move(records)]() mutable {
        auto fail = [&](HECError e) {
            promise->addResult(BatchResult{0, std::move(e)});
            promise->finish();
        };
        QByteArray body;
        try {
            body = encodeBatch(records);
        } catch (const std::exception& e) {
            return fail(HECError::encodingError(e.what()));
        }
        // The body now holds everything, so the records are freed before the wait for the network,
        // not after it.
        records.clear();
        records.shrink_to_fit();
        QNetworkRequest req = d.request(QUrl(QString::fromStdString(endpointText_)), options_.batchTimeout);
        req.setRawHeader("Authorization", QByteArray::fromStdString("Splunk " + token_));
        req.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
        QNetworkReply* reply = d.nam->post(req, body);
        // With the reply as context object, the handler runs in the reply's thread and is dropped
        // with it. The reply is still emitting when the handler runs, which is why it is released
        // by deleteLater.
        QObject::connect(reply, &QNetworkReply::finished, reply, [&d, reply, promise, count] {
            reply->deleteLater();
            ReplyOutcome out = readReply(reply, d.shuttingDown);
            BatchResult result;
            if (out.failure) {
                result.error = std::move(out.failure);
            } else if (!is2xx(out.status)) {
                result.error = HECError::httpError(out.status, replyText(out.body));
            } else {
                try {
                    validateHECResponse(out.body.toStdString());
                    Logger::debug("HEC batch sent: " + std::to_string(count) + " events, HTTP " +
                                   std::to_string(out.status), kNetwork);
                    // Reached only if the validation above did not throw; otherwise sent stays 0.
                    result.sent = count;
                } catch (const HECError& e) {
                    result.error = e;
                }
            }
            promise->addResult(std::move(result));
            promise->finish();
        });
    });
    return future;
}

// The health check takes no token, so a wrong one would pass it: an empty
// authenticated POST must draw "No data" (or a 2xx) to count as accepted.
void SplunkHECClient::probeToken(Impl& d, std::function<void(ConnectionResult)> done) {
    // Uses nam directly and so must be called on the network thread, as the health handler does.
    QNetworkRequest req = d.request(QUrl(QString::fromStdString(endpointText_)), options_.healthTimeout);
    req.setRawHeader("Authorization", QByteArray::fromStdString("Splunk " + token_));
    req.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    QNetworkReply* reply = d.nam->post(req, QByteArray());
    QObject::connect(reply, &QNetworkReply::finished, reply, [&d, reply, done = std::move(done)] {
        reply->deleteLater();
        ReplyOutcome out = readReply(reply, d.shuttingDown);
        std::optional<HECError> error = std::move(out.failure);
        if (!error) {
            const std::string text = out.body.toStdString();
            if (is2xx(out.status)) {
                try {
                    validateHECResponse(text);
                } catch (const HECError& e) {
                    error = e;
                }
            } else {
                bool noData = false;
                try {
                    validateHECResponse(text);
                } catch (const HECError& e) {
                    // All three must hold. HTTP 400 with code 5 means the token passed and only
                    // the events were missing; HTTP 403, or 400 with another code, leaves noData
                    // false and becomes an httpError.
                    noData = out.status == 400 && e.kind() == HECError::Kind::hecRejected && e.code() == kNoDataCode;
                }
                if (!noData) error = HECError::httpError(out.status, replyText(out.body));
            }
        }
        if (error) Logger::error("HEC token check failed: " + error->description(), kNetwork);
        else Logger::info("HEC token accepted", kNetwork);
        // An empty error is the sign of success.
        done(std::move(error));
    });
}

QFuture<ConnectionResult> SplunkHECClient::testConnection() {
    auto promise = std::make_shared<QPromise<ConnectionResult>>();
    QFuture<ConnectionResult> future = promise->future();
    promise->start();
    // Copied into the nested handlers, which share one promise. Each path calls it once, as a
    // promise takes a single result here.
    auto done = [promise](ConnectionResult r) {
        promise->addResult(std::move(r));
        promise->finish();
    };

    QUrl health(QString::fromStdString(endpointText_));
    // The path is taken in encoded form and set in TolerantMode, which keeps existing escapes:
    // "%20" stays "%20" and does not turn into "%2520".
    health.setPath(QString::fromStdString(healthPath(health.path(QUrl::FullyEncoded).toStdString())), QUrl::TolerantMode);
    if (!health.isValid()) {
        done(HECError::invalidEndpoint());
        return future;
    }
    Logger::info("Testing HEC health endpoint: " +
                  health.toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery).toStdString(), kNetwork);

    Impl& d = impl();
    d.post([this, &d, health, done] {
        QNetworkReply* reply = d.nam->get(d.request(health, options_.healthTimeout));
        QObject::connect(reply, &QNetworkReply::finished, reply, [this, &d, reply, done] {
            reply->deleteLater();
            ReplyOutcome out = readReply(reply, d.shuttingDown);
            if (out.failure) {
                if (out.failure->kind() == HECError::Kind::invalidResponse)
                    Logger::error("HEC health check failed: invalid response", kNetwork);
                else
                    Logger::error("HEC health check failed: " + out.failure->description(), kNetwork);
                // A failed health check ends the test, and the token is not sent.
                return done(std::move(out.failure));
            }
            if (!is2xx(out.status)) {
                const std::string text = replyText(out.body);
                Logger::error("HEC health check failed: HTTP " + std::to_string(out.status) + " — " + text, kNetwork);
                return done(HECError::httpError(out.status, text));
            }
            Logger::info("HEC health check passed", kNetwork);
            // The future stays open here: the token probe delivers the final result through the
            // same done.
            probeToken(d, done);
        });
    });
    return future;
}

}  // namespace tavro::storage
