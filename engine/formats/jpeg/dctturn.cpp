// SPDX-License-Identifier: MIT
// The lossless turn in the DCT domain, holding one copy of the coefficients.
//
// TurboJPEG's transform reads the source's coefficient arrays and fills a
// second set of the same size with the turned blocks before writing them; at
// 100 megapixels that is over a gigabyte. Here the compressor is given
// "view" arrays instead: libjpeg reaches every coefficient array through its
// memory manager's access_virt_barray, so that method is replaced for the
// compressor and builds the few block rows asked for from the source blocks
// when they are asked for. The compressor asks for each row again in later
// passes (Huffman optimisation, each progressive scan), and a row is cheap
// to build again. Everything else follows the library's own transform step
// for step, so that the output is the same to the byte.
#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// After <cstdio>, which libjpeg's headers need.
#include <jerror.h>
#include <jpeglib.h>

#include "engine/core/pages.h"
#include "engine/core/transform.h"
#include "engine/formats/jpeg/blocks.h"
#include "engine/formats/jpeg/internal.h"

namespace tarnwick::jpeg::detail {

namespace {

// Progressive files with more scans than this are refused, as the library's
// TJFLAG_LIMITSCANS does, instead of spinning through crafted scan lists.
constexpr int kScanLimit = 500;

// Output block rows a turn that swaps the axes builds at once. Each output
// row is a column of source blocks, one from every source row; taking a
// band of sixteen blocks (2 KiB) from each source row at a time instead of
// one or two spares most of the cache and TLB misses of that walk.
constexpr JDIMENSION kTransposedBandRows = 16;

// An output component the compressor reads through the replaced access
// method; only its band of block rows is ever held.
struct View {
    jvirt_barray_ptr source = nullptr;
    JDIMENSION sourceWidth = 0;   // blocks, the source component's own
    JDIMENSION sourceHeight = 0;  // (whole iMCUs along every mirrored axis)
    JDIMENSION width = 0;         // blocks the compressor reads
    JDIMENSION height = 0;
    JDIMENSION paddedRows = 0;  // block rows up to the last whole iMCU row
    JDIMENSION rowsPerAccess = 0;
    JBLOCKARRAY rows = nullptr;  // bandRows rows of bufferWidth blocks
    JDIMENSION bufferWidth = 0;
    JDIMENSION bandRows = 0;   // a whole number of iMCU rows
    JDIMENSION bandStart = 0;  // the output rows the band holds now
    JDIMENSION bandCount = 0;  // (none before the first access)
};

// The source's coefficients, the bulk of a turn's memory, live in one
// block the thread keeps for its next turn: files of one camera come in
// runs of one size, and a kept block is written again at cache speed where
// a fresh one faults in every page. It is kept only while it fits the next
// file closely, and goes back when the thread turns to another format or
// waits for room in the run's memory budget (releaseKeptCoefficients).
class CoefficientStore {
  public:
    CoefficientStore() = default;
    CoefficientStore(const CoefficientStore&) = delete;
    CoefficientStore& operator=(const CoefficientStore&) = delete;
    ~CoefficientStore() { release(); }

    // Room for `blocks` blocks, until giveBack(); null when the store is in
    // use already or memory runs out. `zeroed` tells whether it is fresh
    // from the system, and so zero.
    JBLOCK* take(std::size_t blocks, bool& zeroed) {
        if (inUse_) return nullptr;
        zeroed = false;
        if (blocks > capacity_ || capacity_ / 2 > blocks) {
            release();
            // calloc knows the pages it maps fresh are zero already.
            data_ = static_cast<JBLOCK*>(std::calloc(blocks, sizeof(JBLOCK)));
            if (data_ == nullptr) return nullptr;
            capacity_ = blocks;
            zeroed = true;
        } else {
            // Pages past what this file needs go back: the file's working
            // set was estimated without them. They come back zeroed if a
            // later file reaches them.
            discardPages(data_ + blocks, (capacity_ - blocks) * sizeof(JBLOCK));
        }
        inUse_ = true;
        return data_;
    }

    // A block past what a large camera file needs is not worth keeping.
    void giveBack() {
        constexpr std::size_t kKeepAtMost = (std::size_t{256} << 20) / sizeof(JBLOCK);
        inUse_ = false;
        if (capacity_ > kKeepAtMost) release();
    }

