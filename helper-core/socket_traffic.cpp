#include "helper-core/socket_traffic.h"

#include "platform/saturating.h"

#include <algorithm>
#include <limits>

namespace tavro::core {

namespace {

std::int64_t clampToSigned(std::uint64_t v) {
    return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(v);
}

using platform::saturatingAdd;

// Growth of a counter; one below the earlier reading belongs to another socket
// under the same inode, which counts from 0.
std::uint64_t growth(std::uint64_t now, std::uint64_t before) { return now >= before ? now - before : now; }

}  // namespace

SocketTraffic::Result SocketTraffic::measure(const platform::TcpSocketTable& table, const std::vector<Process>& processes) {
    Result result;
    std::unordered_map<std::uint64_t, platform::TcpSocketBytes> moving;
    moving.reserve(table.size());
    for (const auto& [inode, bytes] : table)
        if (bytes.received != 0 || bytes.acked != 0) moving.emplace(inode, bytes);
    if (!previous_) {
        previous_ = std::move(moving);
        result.baseline = true;
        return result;
    }
    // Each socket's bytes since the previous table.
    std::unordered_map<std::uint64_t, platform::TcpSocketBytes> moved;
    for (const auto& [inode, bytes] : moving) {
        platform::TcpSocketBytes before;
        if (auto it = previous_->find(inode); it != previous_->end()) before = it->second;
        platform::TcpSocketBytes delta{growth(bytes.received, before.received), growth(bytes.acked, before.acked)};
        if (delta.received != 0 || delta.acked != 0) moved.emplace(inode, delta);
    }
    previous_ = std::move(moving);

    if (moved.empty()) return result;

    for (const auto& p : processes) {
        auto sockets = read_(p);
        if (!sockets) {
            result.unread.insert(p.pid);
            continue;
        }
        std::int64_t in = 0, out = 0;
        for (auto inode : *sockets)
            if (auto m = moved.find(inode); m != moved.end()) {
                in = saturatingAdd(in, clampToSigned(m->second.received));
                out = saturatingAdd(out, clampToSigned(m->second.acked));
            }
        if (in != 0 || out != 0) result.moved.push_back({p.pid, in, out});
    }
    std::sort(result.moved.begin(), result.moved.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
    return result;
}

}  // namespace tavro::core
