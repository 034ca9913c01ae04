// A fake /proc tree in a temporary folder, for tests of the process source
// and the process collector.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Tests name only the fields of a FakeProcess they care about.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tavro::test {

struct FakeProcess {
    std::int32_t pid = 0;
    std::int32_t ppid = 1;
    std::string name;
    std::uint32_t uid = 0;
    std::uint64_t utimeTicks = 0;
    std::uint64_t stimeTicks = 0;
    std::int64_t rssPages = 0;  // stat's (batched) resident size
    std::optional<std::int64_t> exactRssPages;  // statm's and VmRSS; rssPages when empty
    std::uint64_t startTime = 100;
    std::uint64_t minorFaults = 100;
    // statm's resident - shared, + swapKB; without it, half the resident size is shared.
    // Above resident + swap, statm's resident size is raised to hold it.
    std::optional<std::uint64_t> footprintKB;
    std::uint64_t swapKB = 0;  // VmSwap of status
    bool noStatm = false;      // statm cannot be read: the process ended after its stat
    std::optional<std::pair<std::uint64_t, std::uint64_t>> io;  // read_bytes, write_bytes
    std::int32_t threads = 1;
    std::uint64_t reapedFaults = 0;  // cminflt: moves when the process reaps a child
    // task/<tid>/io of each thread (read_bytes, write_bytes); empty: one thread with the process's io
    std::vector<std::pair<std::int32_t, std::pair<std::uint64_t, std::uint64_t>>> threadIo;
    std::optional<std::string> exe;  // symlink target of exe
    std::vector<std::string> fds;    // symlink targets of fd/0, fd/1, ... ("socket:[123]")
};

