// SPDX-License-Identifier: MIT
#include "engine/formats/png/imagedata.h"

#include <libdeflate.h>
#include <zlib.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace tarnwick::png {
namespace {

// libdeflate at level 6 matches zlib's default level on smooth pictures at
// a fraction of its time, but on noisy ones (photographs, scans) it spends
// bits on short matches that zlib's filtered strategy leaves as literals;
// there its fastest level, which looks for fewer short matches, is smaller.
// Whichever wins on a sample compresses the whole.
constexpr int kFastLevel = 1;
constexpr int kThoroughLevel = 6;
constexpr std::size_t kSampleBytes = std::size_t{1} << 20;
constexpr std::size_t kSampleSlices = 8;

enum Filter : std::uint8_t { None = 0, Sub = 1, Up = 2, Average = 3, Paeth = 4 };

inline std::uint8_t paethPredictor(int a, int b, int c) {
    // Branch-free, so the row loops stay tight: nearest of a, b, c to
    // a + b - c, ties in that order.
    const int pa = std::abs(b - c);
    const int pb = std::abs(a - c);
    const int pc = std::abs(a + b - 2 * c);
    const int ab = pb < pa ? b : a;
    const int best = pb < pa ? pb : pa;
    return static_cast<std::uint8_t>(pc < best ? c : ab);
}

// The byte filter F predicts from the left neighbour a, the one above b and
// the one above left c.
template <std::uint8_t F>
inline std::uint8_t predicted(int a, int b, int c) {
    if constexpr (F == Sub) return static_cast<std::uint8_t>(a);
    if constexpr (F == Up) return static_cast<std::uint8_t>(b);
    if constexpr (F == Average) return static_cast<std::uint8_t>((a + b) >> 1);
    if constexpr (F == Paeth) return paethPredictor(a, b, c);
    return 0;
}

inline std::uint32_t magnitude(std::uint8_t filtered) {
    const auto v = static_cast<std::int8_t>(filtered);
    return static_cast<std::uint32_t>(v < 0 ? -v : v);
}

// Bytes from `from` on, at least a pixel into the row, filtered and summed
// one at a time: the ragged tails, and whole rows without SSE2.
void addFilteredSums(const std::uint8_t* cur, const std::uint8_t* prev, std::size_t from,
                     std::size_t to, std::size_t bpp, std::uint64_t sums[5]) {
    for (std::size_t i = from; i < to;) {
        // 32-bit sums vectorise twice as wide; a stretch this short cannot
        // wrap them.
        const std::size_t end = std::min(to, i + (std::size_t{1} << 24));
        std::uint32_t s0 = 0, s1 = 0, s2 = 0, s3 = 0, s4 = 0;
        for (; i < end; ++i) {
            const int x = cur[i], a = cur[i - bpp], b = prev[i], c = prev[i - bpp];
            s0 += magnitude(static_cast<std::uint8_t>(x));
            s1 += magnitude(static_cast<std::uint8_t>(x - a));
            s2 += magnitude(static_cast<std::uint8_t>(x - b));
            s3 += magnitude(static_cast<std::uint8_t>(x - ((a + b) >> 1)));
            s4 += magnitude(static_cast<std::uint8_t>(x - paethPredictor(a, b, c)));
        }
        sums[0] += s0;
        sums[1] += s1;
        sums[2] += s2;
        sums[3] += s3;
        sums[4] += s4;
    }
}

#if defined(__SSE2__)
// Sixteen bytes at a time. The predictors are worked out on bytes alone,
// without widening, so one vector holds sixteen of them.

inline __m128i loadBytes(const std::uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

inline void storeBytes(std::uint8_t* p, __m128i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

// mask ? x : y, for masks of whole bytes.
inline __m128i choose(__m128i mask, __m128i x, __m128i y) {
    return _mm_xor_si128(y, _mm_and_si128(mask, _mm_xor_si128(x, y)));
}

// Where x <= y, read as unsigned.
inline __m128i notAbove(__m128i x, __m128i y) {
    return _mm_cmpeq_epi8(_mm_min_epu8(x, y), x);
}

inline __m128i absDiff(__m128i x, __m128i y) {
    return _mm_or_si128(_mm_subs_epu8(x, y), _mm_subs_epu8(y, x));
}

// floor((a + b) / 2): the rounding-up average less the bit it rounded by.
inline __m128i averagePredictor(__m128i a, __m128i b) {
    const __m128i odd = _mm_and_si128(_mm_xor_si128(a, b), _mm_set1_epi8(1));
    return _mm_sub_epi8(_mm_avg_epu8(a, b), odd);
}

// The scalar paethPredictor's choice, on bytes: pa = |b - c| and
// pb = |a - c| fit a byte, and pc = |(b - c) + (a - c)| is pa + pb when
// the two differences have the same sign, never below both then, else
// |pa - pb|, which does fit.
inline __m128i paethPredictor(__m128i a, __m128i b, __m128i c) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i bc = _mm_subs_epu8(b, c);
    const __m128i ac = _mm_subs_epu8(a, c);
    const __m128i pa = _mm_or_si128(bc, _mm_subs_epu8(c, b));
    const __m128i pb = _mm_or_si128(ac, _mm_subs_epu8(c, a));
    const __m128i opposite = _mm_xor_si128(_mm_cmpeq_epi8(bc, zero), _mm_cmpeq_epi8(ac, zero));
    const __m128i best = _mm_min_epu8(pa, pb);
    const __m128i ab = choose(_mm_cmpeq_epi8(best, pa), a, b);
    const __m128i pcNotBelow = notAbove(best, absDiff(pa, pb));
    return choose(_mm_andnot_si128(pcNotBelow, opposite), c, ab);
}

template <std::uint8_t F>
inline __m128i predicted(__m128i a, __m128i b, __m128i c) {
    if constexpr (F == Sub) return a;
    if constexpr (F == Up) return b;
    if constexpr (F == Average) return averagePredictor(a, b);
    if constexpr (F == Paeth) return paethPredictor(a, b, c);
    return _mm_setzero_si128();
}

// The magnitudes of filtered bytes read as signed, summed in the two 64-bit
// halves. The bytes come in with 128 added, which makes them unsigned and
// leaves the magnitude their distance from 128: x - pred + 128 is
// (x ^ 0x80) - pred, one subtraction like the plain residual.
inline __m128i magnitudeSums(__m128i filteredPlus128, __m128i bias) {
    return _mm_sad_epu8(filteredPlus128, bias);
}

inline std::uint64_t lanesTotal(__m128i v) {
    alignas(16) std::uint64_t lanes[2];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), v);
    return lanes[0] + lanes[1];
}
#endif

