// A service manager of scripted outcomes: the unit file state the registrar
// reads (one answer per read, the last one repeated) and the answers of the
// enable and start calls. It records every call made.
#pragma once

#include "Tavro/engine/helper_registrar.h"

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tavro::test {

class FakeServiceManager : public engine::ServiceManager {
public:
    static StateReply state(std::string s) { return {std::move(s), std::nullopt}; }
    static StateReply stateError(std::string name, std::string message) {
        return {std::nullopt, Error{std::move(name), std::move(message)}};
    }
    static StateReply notInstalled() {
        return stateError("org.freedesktop.DBus.Error.FileNotFound", "No such file or directory");
    }
    static Error accessDenied() { return {"org.freedesktop.DBus.Error.AccessDenied", "Access denied"}; }

    // Answers of successive state reads; the last one stays.
    std::deque<StateReply> states{state("enabled")};
    std::optional<Error> enableError;
    std::optional<Error> startError;

    std::vector<std::string> calls;  // "state <unit>", "enable <unit>", "start <unit>"

    StateReply unitFileState(const std::string& unit) override {
        std::lock_guard lock(mutex_);
        calls.push_back("state " + unit);
        StateReply reply = states.front();
        if (states.size() > 1) states.pop_front();
        return reply;
    }
    std::optional<Error> enableUnitFiles(const std::string& unit) override {
        std::lock_guard lock(mutex_);
        calls.push_back("enable " + unit);
        return enableError;
    }
    std::optional<Error> startUnit(const std::string& unit) override {
        std::lock_guard lock(mutex_);
        calls.push_back("start " + unit);
        return startError;
    }

private:
    std::mutex mutex_;
};

}  // namespace tavro::test