    void release() {
        if (inUse_) return;
        std::free(data_);
        data_ = nullptr;
        capacity_ = 0;
    }

  private:
    JBLOCK* data_ = nullptr;
    std::size_t capacity_ = 0;  // blocks
    bool inUse_ = false;
};

// Below this, the coefficients (a thumbnail's, a small picture's) get a
// block of their own, and the store stays as the last large file left it.
constexpr std::size_t kStoredFromBytes = std::size_t{4} << 20;

thread_local CoefficientStore coefficientStore;

// A source coefficient array held in the store; the decompressor reaches it
// through its replaced memory methods, as it would its own.
struct StoredArray {
    JDIMENSION blocksPerRow = 0;
    JDIMENSION rows = 0;
    JDIMENSION maxAccess = 0;
    JBLOCKARRAY rowPointers = nullptr;  // once realised
    // Rows from here on still hold what the store's last file left, and are
    // zeroed when first reached, just before the decoder fills them.
    JDIMENSION zeroedRows = 0;
};

struct ErrorManager {
    jpeg_error_mgr pub;  // first, so the library's pointer is this one's
    std::jmp_buf jump;
    bool warning = false;
    char message[JMSG_LENGTH_MAX] = {};
};

// The turned file, grown in one block as the compressor writes.
struct Destination {
    jpeg_destination_mgr pub;  // first, as above
    JOCTET* data = nullptr;
    std::size_t capacity = 0;
    std::size_t size = 0;
};

enum class Outcome { Done, NotPerfect, Damaged, Failed };

// Everything one turn holds, released whichever way it ends. The libjpeg
// objects start zeroed, which jpeg_destroy_* accept before creation.
struct Turn {
    ErrorManager errors{};
    jpeg_decompress_struct reader{};
    jpeg_compress_struct writer{};
    jpeg_progress_mgr progress{};
    Destination destination{};
    View views[MAX_COMPONENTS]{};
    jvirt_barray_ptr viewArrays[MAX_COMPONENTS]{};
    int viewCount = 0;
    Kept kept;  // the source's pixels the output holds
    // Builds output rows for this turn's transform.
    void (*fill)(Turn&, const View&, JDIMENSION, JDIMENSION) = nullptr;
    // The compressor's own access method, for every array but the views.
    decltype(jpeg_memory_mgr::access_virt_barray) libraryAccess = nullptr;
    // The source's arrays in the store, and the decompressor's own methods
    // for any others.
    StoredArray stored[MAX_COMPONENTS]{};
    int storedCount = 0;
    bool realized = false;
    bool fromStore = false;  // else `ownBlocks` holds them
    JBLOCK* ownBlocks = nullptr;
    decltype(jpeg_memory_mgr::request_virt_barray) readerRequest = nullptr;
    decltype(jpeg_memory_mgr::realize_virt_arrays) readerRealize = nullptr;
    decltype(jpeg_memory_mgr::access_virt_barray) readerAccess = nullptr;

    StoredArray* storedArray(jvirt_barray_ptr array) {
        for (int i = 0; i < storedCount; ++i)
            if (reinterpret_cast<jvirt_barray_ptr>(&stored[i]) == array) return &stored[i];
        return nullptr;
    }

    Turn() = default;
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn() {
        dropCoding();
        std::free(destination.data);
    }

    // Everything but the written file: the coefficients above all, the
    // largest part by far, go before the file is put together with its
    // metadata.
    void dropCoding() {
        jpeg_destroy_compress(&writer);
        jpeg_destroy_decompress(&reader);
        if (fromStore) coefficientStore.giveBack();
        fromStore = false;
        std::free(ownBlocks);
        ownBlocks = nullptr;
    }

