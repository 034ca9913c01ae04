// Runs a program by absolute path with an argument list (never through a
// shell), waits for it with an optional time-out and captures its output.
//
// The child gets /dev/null as standard input, a pipe as standard output,
// a pipe or /dev/null as standard error, default signal dispositions and an
// empty signal mask, and no other descriptor of ours. Both pipes are drained
// together, so a chatty child never stalls on a full pipe. Past the time-out
// the child gets SIGTERM and, if it is still there after the grace period,
// SIGKILL. The child is always reaped before the call returns.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace tavro::platform {

struct SubprocessOptions {
    // No value: wait as long as the child runs.
    std::optional<std::chrono::milliseconds> timeout;
    // Time between SIGTERM and SIGKILL once the time-out has passed.
    std::chrono::milliseconds killGrace{500};
    // false: standard error goes to /dev/null.
    bool captureStandardError = false;
    // Output beyond this many bytes (per stream) is read and dropped.
    std::size_t maxOutputBytes = 16 * 1024 * 1024;
};

struct SubprocessResult {
    bool started = false;
    std::string startError;  // why it could not be started (when !started), without the path

    bool exited = false;     // ended through exit(); exitCode is valid
    int exitCode = -1;
    int termSignal = 0;      // signal that ended it, 0 if none
    bool timedOut = false;   // the time-out passed and the child was stopped

    std::string standardOutput;
    std::string standardError;
    bool outputTruncated = false;  // a stream went past maxOutputBytes

    // Started, exited with status 0 and did not time out.
    bool succeeded() const { return started && exited && exitCode == 0 && !timedOut; }
};

// `arguments` excludes the program itself; argv[0] is `executablePath`.
// A path that is not absolute is refused without starting anything.
SubprocessResult runSubprocess(const std::string& executablePath, const std::vector<std::string>& arguments,
                               const SubprocessOptions& options = {});

}  // namespace tavro::platform
