/*
 * Tests the helper's wire protocol from the bytes up: length-prefixed frames cut out of a stream,
 * the JSON requests and replies inside them, then the socket functions that move frames under a
 * deadline. Codec tests compare the exact encoded text as well as the round trip, because that
 * text is what the peer has to understand. Socket tests use a real socket pair and a real listener
 * in a temporary folder. The steps of the last test share that listener and depend on their order:
 * nothing at the path, bound, listening, then full.
 */
#include "helper-protocol/frame_socket.h"
#include "helper-protocol/helper_protocol.h"
#include "platform/json_codec.h"
#include "support/thread_sleeps.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

using namespace tavro::helper;

namespace {

// Builds a length prefix by hand, highest byte first: 258 gives the bytes 0, 0, 1, 2. encodeFrame
// refuses bad lengths, so the tests need this to feed them to a reader.
std::string header(std::uint32_t n) {
    return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

}  // namespace

// The values are spelled out, so changing a constant fails here: a client built with the old
// socket path would no longer find the daemon.
TEST(HelperProtocolConstants, AreTheAgreedValues) {
    EXPECT_EQ(TavroHelperMachServiceName::name, "com.menix.tavro.helper");
    EXPECT_EQ(tavroHelperProtocolVersion, "1");
    EXPECT_EQ(kHelperSocketPath, "/run/com.menix.tavro.helper/helper.sock");
}

TEST(FrameReader, CutsFramesAcrossArbitraryChunksAndRefusesBadLengthsBeforeTheBody) {
    std::string stream = encodeFrame("{\"a\":1}") + encodeFrame("{}");
    FrameReader reader;
    std::vector<std::string> frames;
    // The reader has to keep half a header and half a body between calls. The first frame is 4 + 7
    // bytes, so it is complete at the 11th byte, and the second, 4 + 2 bytes, at the 17th.
    for (char c : stream) {  // one byte at a time
        reader.append(&c, 1);
        std::string f;
        while (reader.next(f) == FrameReader::Result::frame) frames.push_back(f);
    }
    EXPECT_EQ(frames, (std::vector<std::string>{"{\"a\":1}", "{}"}));
    EXPECT_FALSE(reader.hasPartial());

    // Only the four header bytes are given, so the refusal cannot wait for a body. The largest
    // value also catches 32-bit arithmetic: 0xFFFFFFFF plus the 4 header bytes would wrap to 3.
    for (std::uint32_t bad : {0u, std::uint32_t(kMaxFrameBytes + 1), 0xFFFFFFFFu}) {
        FrameReader r;
        std::string h = header(bad);
        r.append(h.data(), h.size());
        std::string f;
        EXPECT_EQ(r.next(f), FrameReader::Result::badLength) << bad;
    }
    // The sending side keeps the same limits and throws, so it never produces a frame that the
    // reader above would refuse.
    EXPECT_THROW(encodeFrame(""), std::length_error);
    EXPECT_THROW(encodeFrame(std::string(kMaxFrameBytes + 1, 'x')), std::length_error);
}

TEST(FrameReader, RequestsHaveTheirOwnSmallCapThatTheLargestRealRequestFits) {
    FrameReader requests(kMaxRequestFrameBytes);
    std::string h = header(kMaxRequestFrameBytes + 1);
    requests.append(h.data(), h.size());
    std::string f;
    EXPECT_EQ(requests.next(f), FrameReader::Result::badLength);
    // Exactly the cap is still a legal length: the reader asks for the body, where one byte more
    // was refused above.
    FrameReader atCap(kMaxRequestFrameBytes);
    h = header(kMaxRequestFrameBytes);
    atCap.append(h.data(), h.size());
    EXPECT_EQ(atCap.next(f), FrameReader::Result::needMore);

    // 10001 ids of the widest pid (pid_max is at most 4194304): refused by the
    // daemon with its error, so the frame itself must still be read.
    HelperRequest widest;
    // Ten digits of id, and seven per pid plus commas: 10001 * 7 + 10000 = 80007 bytes for the
    // list's contents alone, which the request cap has to hold.
    widest.id = 1u << 30;
    widest.call = HelperCall::memoryFootprint;
    widest.pids.assign(kMaxFootprintPids + 1, 4194304);
    EXPECT_LE(widest.encode().size(), kMaxRequestFrameBytes);
    EXPECT_NO_THROW(encodeFrame(widest.encode(), kMaxRequestFrameBytes));
    EXPECT_THROW(encodeFrame(std::string(kMaxRequestFrameBytes + 1, ' '), kMaxRequestFrameBytes), std::length_error);
}

TEST(HelperRequest, NestingIsRefusedBeforeParsing) {
    struct Case {
        std::string text;
        // Speaks of depth alone, not of valid JSON: the text of closing and then opening brackets
        // is within the limit but no request.
        bool within;
    };
    // Four open levels pass and five do not. Braces count like brackets: in the fourth case the
    // innermost {} is the fifth level.
    const std::vector<Case> cases = {
        {R"({"id":1,"call":"memoryFootprint","pids":[1,2]})", true},
        {"[[[[1]]]]", true},
        {"[[[[[1]]]]]", false},
        {"{\"a\":{\"b\":{\"c\":{\"d\":{}}}}}", false},
        {R"({"id":1,"call":"version","x":"[[[[[[{{{{"})", true},          // brackets inside a string
        {R"({"id":1,"call":"version","x":"\"[[[[[[[["})", true},         // after an escaped quote
        {"]]]]]][[[[", true},                                            // closing first never goes below 0
        {std::string(64 * 1024, '['), false},
    };
    // Cut short because the last case is 64 KiB of brackets.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 60));
        EXPECT_EQ(tavro::json::nestingWithin(c.text, kMaxRequestNesting), c.within);
        if (!c.within) {
            try {
                HelperRequest::decode(c.text);
                ADD_FAILURE() << "decoded";
            } catch (const ProtocolError& e) {
                // The message shows that the depth check refused the text. Without it, a later
                // refusal would pass as well, since "[[[[[1]]]]]" is valid JSON but not an object.
                EXPECT_STREQ(e.what(), "nesting too deep");
            }
        }
    }
}

TEST(HelperRequest, RoundTripsEveryCall) {
    HelperRequest v;
    v.id = 7;
    // Fields that belong to other calls are left out of the text, so a version request is only its
    // id and call.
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
    // A negative limit is carried as it is; the codec does not turn it into zero or an error.
    EXPECT_EQ(back.limit, -1);

    p.activity = true;
    p.since = 77;
    EXPECT_EQ(p.encode(), R"({"id":8,"call":"collectProcesses","limit":-1,"activity":true,"since":77})");
    back = HelperRequest::decode(p.encode());
    EXPECT_TRUE(back.activity);
    EXPECT_EQ(back.since, 77u);

    back = HelperRequest::decode(R"({"id":9,"call":"memoryFootprint","pids":[1,"x",2.5,4294967296,-3,2]})");
    // The string, the fraction and 4294967296, which is 2^32 and too large for a 32-bit pid, are
    // dropped, but all six elements are counted. Otherwise a long list of unusable elements would
    // look short. The -3 fits the type and is kept.
    EXPECT_EQ(back.pidCount, 6u);  // every element counts toward the cap
    EXPECT_EQ(back.pids, (std::vector<std::int32_t>{1, -3, 2}));
}

TEST(HelperRequest, MalformedFramesAreProtocolErrors) {
    using namespace std::string_literals;
    // The s suffix keeps the NUL bytes in the texts. A plain literal would end at the first one,
    // and the text with "junk" behind it would become a valid version request.
    for (const std::string& text :
         {""s, "garbage"s, "[1,2]"s, R"({"call":"version"})"s, R"({"id":-1,"call":"version"})"s,
          R"({"id":1,"call":"reboot"})"s, R"({"id":1,"call":"collectProcesses"})"s,
          R"({"id":1,"call":"collectProcesses","limit":"5"})"s, R"({"id":1,"call":"memoryFootprint"})"s,
          R"({"id":1,"call":"memoryFootprint","pids":{}})"s, "{\"id\":1,\"call\":\"vers\xff\"}"s,
          // A frame is exactly one object: nothing after it, not even after a NUL byte.
          R"({"id":1,"call":"version"}{"id":2,"call":"version"})"s, "{\"id\":1,\"call\":\"version\"}\0junk"s,
          "{\"id\":1,\"call\":\"version\"}\0"s, "\0{\"id\":1,\"call\":\"version\"}"s,
          R"({"id":1,"call":"collectProcesses","limit":5,"activity":true,"since":-1})"s}) {
        EXPECT_THROW(HelperRequest::decode(text), ProtocolError) << text;
    }
}

TEST(HelperReply, EncodesExactlyTheGivenHalfAndRoundTrips) {
    using namespace std::string_literals;
    HelperReply r;
    r.id = 3;
    r.error = pidArrayTooLargeError();
    EXPECT_EQ(r.encode(), R"({"id":3,"error":{"domain":"TavroHelper","code":-1,"description":"pid array too large"}})");
    auto back = HelperReply::decode(r.encode());
    // The half that was not given stays absent after decoding, so a caller can tell an error from
    // an empty answer.
    EXPECT_FALSE(back.data);
    EXPECT_EQ(back.error, pidArrayTooLargeError());

    HelperReply d;
    d.id = 4;
    // The data is JSON text carried as a string inside the reply's own JSON. An object in its
    // place is refused below.
    d.data = R"({"process_count":2})";
    back = HelperReply::decode(d.encode());
    EXPECT_EQ(back.data, d.data);
    EXPECT_FALSE(back.error);
    // Among these, 18446744073709551616 is 2^64, one more than the largest id. The last text shows
    // that an unknown key may be skipped only if its value is well-formed: "tru" is not.
    for (const std::string& text :
         {"nope"s, R"({"version":"1"})"s, R"({"id":1,"data":{}})"s, R"({"id":1,"error":"x"})"s,
          R"({"id":1,"data":"{}","activity_scope":"some"})"s, R"({"id":1,"data":"{}","pass":"3"})"s, R"({"id":-1})"s,
          R"({"id":18446744073709551616})"s, R"({"id":1.5})"s, R"({"id":1}{"id":2})"s, "{\"id\":1}\0"s,
          R"({"id":1,"unmeasured":[]})"s, R"({"id":1,"unmeasured":{"disk":["1"],"network":[]}})"s,
          R"({"id":1,"unmeasured":{"disk":[1]}})"s, R"({"id":1,"error":{"domain":"d","code":1.5,"description":"x"}})"s,
          R"({"id":1,"data":"\u00"})"s, R"({"id":1,"future":tru})"s})
        EXPECT_THROW(HelperReply::decode(text), ProtocolError) << text;
    // Integers written as whole reals, nulls as absent, unknown keys skipped, the last of a repeated key.
    back = HelperReply::decode(
        R"({"id":7.0,"data":"{\"a\":\"\\/\"}","pass":null,"unmeasured":null,"error":null,"x":[{}],"id":8})");
    EXPECT_EQ(back.id, 8u);
    // Only the reply's own layer of escapes is undone: the doubled backslash before the slash
    // becomes one, and that one stays, because the data is not parsed here.
    EXPECT_EQ(back.data, R"({"a":"\/"})");
    EXPECT_FALSE(back.pass || back.unmeasured || back.error);
    EXPECT_EQ(HelperReply::decode(R"({"id":7.0})").id, 7u);

    // What a process list was measured over travels beside its data.
    HelperReply m;
    m.id = 5;
    m.data = "{}";
    m.pass = 123456789012ull;
    m.cpuSeconds = 1.5;
    m.activitySeconds = 2.0;
    m.networkUnmeasured = true;
    m.activityScope = ActivityScope::own;
    // The first list is for disk, the second for network. A pid can stand in both, as 12 does.
    m.unmeasured = UnmeasuredPids{{12}, {12, 40}};
    EXPECT_EQ(m.encode(), R"({"id":5,"data":"{}","pass":123456789012,"cpu_seconds":1.5,"activity_seconds":2.0,)"
                          R"("network_unmeasured":true,"activity_scope":"own","unmeasured":{"disk":[12],"network":[12,40]}})");
    back = HelperReply::decode(m.encode());
    EXPECT_EQ(back.unmeasured, m.unmeasured);
    EXPECT_EQ(back.pass, m.pass);
    // 1.5 and 2.0 are exact in binary, so plain equality holds here.
    EXPECT_EQ(back.cpuSeconds, 1.5);
    EXPECT_EQ(back.activitySeconds, 2.0);
    EXPECT_TRUE(back.networkUnmeasured);
    EXPECT_EQ(back.activityScope, ActivityScope::own);
    HelperReply edge;  // the largest pass; data with every kind of byte to escape
    edge.id = 6;
    // Quotes and backslashes gain an escape in the encoded reply, while the slash and the
    // non-ASCII characters pass through as they are.
    edge.data = "{\"name\":\"a\\\"b/\\n\u00e9\xe2\x82\xac\"}";
    // The largest 64-bit value has no exact double, the nearest being 18446744073709551616, so a
    // detour through floating point would change it.
    edge.pass = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(edge.encode(), R"({"id":6,"data":"{\"name\":\"a\\\"b/\\n)" "\u00e9\xe2\x82\xac"
                             R"(\"}","pass":18446744073709551615})");
    back = HelperReply::decode(edge.encode());
    EXPECT_EQ(back.data, edge.data);
    EXPECT_EQ(back.pass, edge.pass);
    back = HelperReply::decode(d.encode());
    // That reply set none of these fields, so each must come back as absent and not as a zero that
    // looks measured.
    EXPECT_FALSE(back.pass || back.cpuSeconds || back.activitySeconds || back.activityScope || back.networkUnmeasured ||
                 back.unmeasured);

    // One encoding given to several callers, each with its own id.
    const std::string body = m.encodeBody();
    for (std::uint64_t id : {std::uint64_t{0}, std::uint64_t{77}, std::numeric_limits<std::uint64_t>::max()}) {
        back = HelperReply::decode(HelperReply::withId(id, body));
        EXPECT_EQ(back.id, id);
        EXPECT_EQ(back.data, m.data);
        EXPECT_EQ(back.unmeasured, m.unmeasured);
    }
    HelperReply shared;
    shared.id = 8;
    // No error or data is set on this reply itself, so the error in its text can only come from
    // the prepared body, and the id 8 from the reply.
    shared.body = std::make_shared<const std::string>(r.encodeBody());
    EXPECT_EQ(shared.encode(), R"({"id":8,"error":{"domain":"TavroHelper","code":-1,"description":"pid array too large"}})");
    // An empty body must not leave a comma behind the id.
    EXPECT_EQ(HelperReply::withId(9, HelperReply{}.encodeBody()), R"({"id":9})");
}

TEST(FrameSocket, SendAndReceiveCarryTheSendersCredentials) {
    int sv[2];
    // Non-blocking ends keep a read from waiting in the kernel, past the deadline given to the
    // call.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
    UniqueFd a(sv[0]), b(sv[1]);
    int on = 1;
    // Without this option on the receiving end the kernel delivers no credentials; it is set
    // before anything is sent.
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
    // The earlier frame was taken whole, so the stream ends between frames. The end is reported at
    // once, ahead of the deadline.
    EXPECT_EQ(receiveFrame(b.get(), reader, frame, deadline).status, IoStatus::closed);
}

namespace {

sockaddr_un unixAddress(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address is zeroed first and the last byte is never written, so the path stays
    // terminated. A path too long for sun_path would be cut, so callers keep theirs short.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    return addr;
}

}  // namespace

TEST(FrameSocket, ConnectIsTriedAgainWhileTheBacklogIsFullOrNobodyListensYet) {
    char tmpl[] = "/tmp/tavro-frame-XXXXXX";
    // mkdtemp writes the final name into the array, which therefore cannot be a constant string.
    ASSERT_TRUE(::mkdtemp(tmpl));
    const std::string dir = tmpl, path = dir + "/s.sock";
    auto addr = unixAddress(path);

    // Nothing at the path: fails at once, nothing to wait for.
    auto t0 = Clock::now();
    EXPECT_FALSE(connectUnixSocketRetrying(path, Clock::now() + std::chrono::seconds(2)));
    EXPECT_EQ(errno, ENOENT);
    // Far less than the two seconds allowed, which shows that no retry was made.
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(500));

    // A socket nobody listens on yet (a daemon restarting): refused until it listens.
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // A bound socket has its file but refuses connections until listen is called; the plain
    // connect makes that visible.
    EXPECT_FALSE(connectUnixSocket(path));
    EXPECT_EQ(errno, ECONNREFUSED);
    // Taken before the thread starts, because the thread has to watch this one and not itself.
    const pid_t caller = ::gettid();
    std::thread later([&] {  // once the caller was refused and pauses to try again
        EXPECT_TRUE(tavro::test::waitUntilThreadSleeps(caller));
        ::listen(listener.get(), 0);
    });
    EXPECT_TRUE(connectUnixSocketRetrying(path, Clock::now() + std::chrono::seconds(5)));
    later.join();

    // A socket file left by a daemon that is gone refuses for ever: given up
    // after a short window, not at the call's deadline.
    {
        const std::string stalePath = dir + "/stale.sock";
        auto staleAddr = unixAddress(stalePath);
        UniqueFd stale(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        // Never listened on, this socket refuses just like a file whose daemon has gone.
        ASSERT_EQ(::bind(stale.get(), reinterpret_cast<sockaddr*>(&staleAddr), sizeof staleAddr), 0);
        t0 = Clock::now();
        EXPECT_FALSE(connectUnixSocketRetrying(stalePath, Clock::now() + std::chrono::seconds(5)));
        EXPECT_EQ(errno, ECONNREFUSED);
        // The slack is for a loaded machine; the sum has to stay below the five-second deadline
        // for the check to mean anything.
        EXPECT_LT(Clock::now() - t0, kRefusedRetryWindow + std::chrono::milliseconds(1500));
        ::unlink(stalePath.c_str());
    }

    // A full backlog: EAGAIN until the listener accepts; the deadline bounds the wait.
    std::vector<UniqueFd> queued;
    // Connections are kept open until one is refused. The 64 only bounds the loop; the two
    // assertions after it make sure that the backlog really is full.
    for (int i = 0; i < 64; ++i) {
        UniqueFd fd = connectUnixSocket(path);
        if (!fd) break;
        queued.push_back(std::move(fd));
    }
    ASSERT_FALSE(connectUnixSocket(path));
    ASSERT_EQ(errno, EAGAIN);
    t0 = Clock::now();
    EXPECT_FALSE(connectUnixSocketRetrying(path, Clock::now() + std::chrono::milliseconds(150)));
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(1000));
    std::thread drain([&] {  // once the caller found the backlog full and pauses
        EXPECT_TRUE(tavro::test::waitUntilThreadSleeps(caller));
        // One more than the loop queued, because the connection made right after listen was never
        // accepted either. Taking them all frees room for the caller's next try.
        for (std::size_t i = 0; i < queued.size() + 1; ++i) ::close(::accept(listener.get(), nullptr, nullptr));
    });
    EXPECT_TRUE(connectUnixSocketRetrying(path, Clock::now() + std::chrono::seconds(5)));
    drain.join();
    ::unlink(path.c_str());
    ::rmdir(dir.c_str());
}
