/*
 * Turns the PNG frames of one GOES product into a looping animated GIF. write_sequence_gif picks
 * the frames, sorts them by time and takes each through read_png_frame, quantize_frame and
 * GifEncoder::add_frame, writing the encoded bytes out before the next frame is read. Each frame
 * gets its own palette of at most 256 colours, exact when its colours fit and otherwise made by
 * median cut and k-means. The encoder depends on call order: the constructor writes the header,
 * then come the frames, then finish(). Calls to take() may fall between these, since each hands
 * over the bytes gathered so far.
 */
#include "vorlant_products/satellite/sequence_gif.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "vorlant_products/satellite/object_store.hpp"
#include "vorlant_render/png_decode.hpp"

namespace vorlant_products::satellite {

namespace fs = std::filesystem;
using common::ProductsError;
using vorlant_base::fail;
using vorlant_base::Result;
using vorlant_base::files::FileError;

// --- PNG frames --------------------------------------------------------------

namespace {

// The largest decoded frame we accept (a 16-bit GIF screen of RGBA is 16 GiB;
// batch frames are a few megapixels).
constexpr std::uint64_t kDecodedLimit = 512ull << 20;

}  // namespace

Result<vorlant_render::RgbaImage, ProductsError> read_png_frame(const fs::path& path) {
    std::vector<std::uint8_t> bytes;
    {
        const auto read_failed = [&](int error) {
            return fail(ProductsError(FileError{FileError::Action::Read, path, std::error_code(error, std::generic_category())}));
        };
        std::FILE* file = std::fopen(path.c_str(), "rb");
        if (file == nullptr) return read_failed(errno);
        // Closes the file on each way out of the block, also after a read error or when growing
        // `bytes` throws.
        struct Close {
            std::FILE* f;
            ~Close() { std::fclose(f); }
        } close{file};
        std::uint8_t chunk[1 << 16];
        for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;) bytes.insert(bytes.end(), chunk, chunk + n);
        // fread returns 0 at the end of the file and on an error alike, so the two have to be told
        // apart here; otherwise a cut-off file would go on to the decoder.
        if (std::ferror(file)) return read_failed(EIO);
    }
    using K = vorlant_render::PngDecodeError::Kind;
    auto image = vorlant_render::decode_png_rgba(bytes, [&](const vorlant_render::PngHeaderInfo& h) -> std::optional<std::string> {
        // The GIF code casts widths and heights to 16 bits, and this check keeps those casts from
        // losing bits.
        if (h.width >= 65536 || h.height >= 65536)
            return fmt::format("GIF frames are at most 65535 pixels wide and tall; {} is {}x{}", path.string(), h.width,
                               h.height);
        // The product is taken in 64 bits, as 65535 x 65535 x 4 does not fit in 32. A frame of
        // 16384 x 8192 needs exactly 512 MiB and is accepted; one more row is refused.
        if (std::uint64_t{h.width} * h.height * 4 > kDecodedLimit)
            return fmt::format("{} is too large to decode ({}x{})", path.string(), h.width, h.height);
        return std::nullopt;
    });
    if (image) return std::move(*image);
    switch (image.error().kind) {
        case K::Signature: return fail(boxed_error(fmt::format("{} is not a PNG file", path.string())));
        case K::Decoder: return fail(boxed_error("cannot create a PNG decoder"));
        case K::Refused: return fail(boxed_error(image.error().text));
        case K::Format: break;
    }
    return fail(boxed_error(fmt::format("cannot decode {}: {}", path.string(), image.error().text)));
}

// --- Quantiser ---------------------------------------------------------------