// The sums libpng's heuristic compares: every byte of the row filtered by
// each filter, read as signed.
void filteredSums(const std::uint8_t* cur, const std::uint8_t* prev, std::size_t n, std::size_t bpp,
                  std::uint64_t sums[5]) {
    // The first pixel has nothing to its left: Sub and None agree, and so
    // do Up and Paeth.
    const std::size_t head = std::min(bpp, n);
    std::uint64_t own = 0, up = 0, average = 0;
    for (std::size_t i = 0; i < head; ++i) {
        own += magnitude(cur[i]);
        up += magnitude(static_cast<std::uint8_t>(cur[i] - prev[i]));
        average += magnitude(static_cast<std::uint8_t>(cur[i] - (prev[i] >> 1)));
    }
    sums[0] = sums[1] = own;
    sums[2] = sums[4] = up;
    sums[3] = average;
    std::size_t i = head;
#if defined(__SSE2__)
    const __m128i bias = _mm_set1_epi8(static_cast<char>(0x80));
    __m128i s0 = _mm_setzero_si128(), s1 = s0, s2 = s0, s3 = s0, s4 = s0;
    for (; i + 16 <= n; i += 16) {
        const __m128i x = _mm_xor_si128(loadBytes(cur + i), bias);
        const __m128i a = loadBytes(cur + i - bpp);
        const __m128i b = loadBytes(prev + i), c = loadBytes(prev + i - bpp);
        s0 = _mm_add_epi64(s0, magnitudeSums(x, bias));
        s1 = _mm_add_epi64(s1, magnitudeSums(_mm_sub_epi8(x, a), bias));
        s2 = _mm_add_epi64(s2, magnitudeSums(_mm_sub_epi8(x, b), bias));
        s3 = _mm_add_epi64(s3, magnitudeSums(_mm_sub_epi8(x, averagePredictor(a, b)), bias));
        s4 = _mm_add_epi64(s4, magnitudeSums(_mm_sub_epi8(x, paethPredictor(a, b, c)), bias));
    }
    sums[0] += lanesTotal(s0);
    sums[1] += lanesTotal(s1);
    sums[2] += lanesTotal(s2);
    sums[3] += lanesTotal(s3);
    sums[4] += lanesTotal(s4);
#endif
    addFilteredSums(cur, prev, i, n, bpp, sums);
}

