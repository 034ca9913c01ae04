/*
 * File and folder notifications restart one timer, and its timeout runs check(), which re-aims the
 * watches, builds a text snapshot of the forced keys and emits the signal when that text differs
 * from the stored one. The constructor stores the first snapshot without a signal, so later checks
 * have something to compare with.
 */
#include "Tavro/model/managed_file_watcher.h"

#include <QDir>
#include <QFileInfo>

namespace tavro::model {

ManagedFileWatcher::ManagedFileWatcher(platform::Preferences& prefs, QObject* parent)
    : QObject(parent), prefs_(prefs) {
    last_ = forcedSet();
    if (prefs_.managedFile().empty()) return;
    // A replacement by rename or a write in several steps: one reading once it has settled.
    settle_.setSingleShot(true);
    // Each event restarts the wait: events at 0, 150 and 300 ms lead to one check at about 500 ms.
    settle_.setInterval(200);
    connect(&settle_, &QTimer::timeout, this, &ManagedFileWatcher::check);
    connect(&watcher_, &QFileSystemWatcher::fileChanged, this, [this] { settle_.start(); });
    connect(&watcher_, &QFileSystemWatcher::directoryChanged, this, [this] { settle_.start(); });
    watchPaths();
}

std::string ManagedFileWatcher::forcedSet() const {
    std::string set = prefs_.managedFileInForce() ? "in force\n" : "none\n";
    for (const auto& key : prefs_.forcedKeys()) {
        set += key;
        set += '=';
        // A forced key that yields no value still leaves its "key=" line, so its appearance or
        // removal changes the snapshot.
        if (auto value = prefs_.object(key)) set += value->dump();
        set += '\n';
    }
    return set;
}

// QFileSystemWatcher drops a file once it is deleted or replaced by rename, so every check has to
// add the path again.
void ManagedFileWatcher::watchPaths() {
    // The file when it exists, and its folder (or the nearest folder above that exists).
    const QString file = QString::fromStdString(prefs_.managedFile());
    QStringList wanted;
    if (QFileInfo::exists(file)) wanted << file;
    QString folder = QFileInfo(file).absolutePath();
    while (!QFileInfo(folder).isDir() && folder != QDir::rootPath()) folder = QFileInfo(folder).absolutePath();
    wanted << folder;
    QStringList watched = watcher_.files() + watcher_.directories();
    QStringList gone;
    for (const auto& path : watched)
        if (!wanted.contains(path)) gone << path;
    if (!gone.isEmpty()) watcher_.removePaths(gone);
    QStringList added;
    for (const auto& path : wanted)
        if (!watched.contains(path)) added << path;
    if (!added.isEmpty()) watcher_.addPaths(added);
}

void ManagedFileWatcher::check() {
    if (!prefs_.managedFile().empty()) watchPaths();
    std::string now = forcedSet();
    if (now == last_) return;
    last_ = std::move(now);
    emit forcedSetChanged();
}

}  // namespace tavro::model