namespace {

// A colour, or a group of pixels of nearby colours, with its pixel count and
// channel sums (and sums of squares for the split choice).
struct Item {
    std::uint64_t count = 0;
    std::array<double, 3> sum{};
    std::array<double, 3> sumsq{};
    // Rounded channel values, used to sort items and to look up the nearest palette entry, while
    // sum and sumsq are already weighted by count.
    std::array<int, 3> mean{};
};

// A run [begin, end) of the `order` vector with the totals of its items. Keeping the totals lets
// the cut compare boxes without going back to the items.
struct Box {
    std::size_t begin = 0, end = 0;
    std::uint64_t count = 0;
    std::array<double, 3> sum{}, sumsq{};
    // Squared distance of the pixels from their mean, from the totals alone; count must be above
    // 0. Two pixels with red 10 and 20 have sum 30 and sumsq 500, so red adds 500 - 900 / 2 = 50,
    // which is 5 squared twice.
    [[nodiscard]] double sse() const {
        double e = 0;
        for (int c = 0; c < 3; ++c) e += sumsq[c] - sum[c] * sum[c] / static_cast<double>(count);
        return e;
    }
};

Box box_of(const std::vector<Item>& items, const std::vector<std::uint32_t>& order, std::size_t b, std::size_t e) {
    Box box{b, e, 0, {}, {}};
    for (std::size_t i = b; i < e; ++i) {
        const Item& it = items[order[i]];
        box.count += it.count;
        for (int c = 0; c < 3; ++c) {
            box.sum[c] += it.sum[c];
            box.sumsq[c] += it.sumsq[c];
        }
    }
    return box;
}

// Nearest palette entry by squared distance: entries sorted by green, the
// search walks outwards from the query's green until the green gap alone
// exceeds the best distance.
class NearestSearch {
public:
    explicit NearestSearch(const std::vector<std::array<int, 3>>& palette) {
        // Sorting moves the entries, so each carries its palette position, which is what find()
        // has to return.
        for (std::uint32_t i = 0; i < palette.size(); ++i) sorted_.push_back({palette[i], i});
        std::sort(sorted_.begin(), sorted_.end(), [](const Entry& a, const Entry& b) { return a.c[1] < b.c[1]; });
    }
    [[nodiscard]] std::uint32_t find(const std::array<int, 3>& q) const {
        // hi starts at the first entry whose green is not below the query's and walks up; lo
        // starts at the same place and walks down, so between them they can reach each entry once.
        std::size_t hi = std::lower_bound(sorted_.begin(), sorted_.end(), q[1],
                                          [](const Entry& e, int g) { return e.c[1] < g; }) -
                         sorted_.begin();
        std::size_t lo = hi;
        int best = INT32_MAX;
        std::uint32_t best_index = 0;
        const auto visit = [&](const Entry& e) {
            const int dr = e.c[0] - q[0], dg = e.c[1] - q[1], db = e.c[2] - q[2];
            const int d = dr * dr + dg * dg + db * db;
            // On a tie the entry visited first is kept.
            if (d < best) {
                best = d;
                best_index = e.index;
            }
        };
        while (lo > 0 || hi < sorted_.size()) {
            bool moved = false;
            if (hi < sorted_.size()) {
                const int dg = sorted_[hi].c[1] - q[1];
                // The green gap is only one part of the distance and does not shrink further out,
                // so once it reaches best the rest of this side can be dropped. With best at 25,
                // an entry 5 greens away ends the side.
                if (dg * dg < best) {
                    visit(sorted_[hi++]);
                    moved = true;
                } else {
                    hi = sorted_.size();
                }
            }
            if (lo > 0) {
                const int dg = q[1] - sorted_[lo - 1].c[1];
                if (dg * dg < best) {
                    visit(sorted_[--lo]);
                    moved = true;
                } else {
                    lo = 0;
                }
            }
            if (!moved) break;
        }
        return best_index;
    }

private:
    struct Entry {
        std::array<int, 3> c;
        std::uint32_t index;
    };
    std::vector<Entry> sorted_;
};

// Distinct colours of an image with each pixel's colour number.
struct ColourTable {
    std::vector<Item> items;
    std::vector<std::uint32_t> colour;  // the 24-bit colour of each item
    // Index into items for each pixel. It has to be rewritten whenever items is replaced, as
    // gather_into_cells does.
    std::vector<std::uint32_t> of_pixel;
};

// Numbers the colours in order of first appearance through an open-addressing hash table. Alpha is
// not part of the key, so pixels that differ in alpha alone share one item.
ColourTable distinct_colours(const vorlant_render::RgbaImage& image) {
    ColourTable t;
    const std::size_t n = std::size_t{image.width()} * image.height();
    const std::uint8_t* px = image.bytes().data();
    t.of_pixel.resize(n);
    // Must stay a power of two, because cap - 1 serves as the bit mask for slots.
    std::size_t cap = 1 << 12;
    // A key has 24 bits, so UINT32_MAX cannot be a colour and marks a free slot.
    std::vector<std::uint32_t> keys(cap, UINT32_MAX), slots(cap);
    const auto hash = [](std::uint32_t k) { return (k * 2654435761u) ^ (k >> 13); };
    const auto grow = [&] {
        cap *= 2;
        std::vector<std::uint32_t> k2(cap, UINT32_MAX), s2(cap);
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (keys[i] == UINT32_MAX) continue;
            std::size_t h = hash(keys[i]) & (cap - 1);
            while (k2[h] != UINT32_MAX) h = (h + 1) & (cap - 1);
            k2[h] = keys[i];
            s2[h] = slots[i];
        }
        keys.swap(k2);
        slots.swap(s2);
    };
    std::uint32_t last_key = UINT32_MAX, last_slot = 0;
    for (std::size_t i = 0; i < n; ++i, px += 4) {
        const std::uint32_t key = (std::uint32_t{px[0]} << 16) | (std::uint32_t{px[1]} << 8) | px[2];
        if (key == last_key) {  // runs of one colour are common in maps
            t.of_pixel[i] = last_slot;
            ++t.items[last_slot].count;
            continue;
        }
        std::size_t h = hash(key) & (cap - 1);
        while (keys[h] != UINT32_MAX && keys[h] != key) h = (h + 1) & (cap - 1);
        if (keys[h] == UINT32_MAX) {
            keys[h] = key;
            slots[h] = static_cast<std::uint32_t>(t.items.size());
            t.items.push_back(Item{});
            t.colour.push_back(key);
            // Staying at most half full leaves free slots, which the probing loops need in order
            // to end. With 4096 slots the 2049th colour triggers the first growth. Afterwards h
            // refers to the old table and has to be found again.
            if (t.items.size() * 2 > cap) {
                grow();
                h = hash(key) & (cap - 1);
                while (keys[h] != key) h = (h + 1) & (cap - 1);
            }
        }
        last_key = key;
        last_slot = slots[h];
        t.of_pixel[i] = last_slot;
        ++t.items[last_slot].count;
    }
    // The sums wait until the counts are final, one multiplication per colour instead of additions
    // per pixel: 3 pixels of red 10 give sum 30 and sumsq 300.
    for (std::size_t i = 0; i < t.items.size(); ++i) {
        Item& it = t.items[i];
        const std::array<int, 3> c{static_cast<int>(t.colour[i] >> 16), static_cast<int>((t.colour[i] >> 8) & 0xFF),
                                   static_cast<int>(t.colour[i] & 0xFF)};
        const auto w = static_cast<double>(it.count);
        for (int k = 0; k < 3; ++k) {
            it.sum[k] = w * c[k];
            it.sumsq[k] = w * c[k] * c[k];
        }
        it.mean = c;
    }
    return t;
}

