// The oldest versions of the C library's symbols that the module calls, so
// that one build runs on every glibc since 2.17, the oldest that manylinux
// wheels still serve. A program linked against a newer glibc binds each
// symbol to its newest version: pow@GLIBC_2.29 (the same computation
// without the wrapper for the long-gone SVID error mode), and the two
// pthread functions @GLIBC_2.32 and @GLIBC_2.34, where they moved from
// libpthread into libc. Every glibc still carries the first version of
// each: libc (and, before 2.34, libpthread, which the interpreter has
// loaded) for the pthread functions, libm for pow. The symbol's first
// version is the architecture's first glibc: 2.2.5 on x86-64, 2.17 on
// aarch64.
#pragma once

#include <climits>  // which names the C library: __GLIBC__

#if defined(__GLIBC__)
#if defined(__x86_64__)
#define TRIG_FIRST_GLIBC "GLIBC_2.2.5"
#elif defined(__aarch64__)
#define TRIG_FIRST_GLIBC "GLIBC_2.17"
#endif
#endif

// Binds this file's references to `symbol` to its first version.
#ifdef TRIG_FIRST_GLIBC
#define TRIG_FIRST_VERSION_OF(symbol) __asm__(".symver " #symbol "," #symbol "@" TRIG_FIRST_GLIBC)
#else
#define TRIG_FIRST_VERSION_OF(symbol) static_assert(true)
#endif
