#include "platform/qt/file_manager.h"

#include "platform/detached_launch.h"
#include "platform/fs_util.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QPointer>
#include <QUrl>

#include <sys/wait.h>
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
    const QString uri = QUrl::fromLocalFile(QString::fromStdString(path)).toString(QUrl::FullyEncoded);
    if (!bus_.isConnected()) {
        done(openFolder(opener_, folder));
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(service_, kPath, kService, method);
    call << QStringList{uri} << QString();
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call, 5000), context);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context,
                     [opener = opener_, watcher, folder, done = std::move(done)] {
                         watcher->deleteLater();
                         if (!watcher->isError()) {
                             done({});
                             return;
                         }
                         done(openFolder(opener, folder));
                     });
}

std::string FileManager::openFolder(const std::string& opener, const std::string& folder) {
    if (opener.empty() || opener.front() != '/' || ::access(opener.c_str(), X_OK) != 0)
        return "no file manager answers on the session bus and " + (opener.empty() ? std::string("no opener") : opener) +
               " cannot be run";
    pid_t pid = 0;
    std::string error = launchDetached(opener, {folder}, &pid);
    // Reaped beside us: the opener may run as long as the window it opens.
    if (error.empty()) std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
    return error;
}

}  // namespace tavro::platform::qt