// Images of very many colours are first gathered into 6-bit-per-channel
// cells (their exact sums kept), which bounds the work of the cut and the
// refinement; pixels then take the colour chosen for their cell.
constexpr std::size_t kMaxExactColours = 1 << 17;

void gather_into_cells(ColourTable& t) {
    std::vector<std::int32_t> cell_item(1 << 18, -1);
    std::vector<Item> cells;
    std::vector<std::uint32_t> item_cell(t.items.size());
    for (std::size_t i = 0; i < t.items.size(); ++i) {
        const std::uint32_t c = t.colour[i];
        // The top six bits of each channel make an 18-bit index. Red 200, green 100 and blue 50
        // become 50, 25 and 12, so the cell is 50 * 4096 + 25 * 64 + 12 = 206412.
        const std::uint32_t cell = ((c >> 18) & 0x3F) << 12 | ((c >> 10) & 0x3F) << 6 | ((c >> 2) & 0x3F);
        if (cell_item[cell] < 0) {
            cell_item[cell] = static_cast<std::int32_t>(cells.size());
            cells.push_back(Item{});
        }
        Item& dst = cells[static_cast<std::size_t>(cell_item[cell])];
        dst.count += t.items[i].count;
        for (int k = 0; k < 3; ++k) {
            dst.sum[k] += t.items[i].sum[k];
            dst.sumsq[k] += t.items[i].sumsq[k];
        }
        item_cell[i] = static_cast<std::uint32_t>(cell_item[cell]);
    }
    // Pixels now point at cells instead of colours. t.colour is not rebuilt, so after this
    // function it no longer lines up with items.
    for (auto& p : t.of_pixel) p = item_cell[p];
    // A cell is represented by the mean of its pixels, not by its centre. Each cell was made for
    // some colour, so its count is at least 1; adding 0.5 rounds to nearest.
    for (Item& it : cells)
        for (int k = 0; k < 3; ++k) it.mean[k] = static_cast<int>(it.sum[k] / static_cast<double>(it.count) + 0.5);
    t.items = std::move(cells);
}

}  // namespace

