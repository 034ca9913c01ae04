// The daemon's own bounds, set once its socket is open: of root's powers it
// keeps only the two it needs to read other users' /proc files, and it can
// never gain any again (no_new_privs).
#pragma once

#include <cstdint>
#include <string>

namespace tavro::helperd {

// CAP_DAC_READ_SEARCH (another user's io and fd folder) and CAP_SYS_PTRACE
// (their exe link and io), as bits of a capability set.
std::uint64_t procReadingCapabilities();

// Clears the ambient and inheritable sets, limits the bounding set to the two
// (when the process may change it, i.e. holds CAP_SETPCAP), keeps only those
// two of its permitted and effective sets, and sets PR_SET_NO_NEW_PRIVS.
// Empty on success, else what failed: the daemon must not run on then.
std::string keepOnlyProcReadingCapabilities();

// The system calls the daemon's unit keeps from it (SystemCallFilter=
// ~@privileged @mount @swap @reboot @raw-io @module @obsolete @clock @debug
// @cpu-emulation, SystemCallArchitectures=native), refused with EPERM, so a
// daemon started by hand is bound as under systemd. Needs no_new_privs (or
// CAP_SYS_ADMIN); call it after keepOnlyProcReadingCapabilities(), whose
// capset it refuses. Empty on success, else what failed.
std::string installSystemCallFilter();

}  // namespace tavro::helperd
