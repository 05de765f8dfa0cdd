#pragma once
// VORLANT_WIDE_VECTORS marks a loop function to be compiled for wider vector
// units too, the copy picked at load time when the processor has them (the
// plain build targets the oldest x86-64), as numpy picks its loops. Sanitizer
// builds keep the plain loop: the choice is made by a resolver that runs
// before the sanitizer's runtime is up, and an instrumented resolver crashes
// the program before main.

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__) && \
    !defined(__SANITIZE_ADDRESS__)
#define VORLANT_WIDE_VECTORS __attribute__((target_clones("avx2", "default")))
#else
#define VORLANT_WIDE_VECTORS
#endif
