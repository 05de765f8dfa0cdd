/*
 * Test inputs are composed here as byte images held in one growing vector. The format given at
 * construction writes the magic and then decides the width of each count and offset, so it must
 * not change afterwards. The header function calls the writer in file order: record count,
 * dimensions, global attributes, variables. Tests can also call the writer's steps themselves to
 * lay down a faulty header.
 */
#pragma once
// A writer of classic headers and data for tests: big-endian fields whose
// widths follow the format, as netCDF-C lays them out.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "nerrit/types.hpp"

namespace nerrit_test {

struct ClassicWriter {
    nerrit::NcFormat format = nerrit::NcFormat::Classic;
    std::vector<std::uint8_t> b;

    explicit ClassicWriter(nerrit::NcFormat f) : format(f) {
        const std::uint8_t v = f == nerrit::NcFormat::Classic ? 1 : f == nerrit::NcFormat::Offset64 ? 2 : 5;
        b = {'C', 'D', 'F', v};
    }
    void u32(std::uint32_t v) {
        for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
    }
    void u64(std::uint64_t v) {
        for (int s = 56; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
    }
    // Eight bytes in CDF-5, otherwise four, in which case the upper half of the value is dropped.
    void count(std::uint64_t v) {
        if (format == nerrit::NcFormat::Cdf5) u64(v);
        else u32(static_cast<std::uint32_t>(v));
    }
    // Offsets widen one format earlier than counts: Offset64 has 4-byte counts but 8-byte begins.
    void begin(std::uint64_t v) {
        if (format == nerrit::NcFormat::Classic) u32(static_cast<std::uint32_t>(v));
        else u64(v);
    }
    // Aligns the whole buffer, not the last item; the two agree as long as that item began on a
    // multiple of 4.
    void pad() {
        while (b.size() % 4) b.push_back(0);
    }
    void name(const std::string& n) {
        count(n.size());
        b.insert(b.end(), n.begin(), n.end());
        pad();
    }
    void raw(const std::vector<std::uint8_t>& bytes) { b.insert(b.end(), bytes.begin(), bytes.end()); }
    // An empty list is a zero tag and a zero count: 8 bytes, or 12 in CDF-5.
    void absent() {
        u32(0);
        count(0);
    }
    // Big-endian element bytes of any arithmetic value.
    template <class T>
    void value(T v) {
        std::uint8_t tmp[sizeof(T)];
        std::memcpy(tmp, &v, sizeof(T));
        // Copying from the last byte down gives big-endian order on a little-endian host.
        for (std::size_t i = sizeof(T); i > 0; --i) b.push_back(tmp[i - 1]);
    }
};

struct VarSpec {
    std::string name;
    std::vector<std::uint32_t> dim_ids;
    std::uint32_t type_code;
    std::uint64_t vsize;
    std::uint64_t begin;
};

// A header with the given dimensions (size 0 = unlimited), no attributes,
// and the variables; the caller appends the data.
inline ClassicWriter header(nerrit::NcFormat f, std::uint64_t numrecs,
                            const std::vector<std::pair<std::string, std::uint64_t>>& dims,
                            const std::vector<VarSpec>& vars) {
    ClassicWriter w(f);
    w.count(numrecs);
    if (dims.empty()) {
        w.absent();
    } else {
        w.u32(10);
        w.count(dims.size());
        for (const auto& [n, s] : dims) {
            w.name(n);
            w.count(s);
        }
    }
    w.absent();  // global attributes
    if (vars.empty()) {
        w.absent();
    } else {
        w.u32(11);
        w.count(vars.size());
        for (const auto& v : vars) {
            w.name(v.name);
            w.count(v.dim_ids.size());
            for (const auto id : v.dim_ids) w.count(id);
            // Each variable carries its own attribute list, left empty, between the dimension ids
            // and the type code.
            w.absent();
            w.u32(v.type_code);
            w.count(v.vsize);
            w.begin(v.begin);
        }
    }
    return w;
}

}  // namespace nerrit_test
