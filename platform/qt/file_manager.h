// Shows a file or folder in the user's file manager: the desktop's
// org.freedesktop.FileManager1 service on the session bus (the file selected
// in its folder), else xdg-open on the folder, started by absolute path with
// an argument list. Asynchronous; the answer comes back on the caller's
// (Qt main) thread: for the fallback, once the opener has ended, or has run
// for a few seconds (it then shows the folder itself).
#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>

#include <functional>
#include <string>

namespace tavro::platform::qt {

class FileManager {
public:
    static constexpr const char* kService = "org.freedesktop.FileManager1";
    static constexpr const char* kPath = "/org/freedesktop/FileManager1";
    static constexpr const char* kXdgOpen = "/usr/bin/xdg-open";

    // How long an opener that has not ended counts as showing the folder.
    static constexpr int kOpenerWaitMs = 8000;

    // Tests pass their own bus name and opener.
    explicit FileManager(QDBusConnection bus = QDBusConnection::sessionBus(), QString service = kService,
                         std::string opener = kXdgOpen);

    // `done` gets an empty text once something was asked to show the item, else why nothing could.
    using Done = std::function<void(const std::string& error)>;
    // A file: selected in its folder (the folder opens in the fallback).
    void showFile(const std::string& path, QObject* context, Done done) const;
    // A folder: opened.
    void showFolder(const std::string& path, QObject* context, Done done) const;

private:
    void show(const char* method, const std::string& path, const std::string& folder, QObject* context,
              Done done) const;
    static void openFolder(const std::string& opener, const std::string& folder, QObject* context, Done done);

    QDBusConnection bus_;
    QString service_;
    std::string opener_;
};

}  // namespace tavro::platform::qt
