/*
 * Runs a small HTTP or HTTPS server on a thread of its own, so that a test can see what a client
 * sent and choose what it gets back. Bytes from a connection gather in a buffer until a request is
 * complete; it is then parsed, passed to the script for a reply, recorded and answered. The
 * script, the two keep switches and the recorded requests are shared between the test's thread and
 * the server's under one mutex, while sockets are touched on the server's thread. Construction
 * returns with the port known, and destruction takes the server down on its own thread before
 * ending that thread.
 */
#include "Tavro/storage/support/hec_standin.h"

#include "platform/qt/tls_state.h"
#include "support/cpu_clock.h"
#include "support/qt_app.h"

#include <QFile>
#include <QHostAddress>
#include <QPointer>
#include <QProcess>
#include <QSslSocket>
#include <QTcpServer>
#include <QThread>
#include <QTimer>

#include <pthread.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace tavro::test {

namespace {

std::string lower(std::string s) {
    // The parameter is unsigned char because std::tolower is undefined for negative values, which
    // a plain char can hold.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// A status not listed still makes a valid status line: 503 goes out as "HTTP/1.1 503 Status".
std::string reason(int status) {
    switch (status) {
    case 200: return "OK";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 415: return "Unsupported Media Type";
    case 500: return "Internal Server Error";
    default: return "Status";
    }
}

// The bytes of a gzip stream; nothing when they are not one.
std::optional<std::string> gunzip(const std::string& in) {
    z_stream z{};
    // 15 is the largest window, and adding 16 makes zlib accept a gzip wrapper and nothing else,
    // so zlib-wrapped or raw deflate data is refused.
    if (inflateInit2(&z, 15 + 16) != Z_OK) return std::nullopt;
    std::string out;
    char chunk[1 << 16];
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    int rc = Z_OK;
    // Each pass empties up to 64 KiB of output. Input that stops early ends the loop too, since
    // inflate reports an error code once it can make no progress.
    while (rc == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(chunk);
        z.avail_out = sizeof chunk;
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(chunk, sizeof chunk - z.avail_out);
    }
    inflateEnd(&z);
    // Z_STREAM_END means the gzip trailer was reached and its checksum matched; cut-off or damaged
    // data gives nothing rather than a partial text.
    if (rc != Z_STREAM_END) return std::nullopt;
    return out;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(const std::string& name) const {
    const std::string want = lower(name);
    // Headers are kept in arrival order, so a repeated name yields its earliest value.
    for (const auto& [k, v] : headers)
        if (lower(k) == want) return v;
    return std::nullopt;
}

TestCertificate TestCertificate::generate() {
    platform::keepTlsStateToProcessEnd();  // as the application does, before the process's first TLS work
    // The folder and the key file in it go when this function returns; both files are read into
    // memory before that.
    QTemporaryDir dir;
    if (!dir.isValid()) throw std::runtime_error("no temporary folder");
    const QString certPath = dir.filePath("cert.pem");
    const QString keyPath = dir.filePath("key.pem");
    QProcess openssl;
    // Merged channels put what openssl writes to stderr into the exception text below.
    openssl.setProcessChannelMode(QProcess::MergedChannels);
    // The key is written without a passphrase so that QSslKey can load it as is. The
    // subjectAltName carries the IP address because clients match an address against that entry.
    openssl.start("/usr/bin/openssl",
                  {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                   keyPath, "-out", certPath, "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                   "subjectAltName=IP:127.0.0.1"});
    // waitForFinished is also false when the program could not start. The exit code means
    // something only after a normal exit, hence the check before it.
    if (!openssl.waitForFinished(30'000) || openssl.exitStatus() != QProcess::NormalExit || openssl.exitCode() != 0)
        throw std::runtime_error("openssl failed: " + openssl.readAll().toStdString());
    QFile certFile(certPath), keyFile(keyPath);
    if (!certFile.open(QIODevice::ReadOnly) || !keyFile.open(QIODevice::ReadOnly))
        throw std::runtime_error("openssl wrote no certificate");
    TestCertificate out{QSslCertificate(certFile.readAll(), QSsl::Pem), QSslKey(keyFile.readAll(), QSsl::Ec, QSsl::Pem)};
    if (out.certificate.isNull() || out.key.isNull()) throw std::runtime_error("unreadable test certificate");
    return out;
}

// Lives on the stand-in's thread.
struct HecStandIn::Server : QTcpServer {
    HecStandIn* owner;
    const TestCertificate* tls;

    Server(HecStandIn* o, const TestCertificate* t) : owner(o), tls(t) {}

    void incomingConnection(qintptr fd) override {
        // QSslSocket serves both modes, as it behaves like a plain TCP socket until encryption is
        // started.
        auto* socket = new QSslSocket(this);
        if (!socket->setSocketDescriptor(fd)) {
            delete socket;
            return;
        }
        // Shared with the readyRead handler, so that the unparsed bytes last from one call to the
        // next.
        auto buffer = std::make_shared<QByteArray>();
        auto needed = std::make_shared<qsizetype>(0);  // bytes of the request being received, once known
        connect(socket, &QSslSocket::readyRead, socket, [this, socket, buffer, needed] {
            const qint64 available = socket->bytesAvailable();
            const qsizetype old = buffer->size();
            // Grows the buffer, reads straight into the new tail, then trims it to what was really
            // read.
            buffer->resize(old + available);
            buffer->resize(old + socket->read(buffer->data() + old, available));
            if (buffer->size() < *needed) return;  // its head was read before: wait for the rest
            *needed = serve(socket, *buffer);
        });
        connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
        if (tls) {
            socket->setLocalCertificate(tls->certificate);
            socket->setPrivateKey(tls->key);
            // The client is not asked for a certificate.
            socket->setPeerVerifyMode(QSslSocket::VerifyNone);
            socket->startServerEncryption();
        }
    }

    // Answers every complete request in the buffer; the reply closes the
    // connection unless keep-alive is on. Returns the size the buffer must
    // reach for the next request when its head is there, else 0.
    qsizetype serve(QSslSocket* socket, QByteArray& buffer) {
        for (;;) {
            const qsizetype end = buffer.indexOf("\r\n\r\n");
            if (end < 0) return 0;
            RecordedRequest req;
            req.peerPort = socket->peerPort();
            // Splitting at '\n' leaves a '\r' on the lines, which trimmed() removes.
            const QList<QByteArray> lines = buffer.left(end).split('\n');
            const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
            req.method = first.value(0).toStdString();
            req.target = first.value(1).toStdString();
            qsizetype length = 0;
            for (qsizetype i = 1; i < lines.size(); ++i) {
                const QByteArray line = lines[i].trimmed();
                const qsizetype colon = line.indexOf(':');
                if (colon <= 0) continue;
                std::string name = line.left(colon).trimmed().toStdString();
                std::string value = line.mid(colon + 1).trimmed().toStdString();
                if (lower(name) == "content-length") length = std::stoll(value);
                req.headers.emplace_back(std::move(name), std::move(value));
            }
            // With the blank line found at 196 and a length of 1000, the request ends at 196 + 4 +
            // 1000 = 1200. Until then nothing is recorded, and the head is parsed afresh once the
            // rest is there.
            if (buffer.size() < end + 4 + length) {
                buffer.reserve(end + 4 + length);
                return end + 4 + length;
            }
            req.bodySize = static_cast<size_t>(length);
            if (owner->keepBodies()) {
                req.body.assign(buffer.constData() + end + 4, static_cast<size_t>(length));
                const auto encoding = req.header("Content-Encoding");
                if (encoding && lower(*encoding) == "gzip") {
                    // A body that does not unpack stays as it was sent.
                    if (auto plain = gunzip(req.body)) req.body = std::move(*plain);
                }
            }
            buffer.remove(0, end + 4 + length);
            // The script runs before the request is recorded, so a test woken by waitForRequests
            // knows the script has run for it, though the reply may not have been sent yet.
            ScriptedReply reply = owner->replyFor(req);
            owner->record(std::move(req));
            // Read once per request, so that the Connection header and the actual closing agree
            // even if a test switches the setting meanwhile.
            const bool keepAlive = owner->keepAlive();

            QByteArray out;
            if (reply.raw) {
                // Raw bytes replace status, headers and body; the delay and the closing still
                // apply.
                out = QByteArray::fromStdString(*reply.raw);
            } else {
                out = "HTTP/1.1 " + QByteArray::number(reply.status) + " " +
                      QByteArray::fromStdString(reason(reply.status)) +
                      "\r\nContent-Type: application/json\r\nContent-Length: " +
                      QByteArray::number(static_cast<qsizetype>(reply.body.size())) +
                      (keepAlive ? "\r\n" : "\r\nConnection: close\r\n");
                for (const auto& [k, v] : reply.headers)
                    out += QByteArray::fromStdString(k) + ": " + QByteArray::fromStdString(v) + "\r\n";
                out += "\r\n" + QByteArray::fromStdString(reply.body);
            }
            // The client may hang up during a delay; the guard turns null when the socket is
            // deleted.
            QPointer<QSslSocket> guard(socket);
            auto send = [guard, out, keepAlive] {
                if (!guard) return;
                guard->write(out);
                // Qt sends what is still waiting to be written before it closes.
                if (!keepAlive) guard->disconnectFromHost();
            };
            // A timer rather than a sleep keeps the thread free for other connections while this
            // reply waits.
            if (reply.delay.count() > 0) QTimer::singleShot(reply.delay, socket, send);
            else send();
            if (!keepAlive) return 0;
        }
    }
};

HecStandIn::HecStandIn(const TestCertificate* tls, const std::string& address, std::uint16_t port)
    : tls_(tls != nullptr), address_(address), thread_(std::make_unique<QThread>()) {
    qtApp();
    script_ = [](const RecordedRequest&) { return ScriptedReply::success(); };
    server_ = new Server(this, tls);
    // Moved before listening, so that the server's socket events are handled on the new thread.
    server_->moveToThread(thread_.get());
    thread_->start();
    bool listening = false;
    // The blocking call makes it fine to capture a local by reference, and means port_ and
    // cpuClock_ are set before the constructor returns.
    QMetaObject::invokeMethod(
        server_,
        [this, &listening, port] {
            listening = server_->listen(QHostAddress(QString::fromStdString(address_)), port);
            pthread_getcpuclockid(pthread_self(), &cpuClock_);
            // Asks for the real port, because port 0 lets the system pick one.
            port_ = server_->serverPort();
        },
        Qt::BlockingQueuedConnection);
    if (!listening) throw std::runtime_error("stand-in cannot listen");
}

HecStandIn::~HecStandIn() {
    QMetaObject::invokeMethod(
        server_,
        [this] {
            delete server_;
            // Connections the server let go of end here, on the thread they used.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        },
        Qt::BlockingQueuedConnection);
    thread_->quit();
    thread_->wait();
}

std::string HecStandIn::url(const std::string& path) const {
    return std::string(tls_ ? "https" : "http") + "://" + address_ + ":" + std::to_string(port_) + path;
}

void HecStandIn::setScript(std::function<ScriptedReply(const RecordedRequest&)> script) {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
}

void HecStandIn::setKeepBodies(bool keep) {
    std::lock_guard lock(mutex_);
    keepBodies_ = keep;
}

bool HecStandIn::keepBodies() const {
    std::lock_guard lock(mutex_);
    return keepBodies_;
}

void HecStandIn::setKeepAlive(bool keep) {
    std::lock_guard lock(mutex_);
    keepAlive_ = keep;
}

bool HecStandIn::keepAlive() const {
    std::lock_guard lock(mutex_);
    return keepAlive_;
}

void HecStandIn::replyAlways(ScriptedReply reply) {
    setScript([reply](const RecordedRequest&) { return reply; });
}

std::vector<RecordedRequest> HecStandIn::requests() const {
    // The caller gets a copy, which stays steady while further requests arrive.
    std::lock_guard lock(mutex_);
    return requests_;
}

bool HecStandIn::waitForRequests(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // Counts since the start, not since the call: after 3 requests, waiting for one more takes a
    // count of 4. False means the time ran out.
    return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

double HecStandIn::cpuSeconds() const { return testsupport::clockSeconds(cpuClock_); }

void HecStandIn::record(RecordedRequest request) {
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(std::move(request));
    }
    // Notified after unlocking, so a woken waiter does not run into a mutex still held here.
    cv_.notify_all();
}

ScriptedReply HecStandIn::replyFor(const RecordedRequest& request) {
    std::function<ScriptedReply(const RecordedRequest&)> script;
    {
        std::lock_guard lock(mutex_);
        // The script is copied and called without the lock, so it may itself use setScript or
        // requests(), which take the same non-recursive mutex.
        script = script_;
    }
    return script(request);
}

}  // namespace tavro::test