IndexedFrame quantize_frame(const vorlant_render::RgbaImage& image) {
    IndexedFrame out;
    out.width = image.width();
    out.height = image.height();
    ColourTable t = distinct_colours(image);
    std::vector<std::uint8_t> item_index(t.items.size());
    // With 256 colours or fewer the palette holds them unchanged, in order of first appearance,
    // and the item number is the index.
    if (t.items.size() <= 256) {
        for (std::size_t i = 0; i < t.items.size(); ++i) {
            out.palette.push_back({static_cast<std::uint8_t>(t.items[i].mean[0]),
                                   static_cast<std::uint8_t>(t.items[i].mean[1]),
                                   static_cast<std::uint8_t>(t.items[i].mean[2])});
            item_index[i] = static_cast<std::uint8_t>(i);
        }
    } else {
        // A cell covers at most 64 colours, so more than 131072 colours leave at least 2049 cells,
        // still enough items to cut into 256 boxes.
        if (t.items.size() > kMaxExactColours) gather_into_cells(t);
        const auto& items = t.items;
        // Median cut: split the box of largest squared error at the weighted
        // median of its widest channel.
        std::vector<std::uint32_t> order(items.size());
        // The cut permutes this index list and leaves the items in place. Each box owns one run of
        // it, so sorting a box does not disturb the others.
        for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
        std::vector<Box> boxes{box_of(items, order, 0, order.size())};
        while (boxes.size() < 256) {
            std::size_t pick = boxes.size();
            double worst = 0;
            for (std::size_t b = 0; b < boxes.size(); ++b) {
                // A box of one item cannot be split, even when the item is a cell with some error
                // of its own.
                if (boxes[b].end - boxes[b].begin < 2) continue;
                const double e = boxes[b].sse();
                // Since worst starts at 0, a box without error is not picked. If no box qualifies,
                // the cut ends with fewer than 256 entries.
                if (e > worst) {
                    worst = e;
                    pick = b;
                }
            }
            if (pick == boxes.size()) break;
            // A copy, because the slot in boxes is overwritten and push_back may move the vector
            // while these bounds are still needed.
            const Box box = boxes[pick];
            int channel = 0;
            double widest = -1;
            for (int c = 0; c < 3; ++c) {
                const double v = box.sumsq[c] - box.sum[c] * box.sum[c] / static_cast<double>(box.count);
                if (v > widest) {
                    widest = v;
                    channel = c;
                }
            }
            std::sort(order.begin() + static_cast<std::ptrdiff_t>(box.begin),
                      order.begin() + static_cast<std::ptrdiff_t>(box.end), [&](std::uint32_t a, std::uint32_t b) {
                          return items[a].mean[channel] < items[b].mean[channel];
                      });
            std::uint64_t acc = 0;
            std::size_t split = box.begin + 1;
            // Stopping one short of the end keeps at least one item in each half. With counts 2, 3
            // and 5, acc reaches 5 at the second item, 5 * 2 >= 10 holds, and the split falls
            // after it.
            for (std::size_t i = box.begin; i + 1 < box.end; ++i) {
                acc += items[order[i]].count;
                split = i + 1;
                if (acc * 2 >= box.count) break;
            }
            boxes[pick] = box_of(items, order, box.begin, split);
            boxes.push_back(box_of(items, order, split, box.end));
        }
        std::vector<std::array<int, 3>> palette;
        for (const Box& b : boxes) {
            std::array<int, 3> c{};
            for (int k = 0; k < 3; ++k) c[k] = static_cast<int>(b.sum[k] / static_cast<double>(b.count) + 0.5);
            palette.push_back(c);
        }
        // A few rounds of k-means move each entry to the mean of the colours
        // that are nearest to it, which lowers the error of the cut.
        std::vector<std::uint32_t> assign(items.size());
        for (int round = 0; round < 4; ++round) {
            // The search copies the palette, so it has to be built again in each round after the
            // entries have moved.
            const NearestSearch search(palette);
            std::vector<std::array<double, 3>> sums(palette.size(), {0, 0, 0});
            std::vector<std::uint64_t> counts(palette.size(), 0);
            for (std::size_t i = 0; i < items.size(); ++i) {
                assign[i] = search.find(items[i].mean);
                counts[assign[i]] += items[i].count;
                for (int k = 0; k < 3; ++k) sums[assign[i]][k] += items[i].sum[k];
            }
            for (std::size_t p = 0; p < palette.size(); ++p) {
                // An entry that is nearest to no colour stays where it is; its mean would be a
                // division by zero.
                if (counts[p] == 0) continue;
                for (int k = 0; k < 3; ++k)
                    palette[p][k] = std::clamp(static_cast<int>(sums[p][k] / static_cast<double>(counts[p]) + 0.5), 0, 255);
            }
        }
        // The last round moved the entries after assigning colours to them, so `assign` is out of
        // date and the final indices need a new search.
        const NearestSearch search(palette);
        for (std::size_t i = 0; i < items.size(); ++i) item_index[i] = static_cast<std::uint8_t>(search.find(items[i].mean));
        for (const auto& c : palette)
            out.palette.push_back(
                {static_cast<std::uint8_t>(c[0]), static_cast<std::uint8_t>(c[1]), static_cast<std::uint8_t>(c[2])});
    }
    out.indices.resize(t.of_pixel.size());
    // Pixel to item, then item to palette index: the nearest search runs once per item and not
    // once per pixel.
    for (std::size_t i = 0; i < t.of_pixel.size(); ++i) out.indices[i] = item_index[t.of_pixel[i]];
    return out;
}

