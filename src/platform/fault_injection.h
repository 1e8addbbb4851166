// A seam for the tests of failure paths: in a build with
// KLAMMERER_FAULT_INJECTION, every public platform call starts with
// injected_failure(), which counts it and makes one chosen call fail as
// the system call would, with errno set. In every other build it is a
// constant false and leaves no trace.
//
// The fault build reads three environment variables, once:
//   KLAMMERER_FAULT_AT=N      the N-th platform call fails (counted from 1);
//                             "N,M,..." makes each of these calls fail
//   KLAMMERER_FAULT_ERRNO=E   its errno, a name (EIO, ENOSPC, ...) or a
//                             number; without it (or empty), the call's
//                             own default; "E,F,..." one for each fault,
//                             the last for the faults after it
//   KLAMMERER_FAULT_COUNT=F   the number of calls made is written to F when
//                             the process exits, and on a second line the
//                             function of the (last) call that failed
//
// The fault build's allocations fail on demand as well: see
// allocation_faults.cc (KLAMMERER_ALLOCATION_FAULT_AT, ..._COUNT).
#pragma once

#include <cerrno>
#include <source_location>

namespace klammerer::platform {

#ifdef KLAMMERER_FAULT_INJECTION
// `natural_errno` is what the system most likely reports for this call
// (ENOSPC for a write); KLAMMERER_FAULT_ERRNO overrides it.
bool injected_failure(int natural_errno = EIO,
                      std::source_location call = std::source_location::current());
#else
inline constexpr bool injected_failure(int = EIO) { return false; }
#endif

}  // namespace klammerer::platform
