// System information of a sample: uptime, OS version, hardware model, CPU
// brand, console user, core counts and a one-line chip description. Nothing
// is cached.
#pragma once

#include "Tavro/engine/metric_collector.h"
#include "Tavro/model/metrics.h"
#include "platform/console_user.h"
#include "platform/host_system.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace tavro::engine {

class SystemInfoCollector {
public:
    using MetricType = model::SystemInfo;
    using NowFn = std::function<std::int64_t()>;  // whole seconds since 1970

    explicit SystemInfoCollector(
        std::shared_ptr<platform::SystemInfoSource> source = std::make_shared<platform::LinuxSystemInfoSource>(),
        std::shared_ptr<platform::ConsoleUserSource> console = std::make_shared<platform::LogindConsoleUser>(),
        NowFn now = nullptr);

    model::SystemInfo collect();

    // cpuBrand + " with " + "<n>-core CPU (<P>P+<E>E)" and "<g>-core GPU", as far as known.
    static void buildChipDescription(model::SystemInfo& info);

private:
    void collectUptime(model::SystemInfo& info);

    std::shared_ptr<platform::SystemInfoSource> source_;
    std::shared_ptr<platform::ConsoleUserSource> console_;
    NowFn now_;
};

static_assert(MetricCollector<SystemInfoCollector>);

}  // namespace tavro::engine