// --- GIF encoding ------------------------------------------------------------

namespace {

// GIF stores 16-bit numbers low byte first, so 300 is written as 44 and 1.
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

// Variable-width LZW codes, least significant bit first, in sub-blocks of at
// most 255 bytes; the code-width rules are those of the common encoders
// (the width grows when the next free code no longer fits).
class LzwWriter {
public:
    explicit LzwWriter(std::vector<std::uint8_t>& out) : out_(out) {}

    void encode(std::span<const std::uint8_t> pixels) {
        constexpr int kMinCodeSize = 8;
        constexpr std::uint32_t kClear = 1u << kMinCodeSize, kEnd = kClear + 1, kMaxCode = 4095;
        out_.push_back(kMinCodeSize);
        reset_table();
        bits_ = kMinCodeSize + 1;
        max_code1_ = 1u << bits_;
        // Codes 0 to 255 stand for single palette indices, 256 clears the table and 257 ends the
        // data, so 258 is the first free code.
        running_ = kEnd + 1;
        emit(kClear);
        if (pixels.empty()) {
            emit(kEnd);
            flush();
            return;
        }
        std::uint32_t prefix = pixels[0];
        for (std::size_t i = 1; i < pixels.size(); ++i) {
            const std::uint32_t c = pixels[i];
            // The prefix stays below 4096, so a key has at most 20 bits and cannot equal the
            // free-slot mark.
            const std::uint32_t key = (prefix << 8) | c;
            const std::int32_t found = lookup(key);
            // As long as the string with the new pixel is known, it only grows and nothing is
            // written. For pixels 7, 7, 7 the second one writes code 7 and stores the pair as 258,
            // the third finds 258, and the end writes 258.
            if (found >= 0) {
                prefix = static_cast<std::uint32_t>(found);
                continue;
            }
            emit(prefix);
            prefix = c;
            // The table is full once code 4094 has been given out. The clear code goes out before
            // bits_ is reset, because the decoder is still reading at the old width.
            if (running_ >= kMaxCode) {
                emit(kClear);
                running_ = kEnd + 1;
                bits_ = kMinCodeSize + 1;
                max_code1_ = 1u << bits_;
                reset_table();
            } else {
                insert(key, running_++);
            }
        }
        emit(prefix);
        emit(kEnd);
        flush();
    }

private:
    // At most 3837 strings, codes 258 to 4094, are stored between two clears. The table is thus
    // never half full, and the probes in lookup() and insert() reach a free slot.
    static constexpr std::size_t kTable = 8192;

