// What the application and the root daemon agree on: the service name, the
// protocol version, the socket, the three calls and their reply encodings.
// Both executables link this one definition; nothing here is configurable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::helper {

struct TavroHelperMachServiceName {
    // Also the daemon's reverse-DNS identifier, its log subsystem and its unit names.
    static constexpr std::string_view name = "com.menix.tavro.helper";
};

inline constexpr std::string_view tavroHelperProtocolVersion = "1";

// The daemon's socket, in a runtime folder only root can write. Fixed: no
// option, variable or file of a production build replaces it.
inline constexpr std::string_view kHelperSocketPath = "/run/com.menix.tavro.helper/helper.sock";

// Largest frame either side accepts; checked before anything is allocated.
// Replies (process lists) can be this large.
inline constexpr std::size_t kMaxFrameBytes = 1024 * 1024;

// Largest request frame the daemon reads. Requests are small: the largest one a
// caller sends, 10001 footprint ids of up to 7 digits, stays under 90 KiB.
inline constexpr std::size_t kMaxRequestFrameBytes = 128 * 1024;

// Arrays and objects in a request nest at most this deep (a request uses 2);
// deeper text is refused before it is parsed.
inline constexpr int kMaxRequestNesting = 4;

// At most this many entries in each of a reply's disk and network lists, busiest first.
inline constexpr std::size_t kMaxActivityEntries = 1000;

// The one entry of a disk or network list that sums the processes of users
// other than the caller, for a caller that may not see them one by one.
inline constexpr std::int64_t kOtherUsersPid = 0;
inline constexpr std::string_view kOtherUsersName = "(other users)";

// More ids than this in one footprint request are refused.
inline constexpr std::size_t kMaxFootprintPids = 10000;

inline constexpr std::string_view kHelperErrorDomain = "TavroHelper";

enum class HelperCall { version, collectProcesses, memoryFootprint };

std::string_view callName(HelperCall call);

// A request frame: {"id":N,"call":"version"}, {"id":N,"call":"collectProcesses","limit":L},
// {"id":N,"call":"collectProcesses","limit":L,"activity":true,"since":P},
// {"id":N,"call":"memoryFootprint","pids":[...]}.
struct HelperRequest {
    std::uint64_t id = 0;
    HelperCall call = HelperCall::version;
    // collectProcesses: with L >= 1 every list of the reply holds at most L
    // entries; with L <= 0 the daemon's own bounds (20 by CPU and by memory,
    // kMaxActivityEntries by disk and by network).
    std::int64_t limit = 0;
    // collectProcesses: also the disk rates and TCP bytes of the processes (the
    // caller may not read other users' counters), since the pass `since` (the
    // "pass" of the caller's last reply), else over the newest pass's own window.
    // A daemon that does not know the keys ignores them.
    bool activity = false;
    std::optional<std::uint64_t> since;
    std::vector<std::int32_t> pids;       // memoryFootprint: the elements that are valid process ids
    std::size_t pidCount = 0;             // memoryFootprint: number of elements sent, valid or not

    std::string encode() const;
    // Throws ProtocolError on anything that is not a well-formed request, and on
    // nesting deeper than kMaxRequestNesting before anything is parsed.
    static HelperRequest decode(std::string_view frame);
};

// The error half of a reply: the domain that raised it, its code there, and a
// description for people.
struct HelperErrorInfo {
    std::string domain;
    std::int64_t code = 0;
    std::string description;
    bool operator==(const HelperErrorInfo&) const = default;
};

// The daemon's error reply to an over-long footprint request.
HelperErrorInfo pidArrayTooLargeError();

// The daemon's error reply to a call stopped at the end of its time budget.
HelperErrorInfo timeBudgetExceededError();

// What the scope of a reply's disk and network lists is.
enum class ActivityScope {
    everyone,  // every process one by one (root and the console user)
    own,       // the caller's own processes one by one, other users' summed in one entry
};

// A reply frame: {"id":N,"version":"1"}, {"id":N,"data":"<JSON text>",...} or
// {"id":N,"error":{"domain":..,"code":..,"description":..}}. `data` carries the
// reply body as UTF-8 JSON text, which the caller decodes itself. A process
// list comes with what it was measured over, beside the data:
//   "pass": the pass the lists come from (its monotonic time in ns; a later pass has a larger one);
//   "cpu_seconds": the window of the CPU shares (absent: not measured, every share 0);
//   "activity_seconds": the window of the disk and network lists (absent: not measured);
//   "network_unmeasured": true where the daemon cannot see the host's sockets:
//                         the data then has no network list;
//   "activity_scope": "everyone" or "own" (see ActivityScope);
//   "unmeasured": {"disk":[pids],"network":[pids]}: processes the lists show
//                 (or would) whose figures leave something out (their counters
//                 could not be read, they hold sockets no counter shows).
struct UnmeasuredPids {
    std::vector<std::int64_t> disk;
    std::vector<std::int64_t> network;
    bool operator==(const UnmeasuredPids&) const = default;
};

struct HelperReply {
    std::uint64_t id = 0;
    std::optional<std::string> version;
    std::optional<std::string> data;
    std::optional<HelperErrorInfo> error;
    std::optional<std::uint64_t> pass;
    std::optional<double> cpuSeconds;
    std::optional<double> activitySeconds;
    bool networkUnmeasured = false;
    std::optional<ActivityScope> activityScope;
    std::optional<UnmeasuredPids> unmeasured;
    // When set, encodeBody() of this reply, made once for every caller given
    // the same lists; encode() then only puts the id in front.
    std::shared_ptr<const std::string> body;

    std::string encode() const;
    // The encoding without the id: what callers given the same reply share.
    std::string encodeBody() const;
    // encode() of a reply whose encodeBody() is `body`.
    static std::string withId(std::uint64_t id, std::string_view body);
    // Throws ProtocolError when the frame is not a JSON object with an integer id
    // and fields of the right kinds.
    static HelperReply decode(std::string_view frame);
};

struct ProtocolError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace tavro::helper
