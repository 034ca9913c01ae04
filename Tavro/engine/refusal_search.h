// The search for the events the collector refuses, apart from reading files
// and sending requests: given each request's answer, it says which of the
// request's events the collector took, which one to set aside, and which
// parts to send next. It does no I/O; the file upload (upload_file.cpp)
// drives it with its requests, a table test with ranges of numbers.
//
// The rules:
//   - A refusal that names event k of a request (k > 0): the collector took
//     the events before it; event k is tried alone, the rest sent again.
//   - A refusal that names no event (a body too large, "Invalid data
//     format" without a number): the request is halved until the event is
//     found, within kMaxSplitRequests requests per file and run.
//   - Every refused event is tried alone before it is set aside, wherever it
//     stood. One refused alone is set aside when the collector has shown that
//     it takes events: it took others of the same request, or of the run.
//   - An event refused first in a request (or alone) with nothing to tell
//     whether the collector takes any events may be the collector's fault (a
//     proxy mangling bodies, a parsing change on its side): it is held, and
//     tried alone again once the collector took other events since. Held
//     refusals at the head of kCollectorRefusals requests in a row, nothing
//     taken between, are the collector's: the search stops and everything
//     stays queued ("the collector refuses every event").
#pragma once

#include "Tavro/storage/hec_types.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace tavro::engine {

// Requests one file may take in a run to find, by halving, the event the
// collector refused without naming it.
inline constexpr int kMaxSplitRequests = 64;
// Head refusals in a row, nothing accepted between, that make a refusal the
// collector's rather than the events'.
inline constexpr int kCollectorRefusals = 3;

// The event of a request of `count` events that a refusal is about, counted
// from 0: nothing when it is about no single event (the token, the endpoint,
// a busy collector...), -1 when it is about one the collector did not name
// (a body too large, or "Invalid data format" without a number).
std::optional<std::int64_t> refusedEvent(const storage::HECError& error, std::size_t count);

// What one run has seen of the collector, shared by its files.
struct UploadContext {
    std::int64_t accepted = 0;          // events it took
    bool collectorTakesEvents = false;  // it took events after the files' head refusals
};

// `Part` is a run of consecutive events of the file: anything with size(),
// cut by the `slice` given to the search.
template <class Part>
class RefusalSearch {
public:
    // Why a part is sent: a request of the file, a half of a refused request
    // (one on its way at a time), an event tried alone (set aside if refused).
    enum class Role { request, half, alone };
    struct Send {
        Part part;
        Role role = Role::request;
    };
    // What to do after an answer.
    struct Step {
        std::size_t accepted = 0;              // the part's leading events the collector took
        std::optional<std::size_t> setAside;   // the part's event to set aside
        std::vector<Send> send;                // parts to send now
    };
    using Slice = std::function<Part(const Part&, std::size_t from, std::size_t to)>;

    RefusalSearch(UploadContext& context, Slice slice) : context_(context), slice_(std::move(slice)) {}

    // The collector's answer to `sent`: none when it took every event.
    Step answered(const Send& sent, const std::optional<storage::HECError>& error) {
        Step step;
        const std::size_t n = sent.part.size();
        if (sent.role == Role::half) halving_ = false;
        if (!error) {
            accept(step, n);
            nextHalf(step);
            return step;
        }
        if (stopped_) return step;
        const auto bad = refusedEvent(*error, n);
        if (!bad) {
            stop(*error);
        } else if (n == 1) {
            // Refused alone.
            if (sent.role == Role::alone || context_.collectorTakesEvents) step.setAside = 0;
            else hold(sent.part, *error);
        } else if (*bad > 0) {
            // The collector took the events before the one it names.
            const auto k = static_cast<std::size_t>(*bad);
            accept(step, k);
            step.send.push_back({slice_(sent.part, k, k + 1), Role::alone});
            if (k + 1 < n) step.send.push_back({slice_(sent.part, k + 1, n), Role::request});
        } else if (*bad == 0) {
            hold(slice_(sent.part, 0, 1), *error);
            if (!stopped_) step.send.push_back({slice_(sent.part, 1, n), Role::request});
        } else {
            halves_.push_back(slice_(sent.part, n / 2, n));
            halves_.push_back(slice_(sent.part, 0, n / 2));
            lastRefusal_ = error;
        }
        nextHalf(step);
        return step;
    }

    // Once every request is answered: the held events to try alone again,
    // those the collector took other events after.
    std::vector<Send> judgeHeld() {
        std::vector<Send> send;
        if (stopped_) return send;
        std::vector<Held> waiting;
        for (auto& h : held_) {
            if (context_.accepted > h.acceptedBefore || context_.collectorTakesEvents)
                send.push_back({std::move(h.part), Role::alone});
            else
                waiting.push_back(std::move(h));
        }
        held_ = std::move(waiting);
        return send;
    }

    // Nothing is left to send: held events that nothing the collector took
    // since can judge leave the file undecided.
    void end() {
        if (stopped_ || held_.empty()) return;
        undecided_ = true;
        stop(held_.front().error);
    }

    // Stops at a failure no event explains (also one of the caller's own).
    void stop(const storage::HECError& why) {
        if (stopped_) return;
        stopped_ = true;
        error_ = why;
    }

    bool stopped() const { return stopped_; }
    const std::optional<storage::HECError>& error() const { return error_; }
    // Stopped with events refused at a head and nothing taken since to judge them.
    bool undecided() const { return undecided_; }
    // Stopped because the collector refused the head of kCollectorRefusals requests in a row.
    bool collectorRefusing() const { return collectorRefusing_; }

private:
    struct Held {
        Part part;
        storage::HECError error;
        std::int64_t acceptedBefore;  // context.accepted when it was refused
    };

    void accept(Step& step, std::size_t count) {
        if (count == 0) return;
        step.accepted = count;
        context_.accepted += static_cast<std::int64_t>(count);
        headRefusals_ = 0;
    }

    // An event refused at a request's head: held, unless this is the last
    // sign that the collector refuses whatever comes first.
    void hold(Part part, const storage::HECError& why) {
        held_.push_back({std::move(part), why, context_.accepted});
        if (++headRefusals_ >= kCollectorRefusals && !context_.collectorTakesEvents) {
            stop(why);
            collectorRefusing_ = true;
        }
    }

    // The next half on its way, one at a time, the last pushed first: the
    // search goes down one half first, so each event is found within two
    // requests a halving.
    void nextHalf(Step& step) {
        if (halving_ || halves_.empty() || stopped_) return;
        if (splitRequests_ >= kMaxSplitRequests) {
            // The rest of the search waits for the next run.
            stop(*lastRefusal_);
            return;
        }
        ++splitRequests_;
        halving_ = true;
        step.send.push_back({std::move(halves_.back()), Role::half});
        halves_.pop_back();
    }

    UploadContext& context_;
    Slice slice_;
    std::vector<Part> halves_;
    bool halving_ = false;
    int splitRequests_ = 0;
    std::optional<storage::HECError> lastRefusal_;
    std::vector<Held> held_;
    int headRefusals_ = 0;  // held events in a row with nothing accepted between
    bool stopped_ = false;
    bool undecided_ = false;
    bool collectorRefusing_ = false;
    std::optional<storage::HECError> error_;
};

}  // namespace tavro::engine
