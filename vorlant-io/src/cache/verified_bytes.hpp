#pragma once
// What the fetch cache's loads remember about the entries they have verified.
// Hashing a model file of several hundred megabytes on every hit costs more
// than the rest of the hit; a process remembers the digest of each bytes file
// it has hashed, by the file's identity (device, inode, size, modification
// and change times), and hashes again only a file whose identity it has not
// seen with that digest. Any write to a file, any replacement of it and any
// change of its times gives it another identity (the change time cannot be
// set back), so a file changed on disk is always hashed again.

#include <chrono>
#include <cstdint>

namespace vorlant_io::cache::detail {

// A file is remembered only when its last change lies at least this long
// before the load began: file systems stamp times at a coarse granularity (up
// to two seconds on some), and a file changed again within the same tick
// would keep its identity.
inline constexpr std::chrono::seconds kSettledAfter{2};

// How many times this process has hashed the bytes of a cached entry on a load.
[[nodiscard]] std::uint64_t fetch_digests_taken() noexcept;
// How many times a load has read an entry's message headers to see that its
// bytes are the model file asked for (remembered like the digest, with the
// entry's path).
[[nodiscard]] std::uint64_t fetch_content_checks() noexcept;

}  // namespace vorlant_io::cache::detail
