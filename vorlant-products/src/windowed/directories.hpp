#pragma once
// The directories of a windowed batch.

#include <filesystem>

#include "vorlant_products/common/error.hpp"

namespace vorlant_products::windowed::detail {

// Makes the directory with every missing parent; the levels it makes are
// never writable by group or others (the images and caches below them are
// read by other tools, never written).
[[nodiscard]] vorlant_base::Result<void, common::ProductsError> make_private_directories(
    const std::filesystem::path& dir);

}  // namespace vorlant_products::windowed::detail
