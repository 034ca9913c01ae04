/*
 * Converts the process collection status to its text form and back. The reverse lookup compares
 * the text with what the forward mapping returns, so the two directions cannot disagree on a
 * spelling.
 */
#include "Tavro/model/metrics_device.h"

namespace tavro::model {

std::string_view rawValue(ProcessCollectionStatus status) {
    switch (status) {
        case ProcessCollectionStatus::ok: return "ok";
        case ProcessCollectionStatus::helperUnavailable: return "helper_unavailable";
        case ProcessCollectionStatus::helperRequiresApproval: return "helper_requires_approval";
        case ProcessCollectionStatus::helperVersionMismatch: return "helper_version_mismatch";
    }
    return "helper_unavailable";  // not reached: the switch covers every case
}

std::optional<ProcessCollectionStatus> processCollectionStatusFromRawValue(std::string_view text) {
    // A new status has to be added to this list too, or its text would be written but read back as
    // no value.
    for (auto s : {ProcessCollectionStatus::ok, ProcessCollectionStatus::helperUnavailable,
                   ProcessCollectionStatus::helperRequiresApproval, ProcessCollectionStatus::helperVersionMismatch}) {
        if (rawValue(s) == text) return s;
    }
    return std::nullopt;
}

}  // namespace tavro::model
