// Under ThreadSanitizer only: oneTBB is not instrumented, so the sanitizer
// cannot see a parallel loop's join and reports every access its body made
// as racing with the caller's next use of the same memory. Holding oneTBB to
// the calling thread keeps the loops' bodies on the thread that waits for
// them, while the threads a test starts itself (and a library's own
// threads: the domain pool, the render workers) still run at once and are
// checked. Linked into a test program through vorlant_tsan_onetbb_cap.
#if defined(__SANITIZE_THREAD__)
#include <tbb/global_control.h>

namespace {
const tbb::global_control kOneTbbThread(tbb::global_control::max_allowed_parallelism, 1);
}  // namespace
#endif
