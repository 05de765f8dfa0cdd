#pragma once
// The file routines of every cache: those of vorlant_base/files.hpp, which
// the renderer (below this library) writes its images with too, so that
// caches, images and published documents are all left behind one way.

#include "vorlant_base/files.hpp"

namespace vorlant_io::cache {

using vorlant_base::files::create_directories_private;
using vorlant_base::files::file_name_or;
using vorlant_base::files::FileError;
using vorlant_base::files::replace_file_atomically;

}  // namespace vorlant_io::cache
