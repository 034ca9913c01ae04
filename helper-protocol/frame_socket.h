// Length-prefixed frames over a Unix-domain stream socket: a 4-byte big-endian
// length (1 .. kMaxFrameBytes) followed by that many bytes of JSON. Reads and
// writes are bounded by a deadline; every call works on a non-blocking socket.
#pragma once

#include "helper-protocol/helper_protocol.h"

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tavro::helper {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// Owns one file descriptor.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// The frame header plus payload; throws std::length_error past `maxBytes` or when empty.
std::string encodeFrame(std::string_view payload, std::size_t maxBytes = kMaxFrameBytes);

// Collects received bytes and cuts them into frames. A bad length is reported
// as soon as the 4 header bytes are in, before any room is made for the body.
class FrameReader {
public:
    enum class Result { frame, needMore, badLength };

    // Frames longer than `maxFrameBytes` are a bad length (the daemon reads
    // requests with kMaxRequestFrameBytes).
    explicit FrameReader(std::size_t maxFrameBytes = kMaxFrameBytes) : max_(maxFrameBytes) {}
    void append(const char* data, std::size_t size) { buffer_.append(data, size); }
    // On `frame`, `out` holds the next payload.
    Result next(std::string& out);
    // True while part of a frame (or bytes after the last whole frame) are held.
    bool hasPartial() const { return !buffer_.empty(); }
    // True when next() has something to say without more bytes: a whole frame or a bad length.
    bool ready() const;

private:
    std::size_t max_;
    std::string buffer_;
};

enum class IoStatus { ok, timeout, closed, error };

struct IoResult {
    IoStatus status = IoStatus::ok;
    int err = 0;  // errno for `error`
};

// Sends all bytes before the deadline. With `attachCredentials` the first piece carries
// SCM_CREDENTIALS with this process's pid, uid and gid. `sent` reports how much went out.
IoResult sendAll(int fd, std::string_view bytes, Deadline deadline, bool attachCredentials, std::size_t* sent = nullptr);
// The same with `credentials` (this process's, as the kernel checks them) in
// the first piece: a server that sends many replies takes them once.
IoResult sendAll(int fd, std::string_view bytes, Deadline deadline, const ucred& credentials, std::size_t* sent = nullptr);
// This process's pid, effective uid and gid.
ucred ownCredentials();

// Waits until data arrives (or the deadline), receives what is there into `reader`.
// When the socket has SO_PASSCRED and the sender's credentials come with the bytes,
// they are stored in `credentials`.
IoResult receiveSome(int fd, FrameReader& reader, Deadline deadline, std::optional<ucred>* credentials = nullptr);

// Receives until one whole frame is in `out`. A bad length gives IoStatus::error with EMSGSIZE.
IoResult receiveFrame(int fd, FrameReader& reader, std::string& out, Deadline deadline,
                      std::optional<ucred>* credentials = nullptr);

// A non-blocking, close-on-exec Unix stream socket connected to `path`.
// Returns an invalid fd and sets errno on failure.
UniqueFd connectUnixSocket(const std::string& path);

// connectUnixSocket, tried again while the daemon's backlog is full (EAGAIN) or
// nobody listens yet (ECONNREFUSED, a restart), with a short growing pause, until
// the deadline; a refusal only for kRefusedRetryWindow, since a socket file
// left by a daemon that is gone refuses for ever. Other failures return at
// once. Returns an invalid fd and sets errno.
inline constexpr std::chrono::milliseconds kRefusedRetryWindow{500};
UniqueFd connectUnixSocketRetrying(const std::string& path, Deadline deadline);

// True when the peer has closed its end (or the socket failed); does not consume data.
bool peerHasClosed(int fd);

}  // namespace tavro::helper
