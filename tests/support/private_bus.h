// A session bus of the test's own: a dbus-daemon on a socket in a temporary
// folder. Names every desktop knows (a StatusNotifierWatcher, an instance's
// name) can be owned there without meeting tests that run beside this one on
// the shared test bus. Every user may connect and own names.
#pragma once

#include "helper-protocol/frame_socket.h"
#include "platform/fs_util.h"
#include "support/child_process.h"
#include "support/tavro_temp_dir.h"

#include <QDBusConnection>
#include <QString>

#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

namespace tavro::test {

class PrivateBus {
public:
    PrivateBus() {
        ::chmod(dir_.path().c_str(), 0755);
        const std::string socket = dir_ / "bus";
        address_ = "unix:path=" + socket;
        platform::writeFileAtomic(dir_ / "bus.conf", config(socket), 0644);
        daemon_.emplace("/usr/bin/dbus-daemon",
                        std::vector<std::string>{"--config-file=" + (dir_ / "bus.conf"), "--nofork"});
        // The socket's file comes before the daemon listens on it: ready once it takes a connection.
        ready_ = testsupport::waitUntil([&] { return static_cast<bool>(helper::connectUnixSocket(socket)); });
        socket_ = socket;
    }
    ~PrivateBus() {
        for (const QString& name : names_) QDBusConnection::disconnectFromBus(name);
    }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    bool ready() const { return ready_; }
    // The bus daemon ends, as a session's does at logout: every connection to it is lost.
    void stop() { daemon_.reset(); }
    const std::string& address() const { return address_; }
    const std::string& socket() const { return socket_; }

    // A connection of its own to this bus, under `name` (unique per bus).
    QDBusConnection connect(const QString& name) {
        const QString full = name + "@" + QString::fromStdString(address_);
        names_.push_back(full);
        return QDBusConnection::connectToBus(QString::fromStdString(address_), full);
    }

private:
    static std::string config(const std::string& socket) {
        return R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=)" + socket + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
    }

    TempDir dir_;
    std::string address_;
    std::string socket_;
    std::optional<testsupport::ChildProcess> daemon_;
    std::vector<QString> names_;
    bool ready_ = false;
};

}  // namespace tavro::test
