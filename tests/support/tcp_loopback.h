// Loopback TCP peers for live tests of the network figures: a server that
// confirms each message once it has read it all, and the sending side a
// child drives.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace tavro::test {

// A loopback TCP server that takes messages of an 8-byte length and that many
// bytes, drops them, and answers each with one byte once it has read it all.
// That byte's segment acknowledges the whole message, and the sender's kernel
// takes the acknowledgement in before the byte can be read: a sender that has
// read it sees every byte it sent acknowledged.
class ConfirmingServer {
public:
    ConfirmingServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        addr_.sin_family = AF_INET;
        addr_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr_;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr_), sizeof addr_) != 0 || ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr_), &len) != 0)
            return;
        thread_ = std::thread([this] { run(); });
    }
    ~ConfirmingServer() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
    }
    const sockaddr_in& address() const { return addr_; }

private:
    struct Peer {
        std::uint64_t length = 0;
        size_t headerRead = 0;
        std::uint64_t bodyRead = 0;
    };
    // Takes what `fd` has to read; false once the peer has closed.
    static bool take(int fd, Peer& p, std::vector<char>& buf) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n <= 0) return false;
        for (size_t at = 0; at < static_cast<size_t>(n);) {
            if (p.headerRead < sizeof p.length) {
                const size_t part = std::min(sizeof p.length - p.headerRead, static_cast<size_t>(n) - at);
                std::memcpy(reinterpret_cast<char*>(&p.length) + p.headerRead, buf.data() + at, part);
                p.headerRead += part;
                at += part;
            } else {
                const auto part = std::min<std::uint64_t>(p.length - p.bodyRead, static_cast<size_t>(n) - at);
                p.bodyRead += part;
                at += static_cast<size_t>(part);
            }
            if (p.headerRead == sizeof p.length && p.bodyRead == p.length) {
                if (::write(fd, "k", 1) != 1) return false;
                p = Peer{};
            }
        }
        return true;
    }
    void run() {
        std::vector<pollfd> polled{{fd_, POLLIN, 0}};
        std::vector<Peer> peers{Peer{}};
        std::vector<char> buf(1 << 16);
        while (!stop_) {
            if (::poll(polled.data(), polled.size(), 50) <= 0) continue;
            for (size_t i = polled.size(); i-- > 1;)
                if (polled[i].revents && !take(polled[i].fd, peers[i], buf)) {
                    ::close(polled[i].fd);
                    polled.erase(polled.begin() + static_cast<std::ptrdiff_t>(i));
                    peers.erase(peers.begin() + static_cast<std::ptrdiff_t>(i));
                }
            if (polled[0].revents & POLLIN) {
                int peer = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (peer >= 0) {
                    polled.push_back({peer, POLLIN, 0});
                    peers.push_back(Peer{});
                }
            }
        }
        for (size_t i = 1; i < polled.size(); ++i) ::close(polled[i].fd);
    }
    int fd_ = -1;
    sockaddr_in addr_{};
    std::thread thread_;
    std::atomic<bool> stop_{false};
};

// A child's TCP connections to the server, driven by command bytes.
struct Sender {
    static constexpr std::uint64_t kHeader = 8;
    const sockaddr_in* server;
    int sockets[2] = {-1, -1};
    static int connectTo(const sockaddr_in& a) {
        int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        return ::connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 ? s : -1;
    }
    static void write(int s, const char* data, size_t bytes) {
        while (bytes > 0) {
            ssize_t n = ::write(s, data, bytes);
            if (n <= 0) ::_exit(3);
            data += n;
            bytes -= static_cast<size_t>(n);
        }
    }
    // One message of `bytes`; returns once the server has confirmed it (every
    // byte sent is then acknowledged): kHeader + bytes out, 1 in.
    static void send(int s, std::uint64_t bytes) {
        static char block[1 << 16];
        write(s, reinterpret_cast<const char*>(&bytes), sizeof bytes);
        for (std::uint64_t left = bytes; left > 0;) {
            const size_t part = static_cast<size_t>(std::min<std::uint64_t>(left, sizeof block));
            write(s, block, part);
            left -= part;
        }
        char confirmed;
        if (::read(s, &confirmed, 1) != 1) ::_exit(6);
    }
};

// The bytes in and out a collector credits to `pid` over the collections
// `collect` makes (each returns a list of entries with pid, bytesIn and
// bytesOut), until the bytes out reach `wantOut`, at most `collections` of
// them: a socket's credit to its holder may wait a pass or more while the
// machine runs many processes. `others` adds up what went to the rest.
template <class Collect, class Others = std::nullptr_t>
std::pair<std::int64_t, std::int64_t> creditUntil(Collect collect, std::int64_t pid, std::uint64_t wantOut,
                                                  int collections = 60, Others others = nullptr) {
    std::int64_t in = 0, out = 0;
    for (int i = 0; i < collections && static_cast<std::uint64_t>(out) < wantOut; ++i)
        for (const auto& e : collect()) {
            if (e.pid == pid) {
                in += e.bytesIn;
                out += e.bytesOut;
            } else if constexpr (!std::is_same_v<Others, std::nullptr_t>) {
                (*others)[e.pid] += e.bytesOut;
            }
        }
    return {in, out};
}

}  // namespace tavro::test