// Into a scratch row, so the loop reads only unfiltered bytes.
template <std::uint8_t F>
void applyFilter(std::uint8_t* cur, const std::uint8_t* prev, std::size_t n, std::size_t bpp,
                 std::uint8_t* scratch) {
    const std::size_t head = std::min(bpp, n);
    for (std::size_t i = 0; i < head; ++i)
        scratch[i] = static_cast<std::uint8_t>(cur[i] - predicted<F>(0, prev[i], 0));
    std::size_t i = head;
#if defined(__SSE2__)
    for (; i + 16 <= n; i += 16) {
        const __m128i x = loadBytes(cur + i), a = loadBytes(cur + i - bpp);
        const __m128i b = loadBytes(prev + i), c = loadBytes(prev + i - bpp);
        storeBytes(scratch + i, _mm_sub_epi8(x, predicted<F>(a, b, c)));
    }
#endif
    for (; i < n; ++i)
        scratch[i] =
            static_cast<std::uint8_t>(cur[i] - predicted<F>(cur[i - bpp], prev[i], prev[i - bpp]));
    std::memcpy(cur, scratch, n);
}

#if defined(__SSE2__)
inline std::uint32_t load32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline std::uint16_t load16(const std::uint8_t* p) {
    std::uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Exactly one pixel and no byte past it: the next row's filter byte, or the
// end of the buffer, follows a row's last.
template <std::size_t Bpp>
inline __m128i loadPixel(const std::uint8_t* p) {
    if constexpr (Bpp == 3)
        return _mm_cvtsi32_si128(static_cast<int>(load16(p) | std::uint32_t{p[2]} << 16));
    if constexpr (Bpp == 4) return _mm_cvtsi32_si128(static_cast<int>(load32(p)));
    if constexpr (Bpp == 6)
        return _mm_unpacklo_epi32(_mm_cvtsi32_si128(static_cast<int>(load32(p))),
                                  _mm_cvtsi32_si128(load16(p + 4)));
    if constexpr (Bpp == 8) return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
}

template <std::size_t Bpp>
inline void storePixel(std::uint8_t* p, __m128i pixel) {
    const auto low = static_cast<std::uint32_t>(_mm_cvtsi128_si32(pixel));
    if constexpr (Bpp == 3) {
        const auto first = static_cast<std::uint16_t>(low);
        std::memcpy(p, &first, 2);
        p[2] = static_cast<std::uint8_t>(low >> 16);
    }
    if constexpr (Bpp == 4) std::memcpy(p, &low, 4);
    if constexpr (Bpp == 6) {
        const auto high = static_cast<std::uint16_t>(_mm_cvtsi128_si32(_mm_srli_si128(pixel, 4)));
        std::memcpy(p, &low, 4);
        std::memcpy(p + 4, &high, 2);
    }
    if constexpr (Bpp == 8) _mm_storel_epi64(reinterpret_cast<__m128i*>(p), pixel);
}

template <std::uint8_t F, std::size_t Bpp>
void unfilterPixels(std::uint8_t* cur, const std::uint8_t* prev, std::size_t n) {
    // Left of the first pixel, a and c are zero.
    __m128i a = _mm_setzero_si128();
    __m128i c = a;
    for (std::size_t i = 0; i < n; i += Bpp) {
        const __m128i b = loadPixel<Bpp>(prev + i);
        a = _mm_add_epi8(loadPixel<Bpp>(cur + i), predicted<F>(a, b, c));
        storePixel<Bpp>(cur + i, a);
        c = b;
    }
}

// Unfiltering is serial along a row, each byte needing the one a pixel to
// its left, but the bytes of one pixel are independent: a whole pixel is
// one step, the pixel to its left kept in a register. False where the
// bytes are to be done one at a time.
template <std::uint8_t F>
bool unfilterByPixels(std::uint8_t* cur, const std::uint8_t* prev, std::size_t n, std::size_t bpp) {
    if (n % bpp != 0) return false;
    switch (bpp) {
        case 3:
            unfilterPixels<F, 3>(cur, prev, n);
            return true;
        case 4:
            unfilterPixels<F, 4>(cur, prev, n);
            return true;
        case 6:
            unfilterPixels<F, 6>(cur, prev, n);
            return true;
        case 8:
            unfilterPixels<F, 8>(cur, prev, n);
            return true;
        default:
            return false;
    }
}
#else
template <std::uint8_t F>
bool unfilterByPixels(std::uint8_t*, const std::uint8_t*, std::size_t, std::size_t) {
    return false;
}
#endif

struct CompressorDeleter {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
struct DecompressorDeleter {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

}  // namespace

const char* inflateRows(const std::uint8_t* compressed, std::size_t size, const RowLayout& layout,
                        std::uint8_t* rows) {
    std::unique_ptr<libdeflate_decompressor, DecompressorDeleter> inflater(
        libdeflate_alloc_decompressor());
    if (!inflater) return "out of memory";
    std::size_t consumed = 0;
    std::size_t produced = 0;
    switch (libdeflate_zlib_decompress_ex(inflater.get(), compressed, size, rows, layout.total(),
                                          &consumed, &produced)) {
        case LIBDEFLATE_SUCCESS:
            break;
        case LIBDEFLATE_INSUFFICIENT_SPACE:
            return "IDAT: Too much image data";
        case LIBDEFLATE_SHORT_OUTPUT:
            return "Not enough image data";
        default:
            return "IDAT: invalid compressed data";
    }
    if (produced != layout.total()) return "Not enough image data";
    // Bytes after the end of the compressed stream are padding some writers
    // leave: every row is already complete, and other readers accept it.

    const std::vector<std::uint8_t> zeros(layout.rowBytes, 0);
    for (std::size_t y = 0; y < layout.rows; ++y) {
        std::uint8_t* row = rows + y * layout.stride();
        const std::uint8_t* prev = y == 0 ? zeros.data() : row - layout.stride() + 1;
        if (!unfilterRow(row, prev, layout.rowBytes, layout.filterDistance))
            return "IDAT: bad adaptive filter value";
    }
    return "";
}

bool unfilterRow(std::uint8_t* row, const std::uint8_t* prev, std::size_t n, std::size_t bpp) {
    const std::uint8_t filter = row[0];
    std::uint8_t* cur = row + 1;
    switch (filter) {
        case None:
            break;
        case Sub:
            if (unfilterByPixels<Sub>(cur, prev, n, bpp)) break;
            for (std::size_t i = bpp; i < n; ++i) cur[i] += cur[i - bpp];
            break;
        case Up:
            for (std::size_t i = 0; i < n; ++i) cur[i] += prev[i];
            break;
        case Average:
            if (unfilterByPixels<Average>(cur, prev, n, bpp)) break;
            for (std::size_t i = 0; i < n; ++i)
                cur[i] += static_cast<std::uint8_t>(((i >= bpp ? cur[i - bpp] : 0) + prev[i]) / 2);
            break;
        case Paeth:
            if (unfilterByPixels<Paeth>(cur, prev, n, bpp)) break;
            for (std::size_t i = 0; i < bpp && i < n; ++i) cur[i] += prev[i];
            for (std::size_t i = bpp; i < n; ++i)
                cur[i] += paethPredictor(cur[i - bpp], prev[i], prev[i - bpp]);
            break;
        default:
            return false;
    }
    return true;
}

void filterRows(std::uint8_t* rows, const RowLayout& layout, bool adaptive,
                const std::uint8_t* rowAbove) {
    const std::size_t bpp = layout.filterDistance;
    const std::size_t n = layout.rowBytes;
    const std::vector<std::uint8_t> zeros(rowAbove == nullptr ? n : 0, 0);
    if (rowAbove == nullptr) rowAbove = zeros.data();
    std::vector<std::uint8_t> scratch(n);
    // Bottom up, so the row above is still unfiltered when a row is done.
    for (std::size_t y = layout.rows; y-- > 0;) {
        std::uint8_t* row = rows + y * layout.stride();
        std::uint8_t* cur = row + 1;
        const std::uint8_t* prev = y == 0 ? rowAbove : row - layout.stride() + 1;
        std::uint8_t best = None;
        if (adaptive) {
            // libpng's heuristic: the smallest sum of the filtered bytes
            // read as signed; the first filter wins a tie.
            std::uint64_t sums[5];
            filteredSums(cur, prev, n, bpp, sums);
            for (std::uint8_t f = Sub; f <= Paeth; ++f)
                if (sums[f] < sums[best]) best = f;
        }
        row[0] = best;
        switch (best) {
            case Sub:
                applyFilter<Sub>(cur, prev, n, bpp, scratch.data());
                break;
            case Up:
                applyFilter<Up>(cur, prev, n, bpp, scratch.data());
                break;
            case Average:
                applyFilter<Average>(cur, prev, n, bpp, scratch.data());
                break;
            case Paeth:
                applyFilter<Paeth>(cur, prev, n, bpp, scratch.data());
                break;
            default:
                break;
        }
    }
}

std::size_t deflatedRoom(std::size_t size) {
    // Room for the sample as well; a bound for any level, so one buffer
    // serves whichever wins.
    return libdeflate_zlib_compress_bound(nullptr, std::max(size, kSampleBytes));
}

std::size_t deflateRows(const std::uint8_t* rows, std::size_t size, std::uint8_t* out) {
    std::unique_ptr<libdeflate_compressor, CompressorDeleter> fast(
        libdeflate_alloc_compressor(kFastLevel));
    std::unique_ptr<libdeflate_compressor, CompressorDeleter> thorough(
        libdeflate_alloc_compressor(kThoroughLevel));
    if (!fast || !thorough) return 0;
    const std::size_t room = deflatedRoom(size);
    if (size <= kSampleBytes) {
        // Small enough to try both levels on the whole; the fast one goes
        // to a scratch buffer no larger than a sample.
        const std::size_t slow = libdeflate_zlib_compress(thorough.get(), rows, size, out, room);
        std::vector<std::uint8_t> other(room);
        const std::size_t quick =
            libdeflate_zlib_compress(fast.get(), rows, size, other.data(), other.size());
        if (quick != 0 && quick < slow) {
            std::memcpy(out, other.data(), quick);
            return quick;
        }
        return slow;
    }
    // The level is chosen on evenly spread slices of the rows: cheap and
    // close to what the whole would show. Their streams go where the
    // whole one will.
    std::vector<std::uint8_t> sample;
    sample.reserve(kSampleBytes);
    const std::size_t slice = kSampleBytes / kSampleSlices;
    for (std::size_t i = 0; i < kSampleSlices; ++i) {
        const std::uint8_t* from = rows + (size - slice) / (kSampleSlices - 1) * i;
        sample.insert(sample.end(), from, from + slice);
    }
    const std::size_t quick =
        libdeflate_zlib_compress(fast.get(), sample.data(), sample.size(), out, room);
    // Where the fast level leaves more than half the sample, the rows are
    // mostly literals, and the thorough level has never been seen to gain
    // more than a percent or two there: not worth trying on such rows.
    const bool worthTrying = quick != 0 && quick < sample.size() / 2;
    const std::size_t slow = worthTrying ? libdeflate_zlib_compress(thorough.get(), sample.data(),
                                                                    sample.size(), out, room)
                                         : quick;
    libdeflate_compressor* chosen = slow < quick ? thorough.get() : fast.get();
    return libdeflate_zlib_compress(chosen, rows, size, out, room);
}

struct StreamingDeflater::State {
    z_stream stream{};
    std::vector<std::uint8_t> piece;
    Sink sink;
};

StreamingDeflater::StreamingDeflater(bool filtered, std::size_t pieceBytes, Sink sink)
    : state_(std::make_unique<State>()) {
    state_->piece.resize(std::max<std::size_t>(pieceBytes, 1));
    state_->sink = std::move(sink);
    // libpng's defaults: level 6, its filtered strategy for filtered rows.
    if (deflateInit2(&state_->stream, 6, Z_DEFLATED, 15, 8,
                     filtered ? Z_FILTERED : Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::bad_alloc();
    state_->stream.next_out = state_->piece.data();
    state_->stream.avail_out = static_cast<uInt>(state_->piece.size());
}

StreamingDeflater::~StreamingDeflater() {
    deflateEnd(&state_->stream);
}

bool StreamingDeflater::add(const std::uint8_t* rows, std::size_t size, bool last) {
    z_stream& z = state_->stream;
    std::vector<std::uint8_t>& piece = state_->piece;
    // zlib counts in 32 bits; a band may be larger.
    constexpr std::size_t kMaxIn = std::size_t{1} << 30;
    for (;;) {
        const std::size_t in = std::min(size, kMaxIn);
        z.next_in = const_cast<Bytef*>(rows);
        z.avail_in = static_cast<uInt>(in);
        const bool finishing = last && in == size;
        for (;;) {
            const int result = ::deflate(&z, finishing ? Z_FINISH : Z_NO_FLUSH);
            if (result == Z_STREAM_ERROR) return false;
            const bool ended = result == Z_STREAM_END;
            if (z.avail_out == 0) {
                state_->sink(piece.data(), piece.size());
                z.next_out = piece.data();
                z.avail_out = static_cast<uInt>(piece.size());
                if (!ended) continue;
            }
            if (ended || (!finishing && z.avail_in == 0)) break;
            if (result == Z_BUF_ERROR) return false;
        }
        rows += in;
        size -= in;
        if (size == 0) break;
    }
    if (last && z.next_out != piece.data()) {
        state_->sink(piece.data(), static_cast<std::size_t>(z.next_out - piece.data()));
        z.next_out = piece.data();
        z.avail_out = static_cast<uInt>(piece.size());
    }
    return true;
}

}  // namespace tarnwick::png
