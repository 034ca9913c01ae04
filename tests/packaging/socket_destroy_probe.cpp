// Stands in for the helper daemon under its unit: takes the daemon's own
// bounds (capabilities and system-call filter), then asks to hear of every TCP
// socket the kernel destroys (the NETLINK_SOCK_DIAG destroy groups) and prints
// each one until SECONDS have passed (joining as the daemon does, one group at
// a time). Lines, each flushed at once:
//   capabilities <CapEff as /proc/self/status shows it>
//   joined                       or   refused <what failed>
//   destroyed <local port> <remote port> <bytes acked> <bytes received>
//   usage: tavro-test-destroy-probe SECONDS
#include "helper-daemon/privilege_bounds.h"
#include "platform/fs_util.h"
#include "platform/text.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

std::string effectiveCapabilities() {
    const std::string status = tavro::platform::readFile("/proc/self/status").value_or("");
    const auto at = status.find("\nCapEff:");
    if (at == std::string::npos) return "?";
    const auto line = status.substr(at + 8, status.find('\n', at + 1) - at - 8);
    return std::string(tavro::platform::trimmed(line));
}

std::uint64_t field(const unsigned char* info, std::size_t len, std::size_t offset) {
    std::uint64_t v = 0;
    if (len >= offset + sizeof v) std::memcpy(&v, info + offset, sizeof v);
    return v;
}

void report(const nlmsghdr* h) {
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return;
    const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    std::uint64_t acked = 0, received = 0;
    int left = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(inet_diag_msg)));
    for (auto* a = reinterpret_cast<const rtattr*>(reinterpret_cast<const unsigned char*>(msg) +
                                                 NLMSG_ALIGN(sizeof(inet_diag_msg)));
         RTA_OK(a, left); a = RTA_NEXT(a, left)) {
        if (a->rta_type != INET_DIAG_INFO) continue;
        const auto* info = static_cast<const unsigned char*>(RTA_DATA(a));
        acked = field(info, RTA_PAYLOAD(a), offsetof(struct tcp_info, tcpi_bytes_acked));
        received = field(info, RTA_PAYLOAD(a), offsetof(struct tcp_info, tcpi_bytes_received));
    }
    say("destroyed " + std::to_string(ntohs(msg->id.idiag_sport)) + " " + std::to_string(ntohs(msg->id.idiag_dport)) +
        " " + std::to_string(acked) + " " + std::to_string(received));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 || std::atoi(argv[1]) <= 0) {
        std::fputs("usage: tavro-test-destroy-probe SECONDS\n", stderr);
        return 2;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[1]));
    if (auto error = tavro::helperd::keepOnlyProcReadingCapabilities(); !error.empty()) {
        say("refused dropping capabilities: " + error);
        return 0;
    }
    if (auto error = tavro::helperd::installSystemCallFilter(); !error.empty()) {
        say("refused installing the system-call filter: " + error);
        return 0;
    }
    say("capabilities " + effectiveCapabilities());

    const int sock = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (sock < 0) {
        say("refused " + tavro::platform::errnoText("netlink socket", errno));
        return 0;
    }
    // Bound first (the kernel gives it a port of its own): the kernel's
    // notifications come from port 0 and never reach a socket that has port 0.
    sockaddr_nl self{};
    self.nl_family = AF_NETLINK;
    if (::bind(sock, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0) {
        say("refused " + tavro::platform::errnoText("netlink bind", errno));
        return 0;
    }
    for (int group : {SKNLGRP_INET_TCP_DESTROY, SKNLGRP_INET6_TCP_DESTROY}) {
        if (::setsockopt(sock, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof group) != 0) {
            say("refused " + tavro::platform::errnoText("joining TCP destroy group " + std::to_string(group), errno));
            return 0;
        }
    }
    say("joined");

    std::vector<unsigned char> buffer(1 << 16);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return 0;
        pollfd p{sock, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        const ssize_t n = ::recv(sock, buffer.data(), buffer.size(), 0);
        if (n < 0) {
            if (errno == EINTR || errno == ENOBUFS) continue;  // a burst of other sockets closing: read on
            say("refused " + tavro::platform::errnoText("netlink receive", errno));
            return 0;
        }
        int len = static_cast<int>(n);
        for (auto* h = reinterpret_cast<const nlmsghdr*>(buffer.data()); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len))
            if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY) report(h);
    }
}
