#include "vorlant_python/process_fit.hpp"

#include "vorlant_base/allocator.hpp"
#include "vorlant_base/env.hpp"
#include "vorlant_base/threads.hpp"

namespace vorlant_python {

void fit_process_for_call(Caller caller) noexcept {
    const vorlant_base::Environment& env = vorlant_base::Environment::process();
    const vorlant_base::AllocatorPolicy policy = vorlant_base::allocator_policy(
        env, caller == Caller::Command ? vorlant_base::kCommandAllocatorPolicy : vorlant_base::AllocatorPolicy{});
    // The threads first, counting the arena heaps they may reserve unless
    // the arenas are (or are about to be) capped; the arenas then fitted to
    // what their stacks leave.
    const vorlant_base::ThreadShare threads =
        vorlant_base::fit_threads_to_room(policy.arenas || vorlant_base::arenas_capped(env));
    vorlant_base::apply_allocator_policy(policy, env, vorlant_base::stack_bytes_of(threads));
}

}  // namespace vorlant_python