    void reset_table() {
        keys_.assign(kTable, UINT32_MAX);
        codes_.assign(kTable, 0);
    }
    static std::size_t slot(std::uint32_t key) { return ((key >> 12) ^ key) & (kTable - 1); }
    std::int32_t lookup(std::uint32_t key) const {
        for (std::size_t h = slot(key);; h = (h + 1) & (kTable - 1)) {
            if (keys_[h] == UINT32_MAX) return -1;
            if (keys_[h] == key) return static_cast<std::int32_t>(codes_[h]);
        }
    }
    // Expects a key that is not in the table; encode() calls it only after a failed lookup.
    void insert(std::uint32_t key, std::uint32_t code) {
        std::size_t h = slot(key);
        while (keys_[h] != UINT32_MAX) h = (h + 1) & (kTable - 1);
        keys_[h] = key;
        codes_[h] = static_cast<std::uint16_t>(code);
    }
    void emit(std::uint32_t code) {
        // New bits go above those still waiting. With 3 bits waiting, a 9-bit code makes 12: one
        // byte leaves and 4 bits stay.
        acc_ |= static_cast<std::uint64_t>(code) << nbits_;
        nbits_ += bits_;
        while (nbits_ >= 8) {
            byte(static_cast<std::uint8_t>(acc_ & 0xFF));
            acc_ >>= 8;
            nbits_ -= 8;
        }
        // The decoder adds each string one code later than this side, so the width changes after a
        // code is written and before the next insert. When running_ is 512 the present code still
        // has 9 bits and the next has 10; 12 bits is the limit.
        if (running_ >= max_code1_ && code <= 4095 && bits_ < 12) max_code1_ = 1u << ++bits_;
    }
    void byte(std::uint8_t b) {
        // A sub-block starts with its length, so its bytes are held here until the length is
        // known.
        block_[block_len_++] = b;
        if (block_len_ == 255) end_block();
    }
    void end_block() {
        // A length of 0 is the block terminator, so writing an empty sub-block would end the image
        // data too early.
        if (block_len_ == 0) return;
        out_.push_back(static_cast<std::uint8_t>(block_len_));
        out_.insert(out_.end(), block_, block_ + block_len_);
        block_len_ = 0;
    }
    void flush() {
        // The last bits are padded with zeros at the top to fill a byte.
        if (nbits_ > 0) byte(static_cast<std::uint8_t>(acc_ & 0xFF));
        acc_ = 0;
        nbits_ = 0;
        end_block();
        out_.push_back(0);  // block terminator
    }

    std::vector<std::uint8_t>& out_;
    std::vector<std::uint32_t> keys_;
    std::vector<std::uint16_t> codes_;
    std::uint64_t acc_ = 0;
    int nbits_ = 0;
    int bits_ = 9;
    std::uint32_t max_code1_ = 512;
    std::uint32_t running_ = 258;
    std::uint8_t block_[255] = {};
    std::size_t block_len_ = 0;
};

}  // namespace

GifEncoder::GifEncoder(std::uint16_t width, std::uint16_t height) {
    out_.reserve(1 << 16);
    out_ = {'G', 'I', 'F', '8', '9', 'a'};
    put16(out_, width);
    put16(out_, height);
    out_.push_back(0x70);  // no global colour table, 8 bits of colour resolution
    out_.push_back(0);     // background colour index
    out_.push_back(0);     // no aspect ratio
    // Looping application extension: repeat forever.
    const std::uint8_t loop[] = {0x21, 0xFF, 0x0B, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0', 0x03, 0x01, 0x00,
                                 0x00, 0x00};
    out_.insert(out_.end(), std::begin(loop), std::end(loop));
}

