#pragma once
// The metadata checksum of HDF5: Bob Jenkins' lookup3 `hashlittle` with
// initial value 0 (superblocks 2 and 3, version-2 object headers and their
// continuation blocks, version-2 B-trees, fractal heaps, chunk indexes).

#include <cstdint>
#include <span>

namespace heddle::checksum {

[[nodiscard]] std::uint32_t jenkins_lookup3(std::span<const std::uint8_t> bytes) noexcept;

}  // namespace heddle::checksum
