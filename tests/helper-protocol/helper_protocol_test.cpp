#include "helper-protocol/frame_socket.h"
#include "helper-protocol/helper_protocol.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace tavro::helper;

namespace {

std::string header(std::uint32_t n) {
    return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

}  // namespace

TEST(HelperProtocolConstants, AreTheAgreedValues) {
    EXPECT_EQ(TavroHelperMachServiceName::name, "com.menix.tavro.helper");
    EXPECT_EQ(tavroHelperProtocolVersion, "1");
    EXPECT_EQ(kHelperSocketPath, "/run/com.menix.tavro.helper/helper.sock");
}

TEST(FrameReader, CutsFramesAcrossArbitraryChunksAndRefusesBadLengthsBeforeTheBody) {
    std::string stream = encodeFrame("{\"a\":1}") + encodeFrame("{}");
    FrameReader reader;
    std::vector<std::string> frames;
    for (char c : stream) {  // one byte at a time
        reader.append(&c, 1);
        std::string f;
        while (reader.next(f) == FrameReader::Result::frame) frames.push_back(f);
    }
    EXPECT_EQ(frames, (std::vector<std::string>{"{\"a\":1}", "{}"}));
    EXPECT_FALSE(reader.hasPartial());

    for (std::uint32_t bad : {0u, std::uint32_t(kMaxFrameBytes + 1), 0xFFFFFFFFu}) {
        FrameReader r;
        std::string h = header(bad);
        r.append(h.data(), h.size());
        std::string f;
        EXPECT_EQ(r.next(f), FrameReader::Result::badLength) << bad;
    }
    EXPECT_THROW(encodeFrame(""), std::length_error);
    EXPECT_THROW(encodeFrame(std::string(kMaxFrameBytes + 1, 'x')), std::length_error);
}

TEST(HelperRequest, RoundTripsEveryCall) {
    HelperRequest v;
    v.id = 7;
    EXPECT_EQ(v.encode(), R"({"id":7,"call":"version"})");
    auto back = HelperRequest::decode(v.encode());
    EXPECT_EQ(back.call, HelperCall::version);
    EXPECT_EQ(back.id, 7u);

    HelperRequest p;
    p.id = 8;
    p.call = HelperCall::collectProcesses;
    p.limit = -1;
    back = HelperRequest::decode(p.encode());
    EXPECT_EQ(back.call, HelperCall::collectProcesses);
    EXPECT_EQ(back.limit, -1);

    back = HelperRequest::decode(R"({"id":9,"call":"memoryFootprint","pids":[1,"x",2.5,4294967296,-3,2]})");
    EXPECT_EQ(back.pidCount, 6u);  // every element counts toward the cap
    EXPECT_EQ(back.pids, (std::vector<std::int32_t>{1, -3, 2}));
}

TEST(HelperRequest, MalformedFramesAreProtocolErrors) {
    for (const char* text : {"", "garbage", "[1,2]", R"({"call":"version"})", R"({"id":-1,"call":"version"})",
                             R"({"id":1,"call":"reboot"})", R"({"id":1,"call":"collectProcesses"})",
                             R"({"id":1,"call":"collectProcesses","limit":"5"})", R"({"id":1,"call":"memoryFootprint"})",
                             R"({"id":1,"call":"memoryFootprint","pids":{}})", "{\"id\":1,\"call\":\"vers\xff\"}"}) {
        EXPECT_THROW(HelperRequest::decode(text), ProtocolError) << text;
    }
}

TEST(HelperReply, EncodesExactlyTheGivenHalfAndRoundTrips) {
    HelperReply r;
    r.id = 3;
    r.error = pidArrayTooLargeError();
    EXPECT_EQ(r.encode(), R"({"id":3,"error":{"domain":"TavroHelper","code":-1,"description":"pid array too large"}})");
    auto back = HelperReply::decode(r.encode());
    EXPECT_FALSE(back.data);
    EXPECT_EQ(back.error, pidArrayTooLargeError());

    HelperReply d;
    d.id = 4;
    d.data = R"({"process_count":2})";
    back = HelperReply::decode(d.encode());
    EXPECT_EQ(back.data, d.data);
    EXPECT_FALSE(back.error);
    for (const char* text : {"nope", R"({"version":"1"})", R"({"id":1,"data":{}})", R"({"id":1,"error":"x"})"})
        EXPECT_THROW(HelperReply::decode(text), ProtocolError) << text;
}

TEST(FrameSocket, SendAndReceiveCarryTheSendersCredentials) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
    UniqueFd a(sv[0]), b(sv[1]);
    int on = 1;
    ASSERT_EQ(::setsockopt(b.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on), 0);
    auto deadline = Clock::now() + std::chrono::seconds(2);
    ASSERT_EQ(sendAll(a.get(), encodeFrame("{\"x\":1}"), deadline, true).status, IoStatus::ok);
    FrameReader reader;
    std::string frame;
    std::optional<ucred> cred;
    ASSERT_EQ(receiveFrame(b.get(), reader, frame, deadline, &cred).status, IoStatus::ok);
    EXPECT_EQ(frame, "{\"x\":1}");
    ASSERT_TRUE(cred);
    EXPECT_EQ(cred->pid, ::getpid());
    EXPECT_EQ(cred->uid, ::geteuid());

    // Nothing more: the deadline ends the wait; a closed peer is reported as closed.
    EXPECT_EQ(receiveFrame(b.get(), reader, frame, Clock::now() + std::chrono::milliseconds(50)).status, IoStatus::timeout);
    EXPECT_FALSE(peerHasClosed(b.get()));
    a.reset();
    EXPECT_TRUE(peerHasClosed(b.get()));
    EXPECT_EQ(receiveFrame(b.get(), reader, frame, deadline).status, IoStatus::closed);
}
