// The layout table: every storage layout and chunk index, every filter, the
// "partial edge chunks unfiltered" flag, external raw storage, integers
// narrower than their container and chunk-index blocks with a moved chunk
// address, each written by libhdf5 (tests/fixtures/make_layout_table.py).
// Every cell reads, whole and through a selection, exactly what h5py reads,
// or is refused with its cause as libhdf5 refuses it.

#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "read_support.hpp"

namespace {

using namespace heddle_test;

const vorlant_base::json::Value& table() {
    static const vorlant_base::json::Value doc = vorlant_base::testing::read_json_file(fixture("table/table.json"));
    return doc;
}

std::span<const std::uint8_t> table_bytes(const vorlant_base::json::Value& where) {
    static const std::vector<std::uint8_t> all = read_file(fixture("table/table_values.bin"));
    return std::span<const std::uint8_t>(all).subspan(u64(where.items().at(0)), u64(where.items().at(1)));
}

// "n of m values differ (first at i)" for two little-endian value images of
// elements of `size` bytes; empty when they are equal.
std::string difference(std::span<const std::uint8_t> got, std::span<const std::uint8_t> want, std::size_t size) {
    if (got.size() != want.size()) return fmt::format("{} bytes, h5py {}", got.size(), want.size());
    std::size_t differ = 0;
    std::size_t first = 0;
    for (std::size_t i = 0; i < got.size() / size; ++i) {
        if (std::memcmp(got.data() + i * size, want.data() + i * size, size) != 0 && differ++ == 0) first = i;
    }
    if (differ == 0) return "";
    return fmt::format("{} of {} values differ (first at {})", differ, got.size() / size, first);
}

heddle::dataset::Selection selection_of(const vorlant_base::json::Value& items) {
    heddle::dataset::Selection s;
    for (const auto& item : items.items()) {
        s.push_back(heddle::dataset::Slice{u64(item.items()[0]), u64(item.items()[1]), u64(item.items()[2])});
    }
    return s;
}

// What went wrong with one cell, or nothing.
std::vector<std::string> check_cell(const vorlant_base::json::Value& cell) {
    const std::string name = at(cell, "cell").text();
    std::vector<std::string> faults;
    auto file = heddle::Hdf5File::open(fixture("table/" + at(cell, "file").text()));
    if (!file) return {fmt::format("{}: open: {}", name, file.error().message())};
    auto d = file->dataset(at(cell, "path").text());
    if (!d) return {fmt::format("{}: dataset: {}", name, d.error().message())};
    const auto* refused = cell.find("refused");
    with_numpy_type(at(cell, "numpy").text(), false, [&]<class T>() {
        const auto whole = d->read_array<T>();
        heddle::dataset::Selection all;
        for (std::size_t i = 0; i < d->dataspace.dims.size(); ++i) {
            all.push_back(heddle::dataset::Slice{0, heddle::dataset::kToEnd, 1});
        }
        const auto sliced =
            d->read_slice<T>(refused != nullptr ? all : selection_of(at(cell, "selection")));
        if (refused != nullptr) {
            for (const auto* r : {&whole, &sliced}) {
                const char* road = r == &whole ? "whole" : "slice";
                if (*r) {
                    faults.push_back(fmt::format("{} ({}): read, where libhdf5 refuses ({})", name, road, refused->text()));
                } else if (r->error().message().find(refused->text()) == std::string::npos) {
                    faults.push_back(fmt::format("{} ({}): refused with \"{}\", not with its cause ({})", name, road,
                                                 r->error().message(), refused->text()));
                }
            }
            return;
        }
        if (!whole) {
            faults.push_back(fmt::format("{} (whole): {}", name, whole.error().message()));
        } else if (auto diff = difference(bytes_of(*whole), table_bytes(at(cell, "values")), sizeof(T)); !diff.empty()) {
            faults.push_back(fmt::format("{} (whole): {}", name, diff));
        }
        if (!sliced) {
            faults.push_back(fmt::format("{} (slice): {}", name, sliced.error().message()));
        } else if (auto diff = difference(bytes_of(*sliced), table_bytes(at(cell, "selection_values")), sizeof(T));
                   !diff.empty()) {
            faults.push_back(fmt::format("{} (slice): {}", name, diff));
        }
    });
    return faults;
}

// Before the mend 58 of the first 87 cells failed (the two grown cells came
// later): partial edge chunks stored
// unfiltered went through the filters (shuffle: 251 of 851 values other
// numbers; deflate, Fletcher-32: errors), every n-bit and narrow-integer cell
// came back as its stored containers (a 12-bit -5 as 4091), external storage
// read as zeros, and chunk addresses moved in fixed- and extensible-array
// blocks read as other values (or failed for another reason) where libhdf5
// reports a checksum error.
TEST(LayoutTable, EveryCellReadsAsH5pyOrIsRefusedWithItsCause) {
    std::vector<std::string> faults;
    std::map<std::string, int> kinds;
    for (const auto& cell : at(table(), "cells").items()) {
        auto found = check_cell(cell);
        faults.insert(faults.end(), found.begin(), found.end());
        ++kinds[cell.find("refused") != nullptr ? "refused" : "read"];
    }
    std::string text;
    for (const auto& f : faults) text += "\n  " + f;
    EXPECT_TRUE(faults.empty()) << faults.size() << " faults:" << text;
    EXPECT_GE(kinds["read"], 79);
    EXPECT_GE(kinds["refused"], 8);
}

}  // namespace
