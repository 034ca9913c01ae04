/*
 * Switches a name between its inline and heap forms, freeing the old storage only once the new
 * bytes are secured.
 */
#include "process_name.h"

#include <limits>
#include <ostream>
#include <stdexcept>

namespace tavro::core {

void ProcessName::assign(std::string_view name) {
    if (name.size() <= kInline) {
        char copy[kInline];  // the name may be this one's own long form
        if (!name.empty()) std::memcpy(copy, name.data(), name.size());
        release();
        setInline({copy, name.size()});
        return;
    }
    if (name.size() > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("process name too long");
    // Allocated and filled before the release, so a throwing new leaves the old name intact and
    // the source may be this name's own storage.
    char* stored = new char[name.size() + 1];
    std::memcpy(stored, name.data(), name.size());
    stored[name.size()] = '\0';
    release();
    const auto length = static_cast<std::uint32_t>(name.size());
    std::memcpy(bytes_, &stored, sizeof stored);
    std::memcpy(bytes_ + sizeof stored, &length, sizeof length);
    std::memset(bytes_ + sizeof stored + sizeof length, 0, kInline - sizeof stored - sizeof length);
    bytes_[kInline] = static_cast<char>(kLongMark);
}

// Leaves bytes_ untouched, so the caller must overwrite a long form's stale pointer.
void ProcessName::release() noexcept {
    if (isLong()) delete[] longData();
}

std::ostream& operator<<(std::ostream& out, const ProcessName& name) { return out << name.view(); }

}  // namespace tavro::core
