#include "helper-daemon/helper_server.h"
#include "helper-protocol/frame_socket.h"
#include "platform/subprocess.h"
#include "support/helper_server_test_access.h"
#include "support/helper_test_install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

using namespace tavro;
using namespace tavro::helper;
using namespace tavro::helperd;
using testsupport::LogCapture;
using testsupport::TempInstall;

namespace {

// Answers from fixed values; the real service is tested with the real collector.
class FakeService : public HelperCalls {
public:
    std::string version() override { return "1"; }
    Result collectProcesses(std::int64_t limit) override { return {R"({"process_count":)" + std::to_string(limit) + "}", {}}; }
    Result memoryFootprint(const std::vector<std::int32_t>& pids, std::size_t, const CallControl&) override {
        return {"{\"" + std::to_string(pids.empty() ? 0 : pids[0]) + "\":1}", {}};
    }
};

std::string hex(std::string_view bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

ServerLimits quickLimits() {
    ServerLimits l;
    l.firstRequestTimeout = std::chrono::milliseconds(300);
    l.idleTimeout = std::chrono::milliseconds(400);
    l.frameTimeout = std::chrono::milliseconds(300);
    l.writeTimeout = std::chrono::milliseconds(1000);
    return l;
}

class HelperServerTest : public ::testing::Test {
protected:
    void SetUp() override { client_ = install.put(std::string(TAVRO_TEST_PROGRAM_DIR) + "/tavro-helper-testclient", "tavro-endpoint"); }
    void TearDown() override {
        if (server_) {
            server_->stop();
            thread_.join();
        }
    }

    void start(ServerLimits limits = quickLimits()) {
        std::string error;
        listener_ = bindListeningSocket(install.socketPath(), error);
        ASSERT_TRUE(listener_) << error;
        server_ = HelperServerTestAccess::make([] { return std::make_unique<FakeService>(); }, install.policy(), limits);
        thread_ = std::thread([this] { server_->serve(listener_.get()); });
    }

    // Runs the test peer installed as the application, without its own daemon check
    // (the server runs inside this test program).
    platform::SubprocessResult call(std::vector<std::string> command) {
        std::vector<std::string> args{install.socketPath(), install.bin(), install.root(), "--no-daemon-check"};
        args.insert(args.end(), command.begin(), command.end());
        platform::SubprocessOptions o;
        o.timeout = std::chrono::milliseconds(20000);
        o.captureStandardError = true;
        return platform::runSubprocess(client_, args, o);
    }

    void expectStillServing() {
        auto r = call({"version"});
        EXPECT_EQ(r.standardOutput, "1\n") << r.standardError;
    }

    TempInstall install;
    LogCapture log;
    std::string client_;
    UniqueFd listener_;
    std::unique_ptr<HelperServer> server_;
    std::thread thread_;
};

}  // namespace

TEST_F(HelperServerTest, AdmittedCallerIsServedOverOneConnection) {
    start();
    auto r = call({"processes", "5"});
    EXPECT_EQ(r.standardOutput, "{\"process_count\":5}\n") << r.standardError;
    EXPECT_EQ(log.count("xpc", "Accepted XPC connection pid="), 1u);
    EXPECT_EQ(log.count("security", ""), 0u);
}

TEST_F(HelperServerTest, UntrustedCallerIsRefusedAndLoggedOnceInTheSecurityCategory) {
    start();
    // This test program is not the installed application.
    UniqueFd fd = connectUnixSocket(install.socketPath());
    ASSERT_TRUE(fd);
    HelperRequest version;
    version.id = 1;
    sendAll(fd.get(), encodeFrame(version.encode()), Clock::now() + std::chrono::seconds(2), false);
    FrameReader reader;
    std::string frame;
    EXPECT_EQ(receiveFrame(fd.get(), reader, frame, Clock::now() + std::chrono::seconds(5)).status, IoStatus::closed);
    ASSERT_TRUE(testsupport::waitUntil([&] { return log.count("security", "") == 1; }));
    EXPECT_EQ(log.count("security", "Rejected caller pid=" + std::to_string(::getpid()) + " reason=validationFailed(1)"), 1u);
    for (const auto& rec : log.records())
        if (rec.category == "security") {
            EXPECT_EQ(rec.subsystem, "com.menix.tavro.helper");
            EXPECT_EQ(rec.type, platform::LogType::Error);
        }

    // The application copied into a folder others can write to.
    ::chmod(install.bin().c_str(), 0777);
    auto r = call({"version"});
    EXPECT_NE(r.exitCode, 0);
    EXPECT_EQ(log.count("security", "reason=validationFailed(3)"), 1u);
    EXPECT_EQ(log.count("xpc", "Accepted XPC connection"), 0u);
}

TEST_F(HelperServerTest, BadInputIsDroppedAndEveryoneElseIsStillServed) {
    start();
    HelperRequest version;
    version.id = 5;
    const std::string okFrame = encodeFrame(version.encode());
    struct Case {
        const char* name;
        std::string bytes;
        std::string output;  // what the raw peer saw
    };
    std::vector<Case> cases = {
        {"garbage frame", encodeFrame("garbage"), "eof\n"},
        {"frame that is not an object", encodeFrame("[1,2,3]"), "eof\n"},
        {"unknown call", encodeFrame(R"({"id":1,"call":"reboot"})"), "eof\n"},
        {"oversized length", std::string("\xff\xff\xff\xff", 4) + "xx", "eof\n"},
        {"length just past the cap", encodeFrame("x").replace(0, 4, std::string("\x00\x10\x00\x01", 4)), "eof\n"},
        {"zero length", std::string(4, '\0'), "eof\n"},
        {"truncated frame", encodeFrame(std::string(100, 'x')).substr(0, 20), "eof\n"},
        {"silent client", "", "eof\n"},
        {"good request then garbage", okFrame + encodeFrame("{oops"), "reply {\"id\":5,\"version\":\"1\"}\neof\n"},
        {"idle after a request", okFrame, "reply {\"id\":5,\"version\":\"1\"}\neof\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = call({"raw", hex(c.bytes), "3000"});
        EXPECT_EQ(r.standardOutput, c.output) << r.standardError;
        expectStillServing();
    }
    EXPECT_GE(log.count("rpc", "frame length out of range"), 3u);
    EXPECT_GE(log.count("rpc", "malformed request"), 3u);
    EXPECT_GE(log.count("xpc", "Dropped idle connection"), 3u);
}

TEST_F(HelperServerTest, FloodOfConnectionsIsCappedPerUserAndTheDaemonKeepsServing) {
    ServerLimits limits = quickLimits();
    limits.maxConnectionsPerUid = 3;
    limits.idleTimeout = std::chrono::milliseconds(5000);
    start(limits);

    // Admitted connections beyond the per-user cap are closed at once.
    auto held = call({"hold", "5", "100"});
    EXPECT_EQ(held.standardOutput, "ok 3\n") << held.standardError;
    EXPECT_GE(log.count("xpc", "connection limit reached"), 1u);

    // A flood of connections that send nothing or garbage.
    std::vector<std::thread> threads;
    std::atomic<int> opened{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 40; ++i) {
                UniqueFd fd = connectUnixSocket(install.socketPath());
                if (!fd) continue;
                ++opened;
                if (i % 2) sendAll(fd.get(), "\x00\x00\x00\x05junk", Clock::now() + std::chrono::milliseconds(100), false);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_GT(opened, 0);
    ASSERT_TRUE(testsupport::waitUntil([&] { return call({"version"}).standardOutput == "1\n"; }, std::chrono::milliseconds(10000)));
}
