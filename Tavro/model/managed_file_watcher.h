// Follows the managed file while the application runs: installed, changed,
// replaced or removed, the forced set (keys and values, and whether the file
// is in force) is read again and `forcedSetChanged` tells when it differs from
// the last one seen. The folders above the file are watched while they are
// missing, so a file installed into a new /etc/com.menix.tavro is seen too.
#pragma once

#include "platform/preferences.h"

#include <QFileSystemWatcher>
#include <QObject>
#include <QTimer>

#include <string>

namespace tavro::model {

class ManagedFileWatcher : public QObject {
    Q_OBJECT
public:
    // Reads the forced set at once; nothing is watched without a managed file path.
    explicit ManagedFileWatcher(platform::Preferences& prefs, QObject* parent = nullptr);

    // Reads the forced set again now (also what a change on disk does, shortly
    // after it, once a burst of writes has settled).
    void check();

signals:
    void forcedSetChanged();

private:
    std::string forcedSet() const;
    void watchPaths();

    platform::Preferences& prefs_;
    QFileSystemWatcher watcher_;
    QTimer settle_;
    std::string last_;
};

}  // namespace tavro::model