    // One source block row. A row pointer is good until the next access of
    // the same array, so it is asked for each time.
    JBLOCKROW sourceRow(const View& v, JDIMENSION row) {
        return (*reader.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&reader), v.source,
                                                 row, 1, FALSE)[0];
    }
};

[[noreturn]] void failWith(j_common_ptr common) {
    auto* errors = reinterpret_cast<ErrorManager*>(common->err);
    (*common->err->format_message)(common, errors->message);
    std::longjmp(errors->jump, 1);
}

void onError(j_common_ptr common) {
    failWith(common);
}

// Any warning is damage the file is refused for (a cut-off or corrupt scan
// is only a warning to libjpeg); trace messages are dropped.
void onMessage(j_common_ptr common, int level) {
    if (level >= 0) return;
    reinterpret_cast<ErrorManager*>(common->err)->warning = true;
    failWith(common);
}

void limitScans(j_common_ptr common) {
    if (!common->is_decompressor) return;
    if (reinterpret_cast<j_decompress_ptr>(common)->input_scan_number <= kScanLimit) return;
    auto* errors = reinterpret_cast<ErrorManager*>(common->err);
    errors->warning = false;
    std::snprintf(errors->message, sizeof errors->message,
                  "Progressive JPEG image has more than %d scans", kScanLimit);
    std::longjmp(errors->jump, 1);
}

Destination& destinationOf(j_compress_ptr c) {
    return *reinterpret_cast<Destination*>(c->dest);
}

void startOutput(j_compress_ptr c) {
    Destination& d = destinationOf(c);
    d.pub.next_output_byte = d.data;
    d.pub.free_in_buffer = d.capacity;
}

boolean growOutput(j_compress_ptr c) {
    Destination& d = destinationOf(c);
    const std::size_t used = d.capacity;
    const std::size_t grown = d.capacity * 2;
    auto* data = static_cast<JOCTET*>(std::realloc(d.data, grown));
    if (data == nullptr) ERREXIT1(c, JERR_OUT_OF_MEMORY, 10);
    d.data = data;
    d.capacity = grown;
    d.pub.next_output_byte = d.data + used;
    d.pub.free_in_buffer = grown - used;
    return TRUE;
}

void endOutput(j_compress_ptr c) {
    Destination& d = destinationOf(c);
    d.size = d.capacity - d.pub.free_in_buffer;
}

Turn& turnOf(j_common_ptr common) {
    return *static_cast<Turn*>(common->client_data);
}

jvirt_barray_ptr requestStored(j_common_ptr common, int pool, boolean preZero,
                               JDIMENSION blocksPerRow, JDIMENSION rows, JDIMENSION maxAccess) {
    Turn& turn = turnOf(common);
    if (pool != JPOOL_IMAGE || turn.storedCount == MAX_COMPONENTS || turn.realized)
        return (*turn.readerRequest)(common, pool, preZero, blocksPerRow, rows, maxAccess);
    StoredArray& array = turn.stored[turn.storedCount++];
    array = {blocksPerRow, rows, maxAccess, nullptr, 0};
    return reinterpret_cast<jvirt_barray_ptr>(&array);
}

// Every stored array reads as zero where nothing was written, as the
// decoder asks of its own.
void realizeStored(j_common_ptr common) {
    Turn& turn = turnOf(common);
    (*turn.readerRealize)(common);
    if (turn.realized || turn.storedCount == 0) return;
    turn.realized = true;
    std::size_t blocks = 0;
    for (int i = 0; i < turn.storedCount; ++i)
        blocks += std::size_t{turn.stored[i].blocksPerRow} * turn.stored[i].rows;
    JBLOCK* at = nullptr;
    bool zeroed = true;
    if (blocks * sizeof(JBLOCK) >= kStoredFromBytes) at = coefficientStore.take(blocks, zeroed);
    turn.fromStore = at != nullptr;
    if (at == nullptr) {
        at = turn.ownBlocks = static_cast<JBLOCK*>(std::calloc(blocks, sizeof(JBLOCK)));
        zeroed = true;
    }
    if (at == nullptr) ERREXIT1(common, JERR_OUT_OF_MEMORY, 11);
    for (int i = 0; i < turn.storedCount; ++i) {
        StoredArray& array = turn.stored[i];
        if (zeroed) array.zeroedRows = array.rows;
        array.rowPointers = static_cast<JBLOCKARRAY>(
            (*common->mem->alloc_small)(common, JPOOL_IMAGE, array.rows * sizeof(JBLOCKROW)));
        for (JDIMENSION row = 0; row < array.rows; ++row) {
            array.rowPointers[row] = at;
            at += array.blocksPerRow;
        }
    }
}

JBLOCKARRAY accessStored(j_common_ptr common, StoredArray& array, JDIMENSION start,
                         JDIMENSION count) {
    if (array.rowPointers == nullptr || count > array.maxAccess || start > array.rows ||
        count > array.rows - start)
        ERREXIT(common, JERR_BAD_VIRTUAL_ACCESS);
    // The rows of one array follow each other in the store.
    if (start + count > array.zeroedRows) {
        std::memset(
            array.rowPointers[array.zeroedRows], 0,
            std::size_t{start + count - array.zeroedRows} * array.blocksPerRow * sizeof(JBLOCK));
        array.zeroedRows = start + count;
    }
    return array.rowPointers + start;
}

JBLOCKARRAY readerAccess(j_common_ptr common, jvirt_barray_ptr array, JDIMENSION start,
                         JDIMENSION count, boolean writable) {
    Turn& turn = turnOf(common);
    if (StoredArray* stored = turn.storedArray(array))
        return accessStored(common, *stored, start, count);
    return (*turn.readerAccess)(common, array, start, count, writable);
}

// Fills the view's band with output rows [start, start + count) of its
// component. Rows past the picture (the rest of the last iMCU row) are never
// coded; they are zeroed.
template <bool Transposed, bool MirrorX, bool MirrorY>
void fillRows(Turn& turn, const View& v, JDIMENSION start, JDIMENSION count) {
    constexpr bool negateOddRows = Transposed ? MirrorX : MirrorY;
    constexpr bool negateOddColumns = Transposed ? MirrorY : MirrorX;
    JDIMENSION real = 0;  // rows of this access inside the picture
    while (real < count && start + real < v.height) ++real;
    for (JDIMENSION i = real; i < count; ++i)
        std::memset(v.rows[i], 0, sizeof(JBLOCK) * v.bufferWidth);
    if constexpr (Transposed) {
        // An output row is a source column: walk the source rows once and
        // take the blocks of every output row asked for from each.
        for (JDIMENSION x = 0; x < v.width; ++x) {
            const JBLOCKROW in = turn.sourceRow(v, MirrorY ? v.sourceHeight - 1 - x : x);
            for (JDIMENSION i = 0; i < real; ++i) {
                const JDIMENSION y = start + i;
                moveBlock<Transposed, negateOddRows, negateOddColumns>(
                    in[MirrorX ? v.sourceWidth - 1 - y : y], v.rows[i][x]);
            }
        }
    } else {
        for (JDIMENSION i = 0; i < real; ++i) {
            const JDIMENSION y = start + i;
            const JBLOCKROW in = turn.sourceRow(v, MirrorY ? v.sourceHeight - 1 - y : y);
            const JBLOCKROW out = v.rows[i];
            for (JDIMENSION x = 0; x < v.width; ++x)
                moveBlock<Transposed, negateOddRows, negateOddColumns>(
                    in[MirrorX ? v.sourceWidth - 1 - x : x], out[x]);
        }
    }
}

using Fill = void (*)(Turn&, const View&, JDIMENSION, JDIMENSION);

Fill fillFor(Transform t) {
    switch (t) {
        case Transform::Identity:
            return fillRows<false, false, false>;
        case Transform::FlipHorizontal:
            return fillRows<false, true, false>;
        case Transform::FlipVertical:
            return fillRows<false, false, true>;
        case Transform::Transpose:
            return fillRows<true, false, false>;
        case Transform::Transverse:
            return fillRows<true, true, true>;
        case Transform::Rotate90:
            return fillRows<true, false, true>;
        case Transform::Rotate180:
            return fillRows<false, true, true>;
        case Transform::Rotate270:
            return fillRows<true, true, false>;
    }
    return nullptr;
}

JBLOCKARRAY accessArray(j_common_ptr common, jvirt_barray_ptr array, JDIMENSION start,
                        JDIMENSION count, boolean writable) {
    Turn& turn = *static_cast<Turn*>(common->client_data);
    for (int i = 0; i < turn.viewCount; ++i) {
        if (turn.viewArrays[i] != array) continue;
        View& v = turn.views[i];
        if (writable || count == 0 || count > v.rowsPerAccess || start > v.paddedRows - count)
            ERREXIT(common, JERR_BAD_VIRTUAL_ACCESS);
        // Every pass reads the rows in order from the top, so a band is
        // built where the first row asked for outside the last one starts.
        if (start < v.bandStart || start + count > v.bandStart + v.bandCount) {
            v.bandStart = start;
            v.bandCount = std::min(v.bandRows, v.paddedRows - start);
            turn.fill(turn, v, v.bandStart, v.bandCount);
        }
        return v.rows + (start - v.bandStart);
    }
    if (StoredArray* stored = turn.storedArray(array))
        return accessStored(common, *stored, start, count);
    return (*turn.libraryAccess)(common, array, start, count, writable);
}

// The output components' views, set up once the compressor has laid out its
// components; false when the layouts do not fit together, which a perfect
// turn never meets.
bool makeViews(Turn& turn, jvirt_barray_ptr* sourceArrays, Transform t) {
    const Geometry g = geometryOf(t);
    j_compress_ptr w = &turn.writer;
    const auto common = reinterpret_cast<j_common_ptr>(w);
    for (int ci = 0; ci < w->num_components; ++ci) {
        const jpeg_component_info& out = w->comp_info[ci];
        const jpeg_component_info& in = turn.reader.comp_info[ci];
        View& v = turn.views[ci];
        v.source = sourceArrays[ci];
        // The source's blocks within the part that moves; a trimmed edge's
        // partial blocks are left behind.
        const auto blocksOf = [](JDIMENSION pixels, int factor, int maxFactor) {
            const JDIMENSION unit = JDIMENSION(maxFactor) * DCTSIZE;
            return (pixels * JDIMENSION(factor) + unit - 1) / unit;
        };
        v.sourceWidth = std::min(in.width_in_blocks, blocksOf(turn.kept.width, in.h_samp_factor,
                                                              turn.reader.max_h_samp_factor));
        v.sourceHeight = std::min(in.height_in_blocks, blocksOf(turn.kept.height, in.v_samp_factor,
                                                                turn.reader.max_v_samp_factor));
        v.width = out.width_in_blocks;
        v.height = out.height_in_blocks;
        const JDIMENSION across = g.transposed ? v.sourceHeight : v.sourceWidth;
        const JDIMENSION down = g.transposed ? v.sourceWidth : v.sourceHeight;
        if (v.width != across || v.height != down || v.width == 0 || v.height == 0) return false;
        v.rowsPerAccess = JDIMENSION(out.v_samp_factor);
        v.paddedRows = w->total_iMCU_rows * v.rowsPerAccess;
        const JDIMENSION h = JDIMENSION(out.h_samp_factor);
        v.bufferWidth = (v.width + h - 1) / h * h;
        v.bandRows =
            g.transposed
                ? std::max(v.rowsPerAccess, kTransposedBandRows / v.rowsPerAccess * v.rowsPerAccess)
                : v.rowsPerAccess;
        v.rows = (*w->mem->alloc_barray)(common, JPOOL_IMAGE, v.bufferWidth, v.bandRows);
        for (JDIMENSION r = 0; r < v.bandRows; ++r)
            std::memset(v.rows[r], 0, sizeof(JBLOCK) * v.bufferWidth);
    }
    return true;
}

// The steps of the library's own transform with the turned copy left out.
// Only objects without destructors live here: an error returns through
// longjmp to the setjmp below.
Outcome run(Turn& turn, const Source& src, Transform t, bool fittedCoding, bool trim) {
    ErrorManager& errors = turn.errors;
    if (setjmp(errors.jump) != 0) return errors.warning ? Outcome::Damaged : Outcome::Failed;

    jpeg_std_error(&errors.pub);
    errors.pub.error_exit = onError;
    errors.pub.emit_message = onMessage;
    j_decompress_ptr r = &turn.reader;
    j_compress_ptr w = &turn.writer;
    r->err = &errors.pub;
    w->err = &errors.pub;
    jpeg_create_decompress(r);
    jpeg_create_compress(w);
    r->client_data = &turn;
    turn.readerRequest = r->mem->request_virt_barray;
    turn.readerRealize = r->mem->realize_virt_arrays;
    turn.readerAccess = r->mem->access_virt_barray;
    r->mem->request_virt_barray = requestStored;
    r->mem->realize_virt_arrays = realizeStored;
    r->mem->access_virt_barray = readerAccess;
    w->client_data = &turn;
    turn.libraryAccess = w->mem->access_virt_barray;
    w->mem->access_virt_barray = accessArray;
    turn.progress.progress_monitor = limitScans;
    r->progress = &turn.progress;

    jpeg_mem_src(r, bytesOf(src.data), static_cast<unsigned long>(src.data.size()));
    jpeg_read_header(r, TRUE);
    // Sampling factors outside TurboJPEG's list, which its transform
    // refuses, are left to the re-encode as before.
    if (src.subsampling < 0) return Outcome::NotPerfect;
    turn.kept = movableArea(*r, t);
    const bool perfect = turn.kept.width == r->image_width && turn.kept.height == r->image_height;
    if (!perfect && (!trim || turn.kept.width == 0 || turn.kept.height == 0))
        return Outcome::NotPerfect;
    jvirt_barray_ptr* sourceArrays = jpeg_read_coefficients(r);

    Destination& d = turn.destination;
    d.capacity = static_cast<std::size_t>(src.data.size()) + 65536;
    d.data = static_cast<JOCTET*>(std::malloc(d.capacity));
    if (d.data == nullptr) ERREXIT1(w, JERR_OUT_OF_MEMORY, 10);
    d.pub.init_destination = startOutput;
    d.pub.empty_output_buffer = growOutput;
    d.pub.term_destination = endOutput;
    w->dest = &d.pub;

    jpeg_copy_critical_parameters(r, w);
    if (fittedCoding) w->optimize_coding = TRUE;
    w->image_width = turn.kept.width;
    w->image_height = turn.kept.height;
    // A single component is written 1x1 whatever factors it declared, as
    // the library's transform does.
    if (r->num_components == 1) {
        w->comp_info[0].h_samp_factor = 1;
        w->comp_info[0].v_samp_factor = 1;
    }
    if (swapsAxes(t)) {
        std::swap(w->image_width, w->image_height);
        for (int ci = 0; ci < w->num_components; ++ci)
            std::swap(w->comp_info[ci].h_samp_factor, w->comp_info[ci].v_samp_factor);
        // The blocks are transposed, so their quantisation tables are too.
        for (JQUANT_TBL* table : w->quant_tbl_ptrs) {
            if (table == nullptr) continue;
            for (int i = 0; i < DCTSIZE; ++i)
                for (int j = 0; j < i; ++j)
                    std::swap(table->quantval[i * DCTSIZE + j], table->quantval[j * DCTSIZE + i]);
        }
    }
    if (src.progressive()) jpeg_simple_progression(w);

    if (t == Transform::Identity) {
        jpeg_write_coefficients(w, sourceArrays);
    } else {
        turn.viewCount = w->num_components;
        for (int ci = 0; ci < turn.viewCount; ++ci)
            turn.viewArrays[ci] = reinterpret_cast<jvirt_barray_ptr>(&turn.views[ci]);
        turn.fill = fillFor(t);
        jpeg_write_coefficients(w, turn.viewArrays);
        // The compressor has laid out its components but read nothing yet.
        if (!makeViews(turn, sourceArrays, t)) return Outcome::Failed;
    }
    jpeg_finish_compress(w);
    jpeg_finish_decompress(r);
    return Outcome::Done;
}

}  // namespace

std::optional<QByteArray> turnCoefficients(const Source& src, Transform t, bool fittedCoding,
                                           bool trim) {
    Turn turn;
    switch (run(turn, src, t, fittedCoding, trim)) {
        case Outcome::Done:
            turn.dropCoding();
            return withSourceMetadata(
                QByteArrayView(reinterpret_cast<const char*>(turn.destination.data),
                               qsizetype(turn.destination.size)),
                src, Coding::Kept);
        case Outcome::Damaged:
            throw unreadable(QString::fromLocal8Bit(turn.errors.message));
        case Outcome::NotPerfect:
        case Outcome::Failed:
            // An error the pixel decoder will report on its own terms.
            break;
    }
    return std::nullopt;
}

}  // namespace tarnwick::jpeg::detail

namespace tarnwick::jpeg {

void releaseKeptCoefficients() {
    detail::coefficientStore.release();
}

}  // namespace tarnwick::jpeg
