// The machine's own wake and network events for the performance monitor:
// logind's PrepareForSleep(false) on the system bus, and a usable network
// path (a default route on an interface that is up with a carrier).
#pragma once

#include "Tavro/engine/monitor_services.h"
#include "platform/host_network.h"

#include <QObject>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace tavro::engine {

// Silent where no system bus or no logind runs.
class LogindWakeSource : public QObject, public WakeSource {
    Q_OBJECT
public:
    LogindWakeSource();
    void setHandler(std::function<void()> onWake) override;

private slots:
    void prepareForSleep(bool goingToSleep);

private:
    std::mutex mutex_;
    std::function<void()> handler_;
};

// Looks at the routes and interfaces every `period` until the path is usable.
class PollingNetworkPathWaiter : public NetworkPathWaiter {
public:
    explicit PollingNetworkPathWaiter(std::shared_ptr<platform::NetworkSource> source = nullptr,
                                      std::chrono::milliseconds period = std::chrono::milliseconds(500));
    ~PollingNetworkPathWaiter() override;
    void start(std::function<void()> ready) override;
    void cancel() override;

    static bool pathSatisfied(platform::NetworkSource& source);

private:
    std::shared_ptr<platform::NetworkSource> source_;
    std::chrono::milliseconds period_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool cancelled_ = false;
    std::thread thread_;
};

}  // namespace tavro::engine
