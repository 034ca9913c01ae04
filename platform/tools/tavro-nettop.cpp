// tavro-nettop: cumulative TCP bytes per process, as comma-separated text.
//
// Each sample prints the header "time,process,bytes_in,bytes_out" and one row
// per process holding TCP sockets: local time, name "." pid (name escaped, see
// escapeNettopName), bytes received and bytes acknowledged by the peer, summed
// over the sockets the process holds now.
#include "platform/tcp_socket_stats.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>
#include <unistd.h>

using namespace tavro::platform;

namespace {

constexpr const char* kUsage =
    "Usage: tavro-nettop [-P] [-n] [-L samples] [-s seconds]\n"
    "Prints the cumulative TCP bytes (IPv4 and IPv6) of every process holding TCP sockets.\n"
    "Each sample is the line \"time,process,bytes_in,bytes_out\" followed by one row per process;\n"
    "process is the name, \".\" and the pid, with '%', ',', control characters and bytes that\n"
    "are not UTF-8 written as %XX.\n"
    "  -L samples  number of samples to print, at least 1 (default 1)\n"
    "  -s seconds  wait between samples (default 1)\n"
    "  -P, -n      accepted; rows are always per process and addresses are never resolved\n"
    "  -h          this help\n";

// Returns the exit status, so that main can end with "return usageError(...)". Status 2 marks a
// wrong command line, as against 1 for a failed read or write.
int usageError(const std::string& message) {
    std::fprintf(stderr, "tavro-nettop: %s\n%s", message.c_str(), kUsage);
    return 2;
}

// The whole text has to be the number: "5x" stops before the x and fails, and so do an empty text,
// a leading blank and a leading "+". After a failure such as "5x", out may already hold 5, so
// callers must not use it.
template <typename T>
bool parseNumber(std::string_view text, T& out) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

std::string localTimeText() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    tm local{};
    ::localtime_r(&ts.tv_sec, &local);
    char buf[32];
    // Nanoseconds divided by 1000 give microseconds, padded to six digits so that the fraction
    // reads correctly: 4205000 ns becomes 4205 and prints as ".004205".
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%06ld", local.tm_hour, local.tm_min, local.tm_sec,
                  ts.tv_nsec / 1000);
    return buf;
}

// write may accept only part of the text, so the loop goes on from the first byte not yet written.
// An interrupted call is repeated from the same place; any other error ends it with false.
bool writeAll(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void sleepSeconds(double seconds) {
    // Splits the seconds into whole and fractional parts: 1.25 becomes 1 s and 250000000 ns. The
    // value must not be negative, which main checks beforehand.
    timespec ts{static_cast<time_t>(seconds), static_cast<long>((seconds - static_cast<time_t>(seconds)) * 1e9)};
    // When a signal interrupts the sleep, nanosleep stores the remaining time in the same ts, so
    // the next call waits only for the rest.
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

}  // namespace

int main(int argc, char** argv) {
    long samples = 1;
    double interval = 1.0;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        // Moves i on to the value, so the loop does not then read it as an option. Null means that
        // the flag was the last argument.
        auto value = [&](std::string_view flag) -> const char* {
            if (i + 1 >= argc) return nullptr;
            (void)flag;
            return argv[++i];
        };
        if (arg == "-P" || arg == "-n") continue;
        if (arg == "-h" || arg == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (arg == "-L") {
            const char* v = value(arg);
            // The null test has to come first, since a string_view cannot be built from a null
            // pointer.
            if (!v || !parseNumber(v, samples) || samples < 1 || samples > 1'000'000)
                return usageError("-L needs a number of samples from 1 to 1000000");
            continue;
        }
        if (arg == "-s") {
            const char* v = value(arg);
            // The range is written as a negated "inside" test because from_chars accepts "nan",
            // for which every comparison is false. Testing for "below 0 or above 86400" would let
            // it through.
            if (!v || !parseNumber(v, interval) || !(interval >= 0.0 && interval <= 86400.0))
                return usageError("-s needs a number of seconds from 0 to 86400");
            continue;
        }
        return usageError("unknown argument: " + std::string(arg));
    }

    const SystemRoot root;
    for (long s = 0; s < samples; ++s) {
        // The wait comes before each sample but the first, so three samples wait twice and nothing
        // is slept after the last.
        if (s > 0) sleepSeconds(interval);
        std::string error;
        auto table = readTcpSocketTable(&error);
        if (!table) {
            std::fprintf(stderr, "tavro-nettop: %s\n", error.c_str());
            return 1;
        }
        // Taken once after the table is read, so that all rows of a sample carry the same time.
        std::string time = localTimeText();
        std::string out = nettopHeader();
        for (const auto& row : tcpBytesByProcess(root, *table)) out += nettopRow(time, row);
        if (!writeAll(out)) return 1;
    }
    return 0;
}
