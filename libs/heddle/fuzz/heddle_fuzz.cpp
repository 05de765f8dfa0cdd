// libFuzzer target: any bytes as an HDF5 file (open, walk the groups, read
// every attribute with every reader, open the datasets and read each whole
// as the ten element types and through selections drawn from the input),
// and the same bytes as a stored chunk through each filter pipeline. Built by scripts/fuzz-heddle
// with clang, AddressSanitizer and UndefinedBehaviorSanitizer.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <vector>

#include "heddle/heddle.hpp"

namespace {

using heddle::filters::FilterDescription;

void read_attributes(const std::vector<heddle::attribute_api::Attribute>& attributes) {
    for (const auto& a : attributes) {
        (void)a.read_as_f64();
        (void)a.read_string();
        (void)a.read_strings();
        (void)a.read_1d<std::int32_t>();
        (void)a.read_1d<double>();
    }
}

// The dataset's own pipeline on some of the input bytes as its chunk.
void decode_chunk(const heddle::dataset::Dataset& d, std::span<const std::uint8_t> bytes) {
    const auto* chunked = std::get_if<heddle::messages::layout::Chunked>(&d.layout);
    if (chunked == nullptr || !d.filter_pipeline) return;
    std::uint64_t nominal = std::max<std::uint64_t>(heddle::datatype_api::dtype_element_size(d.datatype), 1);
    for (const auto c : chunked->dims) nominal = nominal * c > (1u << 20) ? (1u << 20) : nominal * c;
    (void)heddle::filters::apply_pipeline(bytes, d.filter_pipeline->filters, 0,
                                          heddle::datatype_api::dtype_element_size(d.datatype) & 0xFF,
                                          d.filter_registry.get(), nominal);
}

// Whole reads stay below this many bytes: the extents come from the input,
// and a read up to the reader's own 4 GiB limit is legitimate but would
// only exhaust the fuzzer's memory budget.
constexpr std::uint64_t kMaxFuzzRead = 16u << 20;

bool small_enough(const heddle::dataset::Dataset& d) {
    std::uint64_t bytes = std::max<std::uint64_t>(heddle::datatype_api::dtype_element_size(d.datatype), 1);
    for (const auto n : d.dataspace.dims) {
        if (n != 0 && bytes > kMaxFuzzRead / n) return false;
        bytes *= n;
    }
    return bytes <= kMaxFuzzRead;
}

// Consumes the input from its end as a stream of small numbers.
class Draw {
public:
    explicit Draw(std::span<const std::uint8_t> data) : data_(data) {}
    std::uint64_t next(std::uint64_t bound) {
        if (bound == 0) return 0;
        std::uint64_t v = 0;
        for (int i = 0; i < 2; ++i) v = (v << 8) | (pos_ < data_.size() ? data_[data_.size() - 1 - pos_++] : 0);
        return v % bound;
    }

private:
    std::span<const std::uint8_t> data_;
    std::size_t pos_ = 0;
};

// Indexes, steps, empty ranges and ends past the extent, one item per
// dimension (sometimes one too few or too many).
heddle::dataset::Selection draw_selection(Draw& draw, std::span<const std::uint64_t> dims) {
    heddle::dataset::Selection s;
    std::size_t rank = dims.size();
    if (const auto r = draw.next(16); r == 0) {
        ++rank;
    } else if (r == 1 && rank > 0) {
        --rank;
    }
    for (std::size_t i = 0; i < rank; ++i) {
        const std::uint64_t n = i < dims.size() ? dims[i] : 4;
        if (draw.next(4) == 0) {
            s.push_back(heddle::dataset::Index{draw.next(n + 2)});
            continue;
        }
        const std::uint64_t start = draw.next(n + 2);
        const std::uint64_t end = draw.next(8) == 0 ? heddle::dataset::kToEnd : draw.next(n + 3);
        s.push_back(heddle::dataset::Slice{start, end, draw.next(5)});
    }
    return s;
}

template <class T>
void read_typed(const heddle::dataset::Dataset& d, const std::vector<heddle::dataset::Selection>& selections) {
    (void)d.read_array<T>();
    for (const auto& s : selections) (void)d.read_slice<T>(s);
}

void read_dataset(const heddle::dataset::Dataset& d, Draw& draw) {
    if (!small_enough(d)) return;
    std::vector<heddle::dataset::Selection> selections;
    for (int i = 0; i < 3; ++i) selections.push_back(draw_selection(draw, d.dataspace.dims));
    read_typed<std::int8_t>(d, selections);
    read_typed<std::uint8_t>(d, selections);
    read_typed<std::int16_t>(d, selections);
    read_typed<std::uint16_t>(d, selections);
    read_typed<std::int32_t>(d, selections);
    read_typed<std::uint32_t>(d, selections);
    read_typed<std::int64_t>(d, selections);
    read_typed<std::uint64_t>(d, selections);
    read_typed<float>(d, selections);
    read_typed<double>(d, selections);
}

void walk_file(std::span<const std::uint8_t> data) {
    auto file = heddle::Hdf5File::from_vec_with_options({data.begin(), data.end()}, {});
    if (!file) return;
    auto root = file->root_group();
    if (!root) return;
    std::vector<heddle::group::Group> todo{*root};
    std::set<std::uint64_t> seen;
    Draw draw(data);
    int budget = 64;
    while (!todo.empty() && budget-- > 0) {
        auto g = std::move(todo.back());
        todo.pop_back();
        if (!seen.insert(g.address).second) continue;
        if (auto attributes = g.attributes()) read_attributes(*attributes);
        auto objects = g.resolve_member_objects();
        if (!objects) continue;
        for (auto& child : objects->first) todo.push_back(std::move(child));
        for (const auto& d : objects->second) {
            read_attributes(d.attributes());
            decode_chunk(d, data.last(std::min<std::size_t>(data.size(), 4096)));
            const auto opened = file->dataset(g.name == "/" ? d.name : g.name + "/" + d.name);
            if (opened) read_dataset(*opened, draw);
        }
    }
}

// Client data for n-bit and scale-offset from the first input bytes.
std::vector<std::uint32_t> words(std::span<const std::uint8_t> data, std::size_t n) {
    std::vector<std::uint32_t> out;
    for (std::size_t i = 0; i + 4 <= data.size() && out.size() < n; i += 4) {
        out.push_back(static_cast<std::uint32_t>(data[i]) | (static_cast<std::uint32_t>(data[i + 1]) << 8) |
                      (static_cast<std::uint32_t>(data[i + 2]) << 16) | (static_cast<std::uint32_t>(data[i + 3]) << 24));
    }
    return out;
}

void decode_as_chunk(std::span<const std::uint8_t> data) {
    static const heddle::filters::FilterRegistry registry;
    const std::size_t nominal = 1 << 16;
    const std::vector<std::vector<FilterDescription>> pipelines = {
        {{1, std::nullopt, {}}},
        {{2, std::nullopt, {}}, {1, std::nullopt, {}}},
        {{32004, std::nullopt, {}}},
        {{2, std::nullopt, {}}, {32004, std::nullopt, {}}, {3, std::nullopt, {}}},
    };
    for (const auto& p : pipelines) (void)heddle::filters::apply_pipeline(data, p, 0, 4, &registry, nominal);
    auto nbit = words(data, 3 + (data.empty() ? 0 : data[0] % 24));
    if (!nbit.empty()) nbit[0] = static_cast<std::uint32_t>(nbit.size());
    (void)heddle::filters::apply_pipeline(data, std::vector<FilterDescription>{{5, std::nullopt, nbit}}, 0, 4, &registry, nominal);
    auto so = words(data, 20);
    so.resize(20, 0);
    (void)heddle::filters::apply_pipeline(data, std::vector<FilterDescription>{{6, std::nullopt, so}}, 0, 4, &registry, nominal);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    walk_file(bytes);
    decode_as_chunk(bytes);
    return 0;
}