void GifEncoder::add_frame(const IndexedFrame& frame, std::uint16_t delay_cs) {
    // Graphic control: disposal 2 (restore to background), no transparency.
    out_.insert(out_.end(), {0x21, 0xF9, 0x04, 2 << 2});
    put16(out_, delay_cs);
    out_.insert(out_.end(), {0x00, 0x00});
    // Image descriptor at (0, 0) with a local colour table of 2^(n+1) entries.
    out_.push_back(0x2C);
    put16(out_, 0);
    put16(out_, 0);
    put16(out_, static_cast<std::uint16_t>(frame.width));
    put16(out_, static_cast<std::uint16_t>(frame.height));
    // Finds the smallest power of two that holds the palette. 5 colours give n = 2, a table of 8
    // entries with 3 black ones as padding; 256 colours give n = 7, the most the three size bits
    // can state.
    int n = 0;
    while ((2u << n) < frame.palette.size()) ++n;
    out_.push_back(static_cast<std::uint8_t>(0x80 | n));
    for (std::size_t i = 0; i < (2u << n); ++i) {
        const auto c = i < frame.palette.size() ? frame.palette[i] : std::array<std::uint8_t, 3>{0, 0, 0};
        out_.insert(out_.end(), c.begin(), c.end());
    }
    LzwWriter(out_).encode(frame.indices);
}

// The swap leaves out_ empty, so the encoder can go on adding frames. The pieces form a valid GIF
// only when joined in the order they were taken.
std::vector<std::uint8_t> GifEncoder::take() {
    std::vector<std::uint8_t> bytes;
    bytes.swap(out_);
    return bytes;
}

// Appends the trailer byte, which ends the GIF, so no frame may follow. It still has to be fetched
// with take().
void GifEncoder::finish() { out_.push_back(0x3B); }

// Converts to hundredths of a second, rounding down, with a floor of 2: 45 ms gives 4 and 0 ms
// gives 2. From 655360 ms on the quotient would no longer fit in 16 bits, so it stays at 65535.
std::uint16_t gif_delay_cs(std::uint32_t delay_ms) {
    if (delay_ms >= 655360) return 65535;
    return static_cast<std::uint16_t>(std::max<std::uint32_t>(delay_ms, 20) / 10);
}

Result<fs::path, ProductsError> write_sequence_gif(const std::vector<GoesSatelliteArtifact>& artifacts,
                                                   const fs::path& path, std::uint32_t delay_ms) {
    if (artifacts.empty()) return fail(boxed_error("cannot build GOES sequence GIF without artifacts"));
    std::vector<const GoesSatelliteArtifact*> frames;
    // The first artifact decides the product; artifacts of other products are passed over without
    // an error.
    for (const auto& a : artifacts)
        if (a.product == artifacts.front().product) frames.push_back(&a);
    if (frames.size() < 2) return fail(boxed_error("GOES sequence GIF requires at least two frames for one product"));
    // Sorting pointers leaves the caller's artifacts in their order, and frames with equal times
    // keep the order they came in.
    std::stable_sort(frames.begin(), frames.end(), [](const GoesSatelliteArtifact* a, const GoesSatelliteArtifact* b) {
        return a->scan_time_utc < b->scan_time_utc;
    });
    if (path.has_parent_path()) VORLANT_TRY(vorlant_base::files::create_directories(path.parent_path()));
    // Written beside the target and renamed over it once complete: a reader
    // never sees half an animation, and a link planted at the path is
    // replaced, never written through.
    auto file = VORLANT_TRY(vorlant_base::files::ReplacingFile::create(path, {"artifact"}));
    const std::uint16_t delay = gif_delay_cs(delay_ms);
    std::optional<GifEncoder> encoder;
    // One frame in memory at a time; the file grows frame by frame.
    const auto drain = [&]() -> Result<void, ProductsError> {
        VORLANT_TRY(file.write(encoder->take()));
        return {};
    };
    for (const GoesSatelliteArtifact* a : frames) {
        const auto image = VORLANT_TRY(read_png_frame(a->png_path));
        // The GIF header needs a size, which is known only once the first frame is decoded, so the
        // encoder is made here.
        if (!encoder) encoder.emplace(static_cast<std::uint16_t>(image.width()), static_cast<std::uint16_t>(image.height()));
        encoder->add_frame(quantize_frame(image), delay);
        VORLANT_TRY(drain());
    }
    // The encoder exists at this point because at least two frames passed through the loop.
    encoder->finish();
    VORLANT_TRY(drain());
    // Each failure above returns before this call, so an unfinished animation is never committed
    // to the target path.
    VORLANT_TRY(std::move(file).commit());
    return path;
}

}  // namespace vorlant_products::satellite
