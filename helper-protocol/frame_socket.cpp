/*
 * Moves length-prefixed frames over Unix stream sockets, with each wait bounded by a deadline. A
 * frame is a four-byte big-endian length followed by that many payload bytes. Sending and
 * receiving try the socket first without blocking and poll only when it would block. Received
 * bytes collect in the caller's FrameReader, which cuts them back into frames, so the same reader
 * must stay with its connection from call to call. Failures come back as an IoResult status with
 * an errno value, or, when connecting, as an empty descriptor with errno set.
 */
#include "helper-protocol/frame_socket.h"

#include "helper-protocol/helper_protocol.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace tavro::helper {

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

std::string encodeFrame(std::string_view payload, std::size_t maxBytes) {
    // An empty payload is refused here because the reader treats length 0 as a bad frame.
    if (payload.empty() || payload.size() > maxBytes) throw std::length_error("frame size out of range");
    auto n = static_cast<std::uint32_t>(payload.size());
    std::string out;
    out.reserve(4 + payload.size());
    // Most significant byte first: a payload of 300 bytes gets the prefix 00 00 01 2c.
    out.push_back(static_cast<char>((n >> 24) & 0xff));
    out.push_back(static_cast<char>((n >> 16) & 0xff));
    out.push_back(static_cast<char>((n >> 8) & 0xff));
    out.push_back(static_cast<char>(n & 0xff));
    out.append(payload);
    return out;
}

namespace {

// Needs at least four buffered bytes; both callers check that first. Reading through unsigned char
// keeps bytes of 0x80 and above from being sign-extended.
std::uint32_t frameLength(const std::string& buffer) {
    auto b = reinterpret_cast<const unsigned char*>(buffer.data());
    return (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) | b[3];
}

}  // namespace

bool FrameReader::ready() const {
    if (buffer_.size() < 4) return false;
    const std::uint32_t n = frameLength(buffer_);
    // A bad length counts as ready too, so that a caller goes on to next() and learns of it
    // instead of waiting for more bytes.
    return n == 0 || n > max_ || buffer_.size() - 4 >= n;
}

FrameReader::Result FrameReader::next(std::string& out) {
    if (buffer_.size() < 4) return Result::needMore;
    const std::uint32_t n = frameLength(buffer_);
    // Checked before completeness: an oversized frame is refused on its prefix alone, before its
    // payload is collected. Nothing is consumed, so later calls give badLength again.
    if (n == 0 || n > max_) return Result::badLength;
    if (buffer_.size() - 4 < n) return Result::needMore;
    out.assign(buffer_, 4, n);
    // Only this frame is removed; the start of the next one may already be behind it.
    buffer_.erase(0, 4 + std::size_t(n));
    return Result::frame;
}

namespace {

int millisUntil(Deadline deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    if (left > 60 * 60 * 1000) return 60 * 60 * 1000;
    // The cast drops the fraction, so one is added to avoid waking early: 5.7 ms left becomes 6.
    // Waits are capped at an hour, and waitFor polls again if the deadline is still ahead.
    return static_cast<int>(left) + 1;
}

// Waits for `events`; ok when ready, timeout at the deadline.
IoResult waitFor(int fd, short events, Deadline deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        int ms = millisUntil(deadline);
        int r = ::poll(&p, 1, ms);
        if (r < 0) {
            if (errno == EINTR) continue;
            return {IoStatus::error, errno};
        }
        if (r == 0) {
            if (Clock::now() >= deadline) return {IoStatus::timeout, 0};
            continue;
        }
        // An error or hang-up also ends the poll and counts as ok; the send or receive that
        // follows reports what happened.
        return {IoStatus::ok, 0};
    }
}

// Sends until all bytes are taken, the deadline passes or the socket fails. On each exit `sent`,
// when given, holds the number of bytes the socket accepted, which may end in the middle of a
// frame.
IoResult sendBytes(int fd, std::string_view bytes, Deadline deadline, const ucred* credentials, std::size_t* sent) {
    std::size_t done = 0;
    bool credsSent = credentials == nullptr;
    while (done < bytes.size()) {
        iovec iov{const_cast<char*>(bytes.data() + done), bytes.size() - done};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
        if (!credsSent) {
            std::memset(control, 0, sizeof control);
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            cmsghdr* c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_CREDENTIALS;
            c->cmsg_len = CMSG_LEN(sizeof(ucred));
            std::memcpy(CMSG_DATA(c), credentials, sizeof *credentials);
        }
        // MSG_DONTWAIT keeps the deadline in force even on a blocking socket; MSG_NOSIGNAL turns a
        // vanished peer into EPIPE instead of a SIGPIPE.
        ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            // The credentials travel with the first bytes accepted; if that send would block, they
            // are attached again on the next try.
            credsSent = true;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            auto w = waitFor(fd, POLLOUT, deadline);
            if (w.status != IoStatus::ok) {
                if (sent) *sent = done;
                return w;
            }
            continue;
        }
        if (sent) *sent = done;
        if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) return {IoStatus::closed, errno};
        return {IoStatus::error, n < 0 ? errno : EIO};
    }
    if (sent) *sent = done;
    return {IoStatus::ok, 0};
}

}  // namespace

