// Against the test session bus: a file manager stand-in of our own under a
// bus name of its own, and an opener script for the fallback.
#include "platform/qt/file_manager.h"

#include "platform/fs_util.h"
#include "support/qt_app.h"
#include "support/tavro_temp_dir.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QThread>

#include <gtest/gtest.h>

#include <chrono>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using tavro::platform::qt::FileManager;
using namespace std::chrono_literals;

namespace {

// Answers whatever method is called on the file manager's object path and records it as the method
// name, a space and the comma-joined URIs, so a test can compare a whole call with one string.
class FileManagerStandIn : public QDBusVirtualObject {
public:
    // The service name doubles as the name of a separate bus connection, so service_ must be
    // declared before bus_. The pid keeps test processes that run at once from claiming the same
    // name. The object is registered before the name, so whoever sees the name finds the object
    // answering.
    FileManagerStandIn()
        : service_("com.menix.tavro.test.files.p" + QString::number(::getpid())),
          bus_(QDBusConnection::connectToBus(QDBusConnection::SessionBus, service_)) {
        bus_.registerVirtualObject(FileManager::kPath, this);
        registered_ = bus_.registerService(service_);
    }
    ~FileManagerStandIn() override {
        bus_.unregisterService(service_);
        bus_.unregisterObject(FileManager::kPath);
        QDBusConnection::disconnectFromBus(service_);
    }
    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        // value(0) gives an invalid variant when there are no arguments, which ends up as an empty
        // list rather than an out-of-range access.
        calls.push_back(message.member() + " " + message.arguments().value(0).toStringList().join(","));
        // The caller waits for a reply, even an empty one; returning true tells Qt the message was
        // handled, so it sends no error of its own.
        connection.send(message.createReply());
        return true;
    }
    QString service_;
    QDBusConnection bus_;
    bool registered_ = false;
    std::vector<QString> calls;
};

// done is kept apart from error because an empty error means success and could not be told from a
// callback that has not run yet.
struct Outcome {
    bool done = false;
    std::string error;
};

// Runs the event loop by hand, since D-Bus replies and callbacks are delivered through it. It
// returns silently after 10 seconds, so callers must assert done afterwards. The short sleep keeps
// the loop from spinning, as processEvents returns at once when nothing is pending.
void wait(const Outcome& o) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!o.done && std::chrono::steady_clock::now() < end) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(2ms);
    }
}

}  // namespace

TEST(FileManager, AsksTheDesktopsFileManagerFirst) {
    tavro::test::qtApp();
    FileManagerStandIn standIn;
    ASSERT_TRUE(standIn.registered_);
    QObject context;
    FileManager files(QDBusConnection::sessionBus(), standIn.service_, "");
    Outcome a, b;
    files.showFile("/tmp/Tavro Endpoint/tavro.log", &context, [&](const std::string& e) { a = {true, e}; });
    // Finishing the first request before starting the second fixes the order of the recorded calls
    // checked below.
    wait(a);
    files.showFolder("/tmp/Tavro Endpoint/metrics", &context, [&](const std::string& e) { b = {true, e}; });
    wait(b);
    ASSERT_TRUE(a.done && b.done);
    EXPECT_EQ(a.error, "");
    EXPECT_EQ(b.error, "");
    ASSERT_EQ(standIn.calls.size(), 2u);
    EXPECT_EQ(standIn.calls[0], "ShowItems file:///tmp/Tavro%20Endpoint/tavro.log");
    EXPECT_EQ(standIn.calls[1], "ShowFolders file:///tmp/Tavro%20Endpoint/metrics");
}

TEST(FileManager, WithoutOneTheOpenerGetsTheFolderAsOneArgument) {
    tavro::test::qtApp();
    tavro::test::TempDir dir;
    const std::string opener = dir / "opener", record = dir / "args";
    // The script ends each argument with a bar, so a path split at its spaces would show up as
    // several pieces, such as /tmp/a|b;|rm|.
    ASSERT_EQ(tavro::platform::writeFileAtomic(opener, "#!/bin/sh\nprintf '%s|' \"$@\" > '" + record + "'\n", 0755),
              "");
    QObject context;
    FileManager files(QDBusConnection::sessionBus(), "com.menix.tavro.test.nofiles", opener);
    Outcome shown;
    // The path holds spaces and a semicolon, which a shell would take apart. The opener is
    // expected to get only the parent folder, without tavro.log.
    files.showFile("/tmp/a b; rm -rf x/tavro.log", &context, [&](const std::string& e) { shown = {true, e}; });
    wait(shown);
    ASSERT_TRUE(shown.done);
    EXPECT_EQ(shown.error, "");
    const auto end = std::chrono::steady_clock::now() + 5s;
    // The shell creates the file before it writes: wait for the text.
    while (tavro::platform::readFile(record).value_or("").empty() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(tavro::platform::readFile(record).value_or(""), "/tmp/a b; rm -rf x|");

    // An opener that finds nothing to open folders with (xdg-open's status 3): said, not taken for done.
    const std::string refusing = dir / "refusing";
    ASSERT_EQ(tavro::platform::writeFileAtomic(refusing, "#!/bin/sh\nexit 3\n", 0755), "");
    FileManager nothing(QDBusConnection::sessionBus(), "com.menix.tavro.test.nofiles", refusing);
    // Each request needs its own Outcome: wait returns at once on one that is already done.
    Outcome refused;
    nothing.showFolder("/tmp", &context, [&](const std::string& e) { refused = {true, e}; });
    wait(refused);
    ASSERT_TRUE(refused.done);
    EXPECT_EQ(refused.error, "no application opens folders on this desktop (" + refusing + " ended with status 3)");

    // No file was created under this name, so the opener fails to start at all, unlike the one
    // above that runs and exits with 3.
    FileManager none(QDBusConnection::sessionBus(), "com.menix.tavro.test.nofiles", dir / "missing");
    Outcome failed;
    none.showFolder("/tmp", &context, [&](const std::string& e) { failed = {true, e}; });
    wait(failed);
    ASSERT_TRUE(failed.done);
    EXPECT_NE(failed.error.find("cannot be run"), std::string::npos);
}
