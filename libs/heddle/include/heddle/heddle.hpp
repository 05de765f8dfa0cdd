#pragma once
// The HDF5 reader: open a file (Hdf5File), walk its groups, read attributes,
// open datasets. Everything a caller needs in one include.

#include "heddle/attribute_api.hpp"
#include "heddle/dataset.hpp"
#include "heddle/datatype_api.hpp"
#include "heddle/error.hpp"
#include "heddle/file.hpp"
#include "heddle/global_heap.hpp"
#include "heddle/group.hpp"
