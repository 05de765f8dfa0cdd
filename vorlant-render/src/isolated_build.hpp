#pragma once
// Entries of the shared caches are built by one thread while the others that
// ask for the same entry wait on its lock, and the build itself runs parallel
// loops. A thread waiting for its own loop's tasks is handed any task of the
// pool meanwhile: a map task asking for the entry it is building would lock
// the lock it holds, and never return. Isolated, the builder takes only the
// tasks of its own loops while it waits.

#include <utility>

#include <tbb/task_arena.h>

namespace vorlant_render::detail {

// Runs `build` (holding a cache's lock) so that the calling thread takes no
// other work while it waits for the parallel loops inside.
template <class Build>
decltype(auto) build_isolated(Build&& build) {
    return tbb::this_task_arena::isolate(std::forward<Build>(build));
}

}  // namespace vorlant_render::detail
