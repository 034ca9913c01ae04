#include "Tavro/storage/hec/splunk_hec_client.h"

#include "Tavro/model/formatters.h"
#include "Tavro/model/logger.h"
#include "platform/qt/log_redaction.h"
#include "platform/qt/tls_state.h"
#include "platform/json_codec.h"
#include "platform/json_writer.h"
#include "platform/text.h"

#include <QMetaObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPromise>
#include <QSslConfiguration>
#include <QThread>
#include <QThreadPool>
#include <QUrl>

#include <libdeflate.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <functional>
#include <map>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <utility>

namespace tavro::storage {

namespace {

using model::Logger;
constexpr auto kNetwork = Logger::Category::network;

std::string replyText(const QByteArray& body) {
    std::string s(body.constData(), static_cast<size_t>(body.size()));
    return platform::isValidUtf8(s) ? s : std::string("Unknown error");
}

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

HECError cancelled() { return HECError::transportError(HECError::Transport::other, "The request was cancelled"); }

// Errors of the network layer (as opposed to the HTTP status of a reply).
bool isTransportError(QNetworkReply::NetworkError e) { return e != QNetworkReply::NoError && e < 200; }

// The promise behind a future the client returns, which always ends with a
// result: work dropped before it ran (Qt delivers nothing to the network
// thread once the application object is gone) ends it as cancelled.
template <class T>
class Completion {
public:
    explicit Completion(T dropped) : dropped_(std::move(dropped)) { promise_.start(); }
    ~Completion() {
        if (!done_) finish(std::move(dropped_));
    }
    Completion(const Completion&) = delete;
    Completion& operator=(const Completion&) = delete;
    QFuture<T> future() { return promise_.future(); }
    void finish(T result) {
        promise_.addResult(std::move(result));
        promise_.finish();
        done_ = true;
    }

private:
    QPromise<T> promise_;
    T dropped_;
    bool done_ = false;
};

// How one reply ended: a transport failure, no HTTP status at all, or a status and body.
struct ReplyOutcome {
    std::optional<HECError> failure;
    int status = 0;
    QByteArray body;
};

ReplyOutcome readReply(QNetworkReply* reply, bool shuttingDown) {
    ReplyOutcome out;
    const auto err = reply->error();
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (isTransportError(err)) {
        const auto kind = classify(err);
        if (kind == HECError::Transport::timedOut)
            out.failure = shuttingDown ? cancelled() : HECError::transportError(kind, "The request timed out");
        else out.failure = HECError::transportError(kind, reply->errorString().toStdString());
        return out;
    }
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

// Qt's HTTP connections leave Nagle's algorithm on and offer no switch for
// it: the last part of a request body then waits for the collector's delayed
// acknowledgement (40 ms on Linux) whenever an earlier short segment is not
// yet acknowledged, once or more per request. Each new connection to the
// collector's port gets TCP_NODELAY, found among the process's own sockets.
void setNoDelayOnConnectionsTo(std::uint16_t port) {
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return;
    while (const dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd == ::dirfd(dir)) continue;
        struct stat st {};
        if (::fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
        int type = 0;
        socklen_t len = sizeof type;
        if (::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) continue;
        sockaddr_storage peer{};
        len = sizeof peer;
        if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
        std::uint16_t peerPort = 0;
        if (peer.ss_family == AF_INET) peerPort = ntohs(reinterpret_cast<const sockaddr_in*>(&peer)->sin_port);
        else if (peer.ss_family == AF_INET6) peerPort = ntohs(reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_port);
        else continue;
        if (peerPort != port) continue;
        const int one = 1;
        ::setsockopt(static_cast<int>(fd), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ::closedir(dir);
}

// ---- network thread

struct SplunkHECClient::Impl {
    QThread thread;
    QObject* context = nullptr;           // lives on `thread`
    QNetworkAccessManager* nam = nullptr;  // lives on `thread`
    bool shuttingDown = false;             // touched on `thread` only
    QSslConfiguration ssl;
    // Batch bodies are built and compressed here, off the caller's thread;
    // they go to the network thread in the order sendBatch() was called.
    QThreadPool bodies;
    std::mutex orderMutex;
    std::uint64_t nextTicket = 0, nextToPost = 0;
    std::map<std::uint64_t, std::function<void()>> built;  // by ticket

    QNetworkRequest request(const QUrl& url, std::chrono::milliseconds timeout) const {
        QNetworkRequest req(url);
        // Never let the token follow a redirect: a 3xx ends the request.
        req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        req.setTransferTimeout(static_cast<int>(timeout.count()));
        req.setSslConfiguration(ssl);
        return req;
    }

    // On the network thread: ends every request and sends no more.
    void endRequests() {
        shuttingDown = true;
        if (!nam) return;
        // Each abort finishes its request, which completes its future.
        for (QNetworkReply* reply : nam->findChildren<QNetworkReply*>()) reply->abort();
        delete nam;
        nam = nullptr;
    }

    // Runs fn on the network thread.
    template <class Fn>
    void post(Fn fn) {
        QMetaObject::invokeMethod(context, std::move(fn), Qt::QueuedConnection);
    }
    std::uint64_t ticket() {
        std::lock_guard lock(orderMutex);
        return nextTicket++;
    }
    // Posts the work of each ticket once those before it were posted.
    void postInOrder(std::uint64_t ticket, std::function<void()> fn) {
        std::lock_guard lock(orderMutex);
        built.emplace(ticket, std::move(fn));
        for (auto it = built.begin(); it != built.end() && it->first == nextToPost; it = built.erase(it), ++nextToPost)
            post(std::move(it->second));
    }
};

SplunkHECClient::Made SplunkHECClient::create(const std::string& endpoint, const std::string& token,
                                              std::string index, std::string sourcetype, bool verifySSL) {
    return create(endpoint, token, std::move(index), std::move(sourcetype), verifySSL, Options{});
}

SplunkHECClient::Made SplunkHECClient::create(const std::string& endpoint, const std::string& token,
                                              std::string index, std::string sourcetype, bool verifySSL,
                                              Options options) {
    const std::string text(platform::trimmed(endpoint));
    const QUrl url(QString::fromStdString(text), QUrl::StrictMode);
    if (text.empty() || !url.isValid()) return HECError::invalidEndpoint();
    if (url.scheme().toLower() != "https") return HECError::insecureEndpoint();
    if (url.host().isEmpty()) return HECError::invalidEndpoint();
    std::string trimmedToken(platform::trimmed(token));
    for (unsigned char c : trimmedToken)
        if (c < 0x20 || c == 0x7f) return HECError::invalidToken();
    return std::shared_ptr<SplunkHECClient>(new SplunkHECClient(url.toString(QUrl::FullyEncoded).toStdString(),
                                                                std::move(trimmedToken), std::move(index),
                                                                std::move(sourcetype), verifySSL, std::move(options)));
}

SplunkHECClient::SplunkHECClient(std::string endpointText, std::string token, std::string index,
                                 std::string sourcetype, bool verifySSL, Options options)
    : endpointText_(std::move(endpointText)),
      token_(std::move(token)),
      index_(std::move(index)),
      sourcetype_(std::move(sourcetype)),
      verifySSL_(verifySSL),
      options_(std::move(options)) {
    platform::keepTlsStateToProcessEnd();
    Logger::info("HEC client initialized — endpoint: " + platform::endpointForLog(endpointText_) +
                  ", verifySSL: " + (verifySSL_ ? "true" : "false"), kNetwork);
    // The warning concerns the setting, not each client built from it (the engine builds one per
    // reconfiguration): once per change of endpoint or verification.
    static std::mutex lastMutex;
    static std::optional<std::pair<std::string, bool>> last;
    bool warn = false;
    {
        std::lock_guard lock(lastMutex);
        warn = !verifySSL_ && last != std::pair<std::string, bool>(endpointText_, false);
        last.emplace(endpointText_, verifySSL_);
    }
    if (warn) Logger::warning("SSL certificate verification disabled for HEC endpoint", kNetwork);
}

SplunkHECClient::~SplunkHECClient() {
    if (!impl_) return;
    Impl* impl = impl_.get();
    // The network thread's objects go as it ends, on it. Ending the requests
    // again there is for a client that outlives the application object (a
    // worker still uploading as the process ends): Qt then drops close()'s call.
    QObject::connect(
        &impl->thread, &QThread::finished, &impl->thread,
        [impl] {
            impl->endRequests();
            delete impl->context;
        },
        Qt::DirectConnection);
    close();
    impl->thread.quit();
    impl->thread.wait();
}

void SplunkHECClient::close() {
    closed_ = true;
    Impl* impl = running_.load();
    if (!impl) return;
    impl->bodies.waitForDone();  // their requests are posted before the shutdown below
    QMetaObject::invokeMethod(impl->context, [impl] { impl->endRequests(); }, Qt::BlockingQueuedConnection);
}

SplunkHECClient::Impl& SplunkHECClient::impl() {
    std::call_once(started_, [this] {
        auto impl = std::make_unique<Impl>();
        impl->ssl = QSslConfiguration::defaultConfiguration();
        if (!verifySSL_) impl->ssl.setPeerVerifyMode(QSslSocket::VerifyNone);
        if (!options_.extraTrustedCertificates.isEmpty()) impl->ssl.addCaCertificates(options_.extraTrustedCertificates);
        // One thread per request the network layer runs at once to a host
        // (six), so no request waits for another's body; never more than the
        // processors.
        impl->bodies.setMaxThreadCount(std::clamp(QThread::idealThreadCount(), 1, 6));
        impl->bodies.setObjectName("com.tavro.hec.bodies");
        impl->thread.setObjectName("com.tavro.hec");
        impl->context = new QObject;
        impl->context->moveToThread(&impl->thread);
        impl->thread.start();
        Impl* raw = impl.get();
        QMetaObject::invokeMethod(raw->context, [raw] { raw->nam = new QNetworkAccessManager; },
                                  Qt::BlockingQueuedConnection);
        impl_ = std::move(impl);
        running_ = raw;
    });
    return *impl_;
}

double SplunkHECClient::parseTimestamp(std::string_view text) {
    // Samples and watched-process lines carry a fraction; alert lines whole seconds.
    auto time = model::Formatters::iso8601ParserWithOffset().date(text);
    if (!time) time = model::Formatters::iso8601().date(text);
    using namespace std::chrono;
    if (!time) return duration<double>(system_clock::now().time_since_epoch()).count();
    // Whole seconds and the fraction apart, so the sum rounds only once.
    const auto whole = floor<seconds>(*time);
    return static_cast<double>(whole.time_since_epoch().count()) + duration<double>(*time - whole).count();
}

std::optional<HECError> SplunkHECClient::validateHECResponse(const std::string& reply) {
    nlohmann::json j;
    try {
        if (json::nestingWithin(reply, json::kMaxNesting)) j = nlohmann::json::parse(reply);
    } catch (const nlohmann::json::exception&) {
        j = nullptr;
    }
    if (!j.is_object()) {
        std::string head = reply.substr(0, 200);
        return HECError::hecRejected(-1, "Non-JSON response: " + (platform::isValidUtf8(head) ? head : std::string("<binary>")));
    }
    auto it = j.find("code");
    if (it == j.end()) return std::nullopt;
    std::optional<std::int64_t> code;
    if (it->is_number_integer()) code = it->get<std::int64_t>();
    else if (it->is_number_unsigned() && it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
        code = static_cast<std::int64_t>(it->get<std::uint64_t>());
    else if (it->is_number_float()) {
        double d = it->get<double>();
        if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9.2e18) code = static_cast<std::int64_t>(d);
    }
    if (!code || *code == 0) return std::nullopt;
    auto text = j.find("text");
    std::optional<std::int64_t> event;
    if (auto n = j.find("invalid-event-number"); n != j.end() && n->is_number_integer()) event = n->get<std::int64_t>();
    return HECError::hecRejected(*code,
                                 text != j.end() && text->is_string() ? text->get<std::string>()
                                                                      : std::string("Unknown HEC error"),
                                 event);
}

std::string SplunkHECClient::healthPath(const std::string& endpointPath) {
    std::vector<std::string> pieces;
    size_t start = 0;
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

void SplunkHECClient::appendTime(std::string& out, double seconds) {
    char number[40];
    const double a = std::fabs(seconds);
    if (std::isfinite(seconds) && (a == 0 || (a >= 1e-4 && a < 1e10))) {
        // Plain decimals from 1e-4 up to ten digits before the point: the shortest that reads back.
        const auto r = std::to_chars(number, number + sizeof number, seconds, std::chars_format::fixed);
        out.append(number, static_cast<size_t>(r.ptr - number));
        return;
    }
    // Elsewhere as %g with the fewest digits (at least 10) that read back.
    std::snprintf(number, sizeof number, "%.17g", seconds);
    for (int precision = 10; precision < 17; ++precision) {
        char shorter[40];
        std::snprintf(shorter, sizeof shorter, "%.*g", precision, seconds);
        if (std::strtod(shorter, nullptr) == seconds) {
            std::snprintf(number, sizeof number, "%s", shorter);
            break;
        }
    }
    out += number;
}

QByteArray SplunkHECClient::encodeBatch(const HECEvents& events) const {
    std::string body;
    appendBatch(body, events);
    return QByteArray(body.data(), static_cast<qsizetype>(body.size()));
}

void SplunkHECClient::appendBatch(std::string& body, const HECEvents& events) const {
    // The members every event shares are escaped once.
    std::string fixed = ",\"source\":\"tavro\",\"sourcetype\":";
    {
        json::Writer w(fixed);
        w.value(sourcetype_);
    }
    fixed += ",\"index\":";
    {
        json::Writer w(fixed);
        w.value(index_);
    }
    fixed += ",\"event\":";
    body.reserve(body.size() + events.bytes() + events.size() * (fixed.size() + 64));
    for (size_t i = 0; i < events.size(); ++i) {
        const HECEvents::Event e = events[i];
        if (e.json.empty() || e.json.front() != '{') throw json::EncodeError("event is not a JSON object");
        body += "{\"time\":";
        appendTime(body, parseTimestamp(e.timestamp));
        body += ",\"host\":";
        json::Writer(body).value(e.host);
        body += fixed;
        body += e.json;
        body += '}';
    }
}

QByteArray SplunkHECClient::gzip(const QByteArray& bytes) {
    return gzip(std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())));
}

QByteArray SplunkHECClient::gzip(std::string_view bytes) {
    // One whole-buffer compression straight into the result: a body is
    // bounded, so no stream state is needed. Each thread keeps its compressor.
    struct Compressor {
        libdeflate_compressor* c = libdeflate_alloc_compressor(1);
        ~Compressor() { libdeflate_free_compressor(c); }
    };
    thread_local Compressor compressor;
    if (!compressor.c) return {};
    const size_t bound = libdeflate_gzip_compress_bound(compressor.c, bytes.size());
    QByteArray out(static_cast<qsizetype>(bound), Qt::Uninitialized);
    const size_t written = libdeflate_gzip_compress(compressor.c, bytes.data(), bytes.size(), out.data(), bound);
    if (written == 0) return {};
    out.truncate(static_cast<qsizetype>(written));
    return out;
}

namespace {

// A compressed body the collector could not take: 415, or the collector's
// "Invalid data format" (code 6) for it. A collector that names an event
// past the first has read the body, and taken the events before that one:
// the same body again would send those twice.
bool refusedCompression(const BatchResult& r) {
    if (!r.error) return false;
    if (r.error->kind() == HECError::Kind::httpError && r.error->code() == 415) return true;
    const bool badFormat = (r.error->kind() == HECError::Kind::httpError && r.error->code() == 400) ||
                           r.error->kind() == HECError::Kind::hecRejected;
    return badFormat && r.error->collectorCode() == 6 && r.error->invalidEventNumber().value_or(0) == 0;
}

}  // namespace

QFuture<BatchResult> SplunkHECClient::sendBatch(const HECEvents& events) {
    return sendBatch(std::make_shared<const HECEvents>(events));
}

QFuture<BatchResult> SplunkHECClient::sendBatch(std::shared_ptr<const HECEvents> events) {
    auto promise = std::make_shared<Completion<BatchResult>>(BatchResult{0, cancelled()});
    QFuture<BatchResult> future = promise->future();
    auto finish = [promise](BatchResult r) { promise->finish(std::move(r)); };
    const int count = events ? static_cast<int>(events->size()) : 0;
    if (count == 0) {
        finish(BatchResult{0, std::nullopt});
        return future;
    }
    if (closed_) {
        finish(BatchResult{0, cancelled()});
        return future;
    }
    Impl& d = impl();
    const std::uint64_t ticket = d.ticket();
    d.bodies.start([this, &d, ticket, finish, count, events = std::move(events)]() mutable {
        thread_local std::string text;  // the plain body, in a buffer the thread keeps
        text.clear();
        try {
            appendBatch(text, *events);
        } catch (const std::exception& e) {
            d.postInOrder(ticket, [] {});
            finish(BatchResult{0, HECError::encodingError(e.what())});
            return;
        }
        QByteArray wire;
        if (options_.compressBodies && !plainBodies_.load()) wire = gzip(std::string_view(text));
        const bool compressed = !wire.isEmpty();
        if (!compressed) {
            wire = QByteArray(text.data(), static_cast<qsizetype>(text.size()));
            events.reset();  // only a refused compressed body is built again
        }
        d.postInOrder(ticket, [this, &d, finish, count, compressed, wire = std::move(wire),
                               events = std::move(events)]() mutable {
            if (d.shuttingDown) return finish(BatchResult{0, cancelled()});
            // One POST; `done` gets its outcome.
            auto post = [this, &d, count](const QByteArray& bytes, bool gzipped, std::function<void(BatchResult)> done) {
                QNetworkRequest req = d.request(QUrl(QString::fromStdString(endpointText_)), options_.batchTimeout);
                req.setRawHeader("Authorization", QByteArray::fromStdString("Splunk " + token_));
                req.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
                if (gzipped) req.setRawHeader("Content-Encoding", "gzip");
                QNetworkReply* reply = d.nam->post(req, bytes);
                QObject::connect(reply, &QNetworkReply::encrypted, reply, [this] {
                    setNoDelayOnConnectionsTo(static_cast<std::uint16_t>(QUrl(QString::fromStdString(endpointText_)).port(443)));
                });
                QObject::connect(reply, &QNetworkReply::finished, reply, [&d, reply, count, done = std::move(done)] {
                    reply->deleteLater();
                    ReplyOutcome out = readReply(reply, d.shuttingDown);
                    BatchResult result;
                    if (out.failure) {
                        result.error = std::move(out.failure);
                    } else if (!is2xx(out.status)) {
                        result.error = HECError::httpError(out.status, replyText(out.body));
                    } else if (auto rejected = validateHECResponse(out.body.toStdString())) {
                        result.error = std::move(rejected);
                    } else {
                        Logger::debug("HEC batch sent: " + std::to_string(count) + " events, HTTP " +
                                          std::to_string(out.status),
                                      kNetwork);
                        result.sent = count;
                    }
                    done(std::move(result));
                });
            };
            if (!compressed) return post(wire, false, finish);
            post(wire, true, [this, &d, post, finish, events = std::move(events)](BatchResult r) mutable {
                if (!refusedCompression(r) || d.shuttingDown) return finish(std::move(r));
                // The same events plain: when they go through, plain it stays.
                const std::string why = r.error->description();
                QByteArray body;
                try {
                    body = encodeBatch(*events);
                } catch (const std::exception& e) {
                    return finish(BatchResult{0, HECError::encodingError(e.what())});
                }
                post(body, false, [this, finish, why](BatchResult plain) {
                    if (plain.ok() && !plainBodies_.exchange(true))
                        Logger::warning("HEC collector refused a compressed batch (" + why +
                                            "); sending plain batches from now on",
                                        kNetwork);
                    finish(std::move(plain));
                });
            });
        });
    });
    return future;
}

// The health check takes no token, so a wrong one would pass it: an empty
// authenticated POST must draw "No data" (or a 2xx) to count as accepted.
void SplunkHECClient::probeToken(Impl& d, std::function<void(ConnectionResult)> done) {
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
            auto rejected = validateHECResponse(text);
            if (is2xx(out.status)) {
                error = std::move(rejected);
            } else {
                const bool noData = out.status == 400 && rejected && rejected->code() == kNoDataCode;
                if (!noData) error = HECError::httpError(out.status, replyText(out.body));
            }
        }
        if (error) Logger::error("HEC token check failed: " + error->description(), kNetwork);
        else Logger::info("HEC token accepted", kNetwork);
        done(std::move(error));
    });
}

QFuture<ConnectionResult> SplunkHECClient::testConnection() {
    auto promise = std::make_shared<Completion<ConnectionResult>>(cancelled());
    QFuture<ConnectionResult> future = promise->future();
    auto done = [promise](ConnectionResult r) { promise->finish(std::move(r)); };
    if (closed_) {
        done(cancelled());
        return future;
    }

    QUrl health(QString::fromStdString(endpointText_));
    health.setPath(QString::fromStdString(healthPath(health.path(QUrl::FullyEncoded).toStdString())), QUrl::TolerantMode);
    if (!health.isValid()) {
        done(HECError::invalidEndpoint());
        return future;
    }
    Logger::info("Testing HEC health endpoint: " + platform::endpointForLog(health), kNetwork);

    Impl& d = impl();
    d.post([this, &d, health, done] {
        if (d.shuttingDown) return done(cancelled());
        QNetworkReply* reply = d.nam->get(d.request(health, options_.healthTimeout));
        QObject::connect(reply, &QNetworkReply::finished, reply, [this, &d, reply, done] {
            reply->deleteLater();
            ReplyOutcome out = readReply(reply, d.shuttingDown);
            if (out.failure) {
                if (out.failure->kind() == HECError::Kind::invalidResponse)
                    Logger::error("HEC health check failed: invalid response", kNetwork);
                else
                    Logger::error("HEC health check failed: " + out.failure->description(), kNetwork);
                return done(std::move(out.failure));
            }
            if (!is2xx(out.status)) {
                const std::string text = replyText(out.body);
                Logger::error("HEC health check failed: HTTP " + std::to_string(out.status) + " — " + text, kNetwork);
                return done(HECError::httpError(out.status, text));
            }
            Logger::info("HEC health check passed", kNetwork);
            probeToken(d, done);
        });
    });
    return future;
}

}  // namespace tavro::storage
