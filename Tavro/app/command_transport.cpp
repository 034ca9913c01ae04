#include "Tavro/app/command_transport.h"

#include "Tavro/model/formatters.h"
#include "platform/detached_launch.h"
#include "platform/process_lookup.h"

#include <QStringList>

#include <algorithm>
#include <thread>
#include <unistd.h>

namespace tavro::app {
namespace {

std::optional<std::int64_t> integerOf(const QVariant& v) {
    switch (v.metaType().id()) {
        case QMetaType::Int:
        case QMetaType::Short:
        case QMetaType::LongLong:
        case QMetaType::Long:
            return v.toLongLong();
        case QMetaType::UInt:
        case QMetaType::UShort:
        case QMetaType::UChar:
            return static_cast<std::int64_t>(v.toULongLong());
        case QMetaType::ULongLong:
        case QMetaType::ULong: {
            auto u = v.toULongLong();
            if (u > static_cast<qulonglong>(INT64_MAX)) return INT64_MAX;  // out of every range below
            return static_cast<std::int64_t>(u);
        }
        default:
            return std::nullopt;
    }
}

}  // namespace

QVariantMap toUserInfo(const channel::CommandMessage& m) {
    QVariantMap info;
    info["command"] = QString::fromStdString(m.command);
    if (m.durationMinutes) info["durationMinutes"] = static_cast<qlonglong>(*m.durationMinutes);
    if (m.intervalSeconds) info["intervalSeconds"] = static_cast<qlonglong>(*m.intervalSeconds);
    if (m.watchedProcesses) {
        QStringList names;
        for (const auto& n : *m.watchedProcesses) names << QString::fromStdString(n);
        info["watchedProcesses"] = names;
    }
    return info;
}

std::optional<channel::CommandMessage> fromUserInfo(const QVariantMap& info, std::string& why) {
    channel::CommandMessage m;
    auto command = info.value("command");
    if (command.metaType().id() != QMetaType::QString) {
        why = "no command text";
        return std::nullopt;
    }
    m.command = command.toString().toStdString();
    for (const char* key : {"durationMinutes", "intervalSeconds"}) {
        if (!info.contains(key)) continue;
        auto value = integerOf(info.value(key));
        if (!value) {
            why = std::string(key) + " is not an integer";
            return std::nullopt;
        }
        (std::string_view(key) == "durationMinutes" ? m.durationMinutes : m.intervalSeconds) = *value;
    }
    if (info.contains("watchedProcesses")) {
        auto list = info.value("watchedProcesses");
        if (list.metaType().id() != QMetaType::QStringList) {
            why = "watchedProcesses is not a list of texts";
            return std::nullopt;
        }
        std::vector<std::string> names;
        for (const auto& n : list.toStringList()) names.push_back(n.toStdString());
        m.watchedProcesses = names;
    }
    why = m.problem();
    if (!why.empty()) return std::nullopt;
    return m;
}

BusInstanceLink::BusInstanceLink(QDBusConnection bus) : bus_(bus), center_(bus) {}

std::optional<pid_t> BusInstanceLink::busInstance() {
    auto pid = platform::SingleInstance::ownerPid(bus_, QString::fromUtf8(model::Constants::bundleIdentifier.data(),
                                                                          model::Constants::bundleIdentifier.size()));
    if (pid && *pid != ::getpid()) return pid;
    return std::nullopt;
}

std::optional<pid_t> BusInstanceLink::otherAppProcess() {
    for (pid_t pid : platform::processesOfUserNamed(kAppProcessName, ::getuid()))
        if (pid != ::getpid()) return pid;
    return std::nullopt;
}

bool BusInstanceLink::processAlive(pid_t pid) {
    auto pids = platform::processesOfUserNamed(kAppProcessName, ::getuid());
    return std::find(pids.begin(), pids.end(), pid) != pids.end();
}

bool BusInstanceLink::post(const channel::CommandMessage& message) {
    bool sent = center_.post(QString::fromStdString(channel::commandName()), toUserInfo(message));
    bus_.call(QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                             "org.freedesktop.DBus.Peer", "Ping"));  // flushes the signal out
    return sent;
}

std::string BusInstanceLink::launchApplication() {
    std::string self = platform::ownExecutablePath();
    if (self.empty()) return "the application's own path cannot be read";
    return platform::launchDetached(self, {});
}

void BusInstanceLink::sleepFor(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

}  // namespace tavro::app
