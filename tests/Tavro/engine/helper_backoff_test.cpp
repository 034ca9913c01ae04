#include "Tavro/engine/helper_backoff.h"
#include "platform/unified_log.h"
#include "support/scripted_helper_client.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

using namespace tavro;
using engine::BackoffHelperClient;
using engine::TavroHelperClientError;
using test::ScriptedHelperClient;
using namespace std::chrono_literals;

namespace {

struct Lines {
    std::mutex m;
    std::vector<std::string> all;
    Lines() {
        platform::setLogSink([this](const platform::LogRecord& r) {
            std::lock_guard l(m);
            all.push_back(r.message);
        });
    }
    ~Lines() { platform::setLogSink(nullptr); }
    size_t count() {
        std::lock_guard l(m);
        return all.size();
    }
    std::string last() {
        std::lock_guard l(m);
        return all.empty() ? std::string() : all.back();
    }
};

}  // namespace

// While the daemon cannot be reached it is asked again after 2, 4, 8 ... up to
// 60 s; in between a request fails at once. The log gains a line only when the
// state or its reason changes.
TEST(BackoffHelperClient, RetriesWithABackoffAndLogsOncePerChange) {
    auto inner = std::make_shared<ScriptedHelperClient>(
        ScriptedHelperClient::fail(TavroHelperClientError::transport("No such file or directory")));
    BackoffHelperClient::Clock::time_point now{};
    BackoffHelperClient client(inner, [&] { return now; }, [] { return std::optional<std::string>(); });
    Lines lines;

    // Ticks every second for three minutes.
    std::vector<int> attemptsAt;
    for (int second = 0; second < 180; ++second) {
        const int before = inner->calls();
        EXPECT_ANY_THROW(client.collectProcesses(20));
        if (inner->calls() != before) attemptsAt.push_back(second);
        now += 1s;
    }
    EXPECT_EQ(attemptsAt, (std::vector<int>{0, 2, 6, 14, 30, 62, 122}));
    EXPECT_EQ(lines.count(), 1u);
    EXPECT_NE(lines.last().find("the helper daemon is not running"), std::string::npos) << lines.last();

    // Another reason is a change of state; so is the daemon answering again.
    inner->setDefault(ScriptedHelperClient::fail(TavroHelperClientError::timeout()));
    now += 60s;
    EXPECT_ANY_THROW(client.collectProcesses(20));
    EXPECT_EQ(lines.count(), 2u);
    EXPECT_NE(lines.last().find("did not answer in time"), std::string::npos);
    inner->setDefault(ScriptedHelperClient::reply(core::ProcessMetrics{}));
    now += 60s;
    EXPECT_NO_THROW(client.collectProcesses(20));
    EXPECT_FALSE(client.isBackingOff());
    EXPECT_EQ(lines.count(), 3u);
    EXPECT_NO_THROW(client.collectProcesses(20));
    EXPECT_EQ(lines.count(), 3u);

    // A failure after recovery starts again from 2 s.
    inner->setDefault(ScriptedHelperClient::fail(TavroHelperClientError::transport("connection interrupted")));
    EXPECT_ANY_THROW(client.collectProcesses(20));
    const int calls = inner->calls();
    now += 1s;
    EXPECT_ANY_THROW(client.collectProcesses(20));
    EXPECT_EQ(inner->calls(), calls);
    now += 1s;
    EXPECT_ANY_THROW(client.collectProcesses(20));
    EXPECT_EQ(inner->calls(), calls + 1);
}

// A refusal names why when this program's own installation would fail the
// daemon's check; a version mismatch, an error the daemon sent, a late answer
// and one that cannot be read never hold requests back.
TEST(BackoffHelperClient, ReasonsAndFailuresThatAreNotHeldBack) {
    auto inner = std::make_shared<ScriptedHelperClient>(
        ScriptedHelperClient::fail(TavroHelperClientError::transport("connection interrupted")));
    BackoffHelperClient::Clock::time_point now{};
    BackoffHelperClient client(inner, [&] { return now; },
                               [] { return std::optional<std::string>("/tmp is writable by group or others"); });
    Lines lines;
    EXPECT_ANY_THROW(client.collectProcesses(20));
    EXPECT_NE(client.reason().find("refused this program: /tmp is writable by group or others"), std::string::npos)
        << client.reason();
    EXPECT_NE(lines.last().find("Process lists unavailable: the helper daemon refused this program"), std::string::npos);
    try {
        client.collectProcesses(20);
        FAIL() << "held back";
    } catch (const TavroHelperClientError& e) {
        EXPECT_EQ(e.kind(), TavroHelperClientError::Case::notConnected);
    }

    for (auto outcome : {ScriptedHelperClient::fail(TavroHelperClientError::versionMismatch("1", "2")),
                         ScriptedHelperClient::fail(engine::HelperRemoteError({"TavroHelper", -2, "boom"})),
                         ScriptedHelperClient::fail(TavroHelperClientError::timeout()),
                         ScriptedHelperClient::fail(TavroHelperClientError::decode())}) {
        auto scripted = std::make_shared<ScriptedHelperClient>(outcome);
        BackoffHelperClient fresh(scripted, [&] { return now; });
        EXPECT_ANY_THROW(fresh.collectProcesses(20));
        EXPECT_FALSE(fresh.isBackingOff());
        EXPECT_ANY_THROW(fresh.collectProcesses(20));
        EXPECT_EQ(scripted->calls(), 2) << "asked again at the next collection";
    }
}

// A refusal for this user's CPU share is an answer: the next collection asks
// again at once, and the log says so once until a list is served again.
TEST(BackoffHelperClient, ABudgetRefusalIsAskedAgainAtTheNextCollectionAndLoggedOnce) {
    auto inner = std::make_shared<ScriptedHelperClient>();
    const auto refused = ScriptedHelperClient::fail(engine::HelperRemoteError(helper::timeBudgetExceededError()));
    const auto served = ScriptedHelperClient::reply(core::ProcessMetrics{});
    for (const auto& outcome : {refused, refused, refused, served, served, refused, served}) inner->push(outcome);
    BackoffHelperClient::Clock::time_point now{};
    BackoffHelperClient client(inner, [&] { return now; }, [] { return std::optional<std::string>(); });
    Lines lines;

    std::vector<std::string> outcomes;
    for (int second = 0; second < 7; ++second) {
        try {
            client.collectProcesses(20);
            outcomes.push_back("ok");
        } catch (const engine::HelperRemoteError& e) {
            outcomes.push_back(std::to_string(e.info().code));
        }
        EXPECT_FALSE(client.isBackingOff());
        EXPECT_EQ(client.reason(), "");
        now += 1s;
    }
    EXPECT_EQ(outcomes, (std::vector<std::string>{"-3", "-3", "-3", "ok", "ok", "-3", "ok"}));
    EXPECT_EQ(inner->calls(), 7);
    std::lock_guard l(lines.m);
    const std::string refusedLine =
        "⚠️ Process lists refused by the helper daemon: time budget exceeded (TavroHelper -3); asking again at every collection";
    EXPECT_EQ(lines.all, (std::vector<std::string>{refusedLine, "Helper daemon serves process lists again", refusedLine,
                                                   "Helper daemon serves process lists again"}));
}
