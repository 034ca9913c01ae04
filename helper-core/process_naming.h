// Display names for processes, and the grouping of an application with the
// helper processes it started.
#pragma once

#include "helper-core/process_records.h"
#include "platform/procfs.h"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tavro::core {

class ProcessNameUtils {
public:
    ProcessNameUtils() = delete;
    // The display name of a process name or command text; empty gives empty.
    static std::string extractBaseName(const std::string& name);
};

class ProcessAggregator {
public:
    ProcessAggregator() = delete;

    struct GroupKey {
        std::int64_t key;
        std::string name;
        std::optional<std::int64_t> parentPid;
    };

    // Groups processes by parent chain, names and sums every group and orders
    // the groups by the chosen measure, highest first. A parent that is not in
    // the list is named from `source` (its executable, else its comm).
    static std::vector<AggregatedProcess> aggregate(const std::vector<ProcessMetricInfo>& processes,
                                                    ProcessValueType by,
                                                    const std::optional<std::string>& preferUser = std::nullopt,
                                                    const platform::ProcSource& source = defaultSource());

    static GroupKey findGroupKey(const ProcessMetricInfo& process,
                                 const std::map<std::int64_t, ProcessMetricInfo>& byPid,
                                 std::set<std::int64_t>& visited);
    static std::string extractAppName(const std::string& command);
    static std::optional<std::string> getParentProcessName(std::int64_t pid, const platform::ProcSource& source);
    static std::string mostCommonName(const std::vector<std::string>& names);

    static constexpr size_t parentNameCacheLimit = 500;
    // Test support: the size of the process-wide parent-name cache, and emptying it.
    static size_t parentNameCacheSize();
    static void clearParentNameCache();

    static const platform::ProcSource& defaultSource();
};

}  // namespace tavro::core