ucred ownCredentials() { return ucred{::getpid(), ::geteuid(), ::getegid()}; }

IoResult sendAll(int fd, std::string_view bytes, Deadline deadline, bool attachCredentials, std::size_t* sent) {
    if (attachCredentials) return sendAll(fd, bytes, deadline, ownCredentials(), sent);
    return sendBytes(fd, bytes, deadline, nullptr, sent);
}

IoResult sendAll(int fd, std::string_view bytes, Deadline deadline, const ucred& credentials, std::size_t* sent) {
    return sendBytes(fd, bytes, deadline, &credentials, sent);
}

// Appends the bytes of one successful read, which may be part of a frame or several. `credentials`
// is written only when the message carries some, and otherwise keeps its earlier value.
IoResult receiveSome(int fd, FrameReader& reader, Deadline deadline, std::optional<ucred>* credentials) {
    char buf[16384];
    for (;;) {
        iovec iov{buf, sizeof buf};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (n > 0) {
            if (credentials) {
                for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
                    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
                        c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
                        ucred cr;
                        std::memcpy(&cr, CMSG_DATA(c), sizeof cr);
                        *credentials = cr;
                    }
                }
            }
            reader.append(buf, static_cast<std::size_t>(n));
            return {IoStatus::ok, 0};
        }
        if (n == 0) return {IoStatus::closed, 0};
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            auto w = waitFor(fd, POLLIN, deadline);
            if (w.status != IoStatus::ok) return w;
            continue;
        }
        if (errno == ECONNRESET) return {IoStatus::closed, errno};
        return {IoStatus::error, errno};
    }
}

IoResult receiveFrame(int fd, FrameReader& reader, std::string& out, Deadline deadline,
                      std::optional<ucred>* credentials) {
    for (;;) {
        // Buffered frames come first, so one already complete is returned without touching the
        // socket, even past the deadline.
        switch (reader.next(out)) {
            case FrameReader::Result::frame: return {IoStatus::ok, 0};
            case FrameReader::Result::badLength: return {IoStatus::error, EMSGSIZE};
            case FrameReader::Result::needMore: break;
        }
        auto r = receiveSome(fd, reader, deadline, credentials);
        if (r.status != IoStatus::ok) return r;
    }
}

UniqueFd connectUnixSocket(const std::string& path) {
    sockaddr_un addr{};
    // A path must leave room for the terminating zero, which the zeroed address supplies. An empty
    // path gets the same errno.
    if (path.empty() || path.size() >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return {};
    }
    // Non-blocking from the start: a full listen backlog fails at once instead of hanging.
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return {};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    int r;
    do {
        r = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return {};
    return fd;
}

// Tries at least once, then retries a full backlog until the deadline, but a refused connection
// only within the shorter of the deadline and kRefusedRetryWindow. Other errors end it at once.
UniqueFd connectUnixSocketRetrying(const std::string& path, Deadline deadline) {
    auto pause = std::chrono::milliseconds(2);
    const auto refusedUntil = Clock::now() + kRefusedRetryWindow;
    for (;;) {
        UniqueFd fd = connectUnixSocket(path);
        if (fd) return fd;
        int err = errno;
        if (err != EAGAIN && err != ECONNREFUSED) return {};
        auto now = Clock::now();
        // Gives up when the next pause would reach the limit, rather than sleeping past it.
        if (now + pause >= deadline || (err == ECONNREFUSED && now + pause >= refusedUntil)) {
            errno = err;
            return {};
        }
        std::this_thread::sleep_for(pause);
        // Pauses run 2, 4, 8, 16, then 25 ms.
        pause = std::min(pause * 2, std::chrono::milliseconds(25));
    }
}

bool peerHasClosed(int fd) {
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    int r = ::poll(&p, 1, 0);
    if (r <= 0) return false;
    // A peer that has only shut down its sending side counts as closed too, even with bytes still
    // unread.
    if (p.revents & (POLLERR | POLLHUP | POLLRDHUP | POLLNVAL)) return true;
    if (p.revents & POLLIN) {
        char c;
        // Peeking leaves the byte for the real reader.
        ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    }
    return false;
}

}  // namespace tavro::helper
