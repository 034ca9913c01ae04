// A bus shared between two users: another user's application (the real test
// build, run as "nobody") holds the instance's name first. This user's
// command line, a separate process, must send it nothing.
#include "platform/fs_util.h"
#include "platform/qt/session_bus.h"
#include "platform/subprocess.h"
#include "support/helper_test_install.h"
#include "support/private_bus.h"
#include "support/qt_app.h"
#include "support/tavro_temp_dir.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

using namespace tavro;

namespace {

constexpr uid_t kNobody = 65534;

// The environment of one user's session on that bus, under `home`.
std::vector<std::string> sessionEnvironment(const std::string& home, const std::string& busAddress) {
    return {"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/.config", "XDG_DATA_HOME=" + home + "/.local/share",
            "XDG_STATE_HOME=" + home + "/.local/state", "XDG_RUNTIME_DIR=" + home + "/run",
            "DBUS_SESSION_BUS_ADDRESS=" + busAddress, "DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent",
            "QT_QPA_PLATFORM=offscreen", "PATH=/usr/bin:/bin"};
}

std::string makeHome(const std::string& path, uid_t owner) {
    for (const char* sub : {"", "/run"}) {
        const std::string folder = path + sub;
        ::mkdir(folder.c_str(), 0700);
        EXPECT_EQ(::chown(folder.c_str(), owner, owner), 0) << folder;
    }
    return path;
}

size_t countIn(const std::string& file, const std::string& text) {
    std::ifstream in(file);
    size_t n = 0;
    for (std::string line; std::getline(in, line);)
        if (line.find(text) != std::string::npos) ++n;
    return n;
}

}  // namespace

TEST(SharedBus, AnotherUsersInstanceReceivesNothingFromTheCommandLine) {
    if (::geteuid() != 0) GTEST_SKIP() << "running the other user's instance needs root";
    test::qtApp();
    test::TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    test::PrivateBus bus;
    ASSERT_TRUE(bus.ready());
    const std::string& address = bus.address();
    ASSERT_EQ(::chmod(bus.socket().c_str(), 0666), 0);  // the other user connects too

    // The other user's application: a headless instance that claims the name.
    const std::string app = TAVRO_TESTBUILD_APP;
    const std::string otherHome = makeHome(dir / "other", kNobody);
    // Information lines reach its file log too.
    const std::string prefs = otherHome + "/.config/com.menix.tavro";
    for (const std::string& folder : {otherHome + "/.config", prefs}) {
        ::mkdir(folder.c_str(), 0700);
        ASSERT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0);
    }
    ASSERT_EQ(platform::writeFileAtomic(prefs + "/preferences.json", R"({"logLevel": 0})", 0600), "");
    ASSERT_EQ(::chown((prefs + "/preferences.json").c_str(), kNobody, kNobody), 0);
    const std::string log = otherHome + "/.local/state/Tavro Endpoint/tavro.log";
    std::vector<std::string> otherArgs{"--reuid=" + std::to_string(kNobody), "--regid=" + std::to_string(kNobody),
                                       "--clear-groups", "/usr/bin/env", "-i"};
    for (auto& v : sessionEnvironment(otherHome, address)) otherArgs.push_back(v);
    otherArgs.push_back(app);
    testsupport::ChildProcess other("/usr/bin/setpriv", otherArgs, dir / "other.err");
    auto root = QDBusConnection::connectToBus(QString::fromStdString(address), "tavro-shared-root");
    ASSERT_TRUE(root.isConnected());
    ASSERT_TRUE(testsupport::waitUntil([&] {
        QDBusReply<uint> uid = root.interface()->serviceUid("com.menix.tavro");
        return uid.isValid() && uid.value() == kNobody;
    }, std::chrono::seconds(30)));
    // From here on it logs each call it refuses.
    ASSERT_TRUE(testsupport::waitUntil([&] { return countIn(log, "Listening for admin commands") == 1; },
                                       std::chrono::seconds(30)));

    // This user's command line, as its own process on the same bus.
    const std::string home = makeHome(dir / "root", 0);
    auto commandLine = [&](std::vector<std::string> args) {
        std::vector<std::string> all = sessionEnvironment(home, address);
        all.push_back(app);
        all.insert(all.end(), args.begin(), args.end());
        platform::SubprocessOptions o;
        o.timeout = std::chrono::seconds(30);
        o.captureStandardError = true;
        return platform::runSubprocess("/usr/bin/env", [&] {
            std::vector<std::string> v{"-i"};
            v.insert(v.end(), all.begin(), all.end());
            return v;
        }(), o);
    };
    const std::string said = "com.menix.tavro is held by a process of another user (uid 65534, pid ";
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--status"}, {"--stop"}, {"--start", "--watch", "secret-project"}, {"--quit"}}) {
        SCOPED_TRACE(args[0]);
        auto r = commandLine(args);
        EXPECT_EQ(r.exitCode, 1) << r.standardOutput << r.standardError;
        EXPECT_NE(r.standardOutput.find(said), std::string::npos) << r.standardOutput;
        EXPECT_NE(r.standardOutput.find("nothing was sent"), std::string::npos) << r.standardOutput;
    }

    // The other instance logs every call it refuses: one sent from here
    // directly shows up, and it is the only one.
    auto direct = platform::NotificationCenter::post(root, "com.menix.tavro", "com.menix.tavro.command",
                                                     {{"command", QVariant(QString("stop"))}}, 10000);
    EXPECT_FALSE(direct.answered);
    EXPECT_EQ(direct.errorName.toStdString(), "org.freedesktop.DBus.Error.AccessDenied")
        << direct.errorText.toStdString();
    EXPECT_TRUE(testsupport::waitUntil([&] { return countIn(log, "Refused command call") >= 1; },
                                       std::chrono::seconds(15)));
    EXPECT_EQ(countIn(log, "Refused command call"), 1u) << "the command line sent nothing";
    EXPECT_EQ(countIn(log, "runs as uid 0"), 1u);
    QDBusConnection::disconnectFromBus("tavro-shared-root");
}
