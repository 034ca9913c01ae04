/*
 * Asks the desktop's file manager over D-Bus to show an item, and starts an opener program on the
 * folder when the bus is not connected or the call fails. showFile and showFolder differ only in
 * the D-Bus method and the fallback folder; both go through show, which hands the callback on to a
 * single path. The callback may run before the public method returns, when the fallback fails at
 * once.
 */
#include "platform/qt/file_manager.h"

#include "platform/detached_launch.h"
#include "platform/fs_util.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QPointer>
#include <QTimer>
#include <QUrl>

#include <sys/wait.h>
#include <cerrno>
#include <chrono>
#include <thread>
#include <unistd.h>

namespace tavro::platform::qt {

FileManager::FileManager(QDBusConnection bus, QString service, std::string opener)
    : bus_(std::move(bus)), service_(std::move(service)), opener_(std::move(opener)) {}

void FileManager::showFile(const std::string& path, QObject* context, Done done) const {
    show("ShowItems", path, folderOf(path), context, std::move(done));
}

void FileManager::showFolder(const std::string& path, QObject* context, Done done) const {
    show("ShowFolders", path, path, context, std::move(done));
}

void FileManager::show(const char* method, const std::string& path, const std::string& folder, QObject* context,
                       Done done) const {
    // Full encoding keeps spaces and non-ASCII characters legal in the URI: "/tmp/a b" ends in
    // "/tmp/a%20b".
    const QString uri = QUrl::fromLocalFile(QString::fromStdString(path)).toString(QUrl::FullyEncoded);
    if (!bus_.isConnected()) {
        openFolder(opener_, folder, context, std::move(done));
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(service_, kPath, kService, method);
    // The second argument is the startup id, left empty.
    call << QStringList{uri} << QString();
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call, 5000), context);
    // The opener is captured by value, so the answer can arrive after this FileManager is gone.
    // The lambda is mutable because the callback is moved on to openFolder.
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context,
                     [opener = opener_, watcher, folder, context, done = std::move(done)]() mutable {
                         watcher->deleteLater();
                         if (!watcher->isError()) {
                             done({});
                             return;
                         }
                         openFolder(opener, folder, context, std::move(done));
                     });
}

void FileManager::openFolder(const std::string& opener, const std::string& folder, QObject* context, Done done) {
    // A relative name is refused rather than looked up in PATH.
    if (opener.empty() || opener.front() != '/' || ::access(opener.c_str(), X_OK) != 0) {
        done("no file manager answers on the session bus and " +
             (opener.empty() ? std::string("no opener") : opener) + " cannot be run");
        return;
    }
    pid_t pid = 0;
    if (std::string error = launchDetached(opener, {folder}, &pid); !error.empty()) {
        done(error);
        return;
    }
    // Its answer (an exit status that says it found nothing to open folders with) is looked
    // for on the caller's thread for a few seconds; an opener that runs on shows the folder
    // itself, and is reaped beside us (it may run as long as the window it opens).
    auto* poll = new QTimer(context);
    const auto started = std::chrono::steady_clock::now();
    QObject::connect(poll, &QTimer::timeout, context, [poll, pid, opener, started, done = std::move(done)] {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        // A result of 0 means still running. An error other than EINTR, such as no child to wait
        // for, also ends the polling, but without a status to report.
        const bool ended = r == pid || (r < 0 && errno != EINTR);
        if (!ended) {
            if (std::chrono::steady_clock::now() - started < std::chrono::milliseconds(kOpenerWaitMs)) return;
            // The blocking wait gets its own thread so that the caller's thread is not held until
            // the opener ends.
            std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
        }
        poll->stop();
        // Deleted later, because this code runs inside the timer's own signal.
        poll->deleteLater();
        std::string error;
        // Exit status 0, an opener still running at the limit and a lost status all leave the
        // error empty, which the callback takes as success.
        if (ended && r == pid && WIFEXITED(status) && WEXITSTATUS(status) != 0)
            error = "no application opens folders on this desktop (" + opener + " ended with status " +
                    std::to_string(WEXITSTATUS(status)) + ")";
        else if (ended && r == pid && WIFSIGNALED(status))
            error = opener + " ended on signal " + std::to_string(WTERMSIG(status));
        done(error);
    });
    // A check every 50 ms makes about 160 checks within the 8000 ms limit.
    poll->start(50);
}

}  // namespace tavro::platform::qt
