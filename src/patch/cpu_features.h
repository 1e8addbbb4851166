// Which vector instructions the processor has, asked once.
#pragma once

namespace klammerer {

#if defined(__x86_64__)
inline bool have_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#endif

}  // namespace klammerer
