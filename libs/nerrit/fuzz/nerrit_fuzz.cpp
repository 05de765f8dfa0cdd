// libFuzzer target: any bytes opened as a NetCDF file in both metadata
// modes, the group tree built and every variable, dimension and attribute
// looked up by its path, every numeric variable read whole and through
// selections drawn from the input. Built by scripts/fuzz-nerrit with clang,
// AddressSanitizer and UndefinedBehaviorSanitizer.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "nerrit/nerrit.hpp"

namespace {

// NetCDF-4 reads stay below this many bytes: extents come from the input and
// a read up to the HDF5 reader's 4 GiB limit would only exhaust the fuzzer.
constexpr std::uint64_t kMaxFuzzRead = 16u << 20;

struct Input {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
    std::uint64_t next() {
        std::uint64_t v = 0;
        for (int i = 0; i < 2; ++i) v = (v << 8) | (size ? data[at++ % size] : 0);
        return v;
    }
};

void walk(const nerrit::NcFile& file, const nerrit::types::NcGroup& g, const std::string& prefix, Input& in,
          int depth) {
    if (depth > 16) return;
    for (const auto& d : g.dimensions) (void)file.dimension(prefix + d.name);
    for (const auto& a : g.attributes) (void)file.global_attribute(prefix + a.name);
    for (const auto& v : g.variables) {
        const auto path = prefix + v.name;
        (void)file.variable(path);
        if (const auto* n4 = file.nc4()) {
            // The dataset's own extents decide what a read allocates; the
            // dimensions may come from elsewhere (dimension scales).
            auto ds = n4->hdf5.dataset(nerrit::types::trim_slashes(path));
            if (!ds) continue;
            std::uint64_t bytes = 8;
            bool small = true;
            for (const auto n : ds->dataspace.dims) {
                if (n != 0 && bytes > kMaxFuzzRead / n) small = false;
                bytes *= n == 0 ? 1 : n;
            }
            if (!small) continue;
        } else if (v.is_record_var) {
            // Overlapping records may legitimately yield up to 4 GiB from a
            // few bytes; the fuzzer's memory budget is smaller.
            auto n = v.checked_num_elements();
            if (!n || *n > kMaxFuzzRead / 8) continue;
        }
        (void)file.read_variable_as_f64(path);
        for (int round = 0; round < 3; ++round) {
            nerrit::NcSelection sel;
            for (const auto& d : v.dimensions) {
                const auto n = d.size + 1;
                if (in.next() % 3 == 0) {
                    sel.emplace_back(heddle::dataset::Index{in.next() % n});
                } else {
                    const auto start = in.next() % n;
                    const auto end = in.next() % 4 == 0 ? nerrit::kToEnd : in.next() % (n + 1);
                    sel.emplace_back(heddle::dataset::Slice{start, end, in.next() % 4});
                }
            }
            if (in.next() % 8 == 0) sel.emplace_back(heddle::dataset::Index{0});
            if (const auto* c = file.classic()) (void)c->read_variable_slice_as_f64(path, sel);
            if (const auto* n4 = file.nc4()) (void)n4->read_variable_slice_as_f64(path, sel);
        }
    }
    for (const auto& child : g.groups) walk(file, child, prefix + child.name + "/", in, depth + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    for (const auto mode : {nerrit::NcMetadataMode::Lossy, nerrit::NcMetadataMode::Strict}) {
        nerrit::NcOpenOptions options;
        options.metadata_mode = mode;
        options.chunk_cache_bytes = 4u << 20;
        auto file = nerrit::NcFile::from_bytes_with_options({data, size}, std::move(options));
        if (!file) continue;
        Input in{data, size};
        if (const auto* n4 = file->nc4()) (void)n4->root_metadata();
        auto root = file->root();
        if (!root) continue;
        walk(*file, root->get(), "", in, 0);
        (void)file->variable("//");
        (void)file->read_variable_as_f64("/");
    }
    return 0;
}