class ProcFixture {
public:
    ProcFixture() {
        char tmpl[] = "/tmp/tavro-proc-XXXXXX";
        root_ = ::mkdtemp(tmpl);
        std::filesystem::create_directories(root_ + "/proc");
        setSwapInUse(false);
    }
    ~ProcFixture() {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    ProcFixture(const ProcFixture&) = delete;
    ProcFixture& operator=(const ProcFixture&) = delete;

    const std::string& root() const { return root_; }
    std::string dir(std::int32_t pid) const { return root_ + "/proc/" + std::to_string(pid); }

    void add(const FakeProcess& p) {
        std::filesystem::create_directories(dir(p.pid));
        write(p.pid, "stat", statLine(p));
        write(p.pid, "status", "Name:\t" + p.name + "\nUmask:\t0022\nState:\tS (sleeping)\nPid:\t" +
                                   std::to_string(p.pid) + "\nPPid:\t" + std::to_string(p.ppid) + "\nUid:\t" +
                                   std::to_string(p.uid) + "\t" + std::to_string(p.uid) + "\t" + std::to_string(p.uid) +
                                   "\t" + std::to_string(p.uid) + "\nGid:\t0\t0\t0\t0\nVmRSS:\t" +
                                   std::to_string(p.exactRssPages.value_or(p.rssPages) * ::sysconf(_SC_PAGESIZE) / 1024) + " kB\nVmSwap:\t" +
                                   std::to_string(p.swapKB) + " kB\n");
        write(p.pid, "comm", p.name + "\n");
        std::int64_t resident = p.exactRssPages.value_or(p.rssPages);
        std::int64_t shared = resident / 2;
        if (p.footprintKB) {
            const std::int64_t anon = static_cast<std::int64_t>((*p.footprintKB - p.swapKB) * 1024 / ::sysconf(_SC_PAGESIZE));
            resident = std::max(resident, anon);
            shared = resident - anon;
        }
        std::filesystem::remove(dir(p.pid) + "/statm");
        if (!p.noStatm)
            write(p.pid, "statm", std::to_string(resident + 1000) + " " + std::to_string(resident) + " " +
                                      std::to_string(shared) + " 10 0 " + std::to_string(resident / 3) + " 0\n");
        if (p.io) write(p.pid, "io", ioText(*p.io));
        std::filesystem::remove_all(dir(p.pid) + "/task");
        auto threadIo = p.threadIo;
        if (threadIo.empty() && p.io) threadIo.push_back({p.pid, *p.io});
        for (const auto& [tid, io] : threadIo) {
            std::filesystem::create_directories(dir(p.pid) + "/task/" + std::to_string(tid));
            write(p.pid, "task/" + std::to_string(tid) + "/io", ioText(io));
        }
        std::filesystem::remove_all(dir(p.pid) + "/fd");
        if (!p.fds.empty()) {
            std::filesystem::create_directories(dir(p.pid) + "/fd");
            for (size_t i = 0; i < p.fds.size(); ++i)
                std::filesystem::create_symlink(p.fds[i], dir(p.pid) + "/fd/" + std::to_string(i));
        }
        if (p.exe) {
            std::error_code ec;
            std::filesystem::remove(dir(p.pid) + "/exe", ec);
            std::filesystem::create_symlink(*p.exe, dir(p.pid) + "/exe");
        }
    }

    void remove(std::int32_t pid) { std::filesystem::remove_all(dir(pid)); }

    // "processes" of /proc/stat: the forks since boot, which the collector's kept listing follows.
    void setForks(std::uint64_t forks) {
        std::ofstream(root_ + "/proc/stat", std::ios::trunc)
            << "cpu  1 2 3 4 5 6 7 0 0 0\nintr 1 2 3\nctxt 42\nbtime 1700000000\nprocesses " << forks
            << "\nprocs_running 1\nprocs_blocked 0\n";
    }

    // /proc/meminfo: whether the machine has swap in use (the collector then reads every status for its swap).
    void setSwapInUse(bool inUse) {
        std::ofstream(root_ + "/proc/meminfo", std::ios::trunc)
            << "MemTotal: 8000000 kB\nSwapTotal: " << (inUse ? 1000000 : 0) << " kB\nSwapFree: " << (inUse ? 900000 : 0)
            << " kB\n";
    }

    void write(std::int32_t pid, const std::string& file, const std::string& text) {
        std::ofstream(dir(pid) + "/" + file, std::ios::binary | std::ios::trunc) << text;
    }

    static std::string ioText(const std::pair<std::uint64_t, std::uint64_t>& io) {
        return "rchar: 1\nwchar: 2\nsyscr: 3\nsyscw: 4\nread_bytes: " + std::to_string(io.first) +
               "\nwrite_bytes: " + std::to_string(io.second) + "\ncancelled_write_bytes: 0\n";
    }

    static std::string statLine(const FakeProcess& p) {
        return std::to_string(p.pid) + " (" + p.name + ") S " + std::to_string(p.ppid) + " " +
               std::to_string(p.pid) + " " + std::to_string(p.pid) + " 0 -1 4194304 " + std::to_string(p.minorFaults) +
               " " + std::to_string(p.reapedFaults) + " 0 0 " + std::to_string(p.utimeTicks) + " " +
               std::to_string(p.stimeTicks) + " 0 0 20 0 " + std::to_string(p.threads) + " 0 " +
               std::to_string(p.startTime) + " 12345678 " + std::to_string(p.rssPages) +
               " 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0 0 0 0 0 0 0 0 0\n";
    }

private:
    std::string root_;
};

// A monotonic clock the test moves by hand.
struct ManualClock {
    std::shared_ptr<std::atomic<std::uint64_t>> ns = std::make_shared<std::atomic<std::uint64_t>>(1'000'000'000);
    std::function<std::uint64_t()> fn() const {
        return [n = ns] { return n->load(); };
    }
    void advance(std::uint64_t by) { *ns += by; }
};

inline long clockTicks() { return ::sysconf(_SC_CLK_TCK); }
inline long pageSize() { return ::sysconf(_SC_PAGESIZE); }

// The pids the machine's /proc lists now, with their folders.
inline std::vector<std::pair<std::int32_t, std::filesystem::path>> listedProcesses() {
    std::vector<std::pair<std::int32_t, std::filesystem::path>> out;
    for (const auto& dir : std::filesystem::directory_iterator("/proc")) {
        const std::string name = dir.path().filename();
        if (name.find_first_not_of("0123456789") == std::string::npos) out.emplace_back(std::stoi(name), dir.path());
    }
    return out;
}

}  // namespace tavro::test
