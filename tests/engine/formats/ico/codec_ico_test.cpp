// SPDX-License-Identifier: MIT
// Icons and cursors turned as icons. Every picture is read back by Pillow
// and by ImageMagick, two readers that share no code with the engine, and
// compared with the source picture turned by Pillow.
#include <gtest/gtest.h>

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <functional>
#include <vector>

#include "engine/formats/formattable.h"
#include "engine/formats/png/png.h"
#include "engine/pipeline/convert.h"
#include "tests/support/iconfile.h"
#include "tests/support/imagetest.h"
#include "tests/support/testfiles.h"

namespace tarnwick {
namespace {

// Appends the low `size` bytes of v, lowest byte first, as the icon and bitmap headers store
// numbers; le(40, 4) gives the bytes 28 00 00 00.
QByteArray le(quint32 v, int size) {
    QByteArray out;
    for (int i = 0; i < size; ++i) out.append(char(v >> (8 * i) & 0xFF));
    return out;
}

// Reads `size` bytes at `at` as a little-endian number, starting from the last byte so that each
// earlier byte ends up lower; the bytes 00 00 01 00 give 0x10000.
quint32 readLe(const QByteArray& d, qsizetype at, int size) {
    quint32 v = 0;
    for (int i = size - 1; i >= 0; --i) v = v << 8 | quint8(d[at + i]);
    return v;
}

// A bitmap entry with a 40-byte header, bottom row first: `pixel` gives a
// palette index or a BGR(A) value, `hidden` the AND mask.
struct BitmapEntry {
    // `height` is the picture's own height; the header written from it doubles it, because the
    // mask is stacked under the colours.
    int width, height, bits;
    // Four bytes per colour, so the header's colour count is its size divided by four; left empty
    // for 24- and 32-bit entries.
    QByteArray palette;  // BGRX quads
    std::function<quint32(int, int)> pixel;
    std::function<bool(int, int)> hidden;
};

// Writes the 40-byte header (size, width, doubled height, one plane, depth, then compression,
// image size, two resolutions, colours used and colours important), then the palette, the colour
// rows and the 1-bit AND mask rows, in that order.
QByteArray bitmapBytes(const BitmapEntry& e) {
    QByteArray out = le(40, 4) + le(quint32(e.width), 4) + le(quint32(2 * e.height), 4) + le(1, 2) +
                     le(quint32(e.bits), 2) + le(0, 4) + le(0, 4) + le(0, 4) + le(0, 4) +
                     le(quint32(e.palette.size() / 4), 4) + le(0, 4) + e.palette;
    // Writes one block of rows, from the bottom row up, each padded to a multiple of four bytes: a
    // 10-wide row at 24 bits takes (240 + 31) / 32 * 4 = 32 bytes, and its mask row (10 + 31) / 32
    // * 4 = 4 bytes.
    const auto rows = [&](int bits, const std::function<quint32(int, int)>& value) {
        for (int y = e.height - 1; y >= 0; --y) {
            QByteArray row((e.width * bits + 31) / 32 * 4, '\0');
            for (int x = 0; x < e.width; ++x) {
                const quint32 v = value(x, y);
                // At 8 bits or more the value goes in lowest byte first, so a 24-bit value's low
                // byte is blue; below 8 bits pixels are packed from the high end of each byte.
                if (bits >= 8) {
                    for (int b = 0; b < bits / 8; ++b) row[x * bits / 8 + b] = char(v >> (8 * b));
                } else {
                    const int bit = x * bits;
                    // The row starts zeroed, so OR places each index; at 4 bits x = 0 shifts by 8
                    // - 4 - 0 = 4 (high nibble) and x = 1 by 0 (low nibble).
                    row[bit / 8] = char(quint8(row[bit / 8]) | v << (8 - bits - bit % 8));
                }
            }
            out += row;
        }
    };
    rows(e.bits, e.pixel);
    // The mask is always 1 bit per pixel; a set bit marks a hidden pixel.
    rows(1, [&](int x, int y) { return e.hidden(x, y) ? 1u : 0u; });
    return out;
}

// The four kinds of picture icons hold, none of them square but the PNG,
// each drawn so that any misplaced pixel shows.
std::vector<test::IconPicture> fourKinds() {
    // 256 by 256 pixels with red = x, green = y, blue = (7x + y) & 255, and alpha 0 in the
    // leftmost 16 columns, else 255 - y / 2, so both channels and transparency vary across the
    // picture.
    Image big;
    big.width = big.height = 256;
    big.layout = Image::Layout::Rgba8;
    for (int y = 0; y < 256; ++y)
        for (int x = 0; x < 256; ++x)
            for (const int v : {x, y, (x * 7 + y) & 255, x < 16 ? 0 : 255 - y / 2})
                big.pixels.push_back(std::uint8_t(v));
    // Sixteen BGRX entries: blue i * 16, green 255 - 9i, red 5i, fourth byte zero.
    QByteArray palette;
    for (int i = 0; i < 16; ++i)
        palette += char(i * 16) + QByteArray(1, char(255 - i * 9)) + QByteArray(1, char(i * 5)) +
                   QByteArray(1, '\0');
    // 24 by 16 at 32 bits: column 0 is fully transparent and other alpha is 10x + y, at most 23 *
    // 10 + 15 = 245, so it never wraps; blue 9x, green 15y, red 0x40.
    const BitmapEntry deep{24,
                           16,
                           32,
                           {},
                           [](int x, int y) {
                               const quint32 alpha = x == 0 ? 0 : quint32(x * 10 + y);
                               return quint32(x * 9) | quint32(y * 15) << 8 | 0x40u << 16 |
                                      alpha << 24;
                           },
                           [](int, int) { return false; }};
    // 20 by 12 at 4 bits, index (x + 2y) mod 16, with a top-left corner and the line x = 2y
    // hidden.
    const BitmapEntry indexed{20,
                              12,
                              4,
                              palette,
                              [](int x, int y) { return quint32(x + 2 * y) % 16; },
                              [](int x, int y) { return (x < 3 && y < 2) || x == 2 * y; }};
    // 10 by 6 at 24 bits, hiding the diagonal and the last column.
    const BitmapEntry colour{
        10,
        6,
        24,
        {},
        [](int x, int y) { return quint32(x * 25) | quint32(y * 40) << 8 | 0xC8u << 16; },
        [](int x, int y) { return x == y || x == 9; }};
    // The 256-wide PNG is listed as 0 by 0, since a directory byte cannot hold 256; the last two
    // values are what the directory's two 16-bit fields carry, checked as bitsOrHotY below.
    return {{png::encode(big), 0, 0, 1, 32},
            {bitmapBytes(deep), 24, 16, 1, 32},
            {bitmapBytes(indexed), 20, 12, 1, 4},
            {bitmapBytes(colour), 10, 6, 1, 24}};
}

// Pillow's name of each transform.
const char* pillowTranspose(Transform t) {
    // "None" tells the comparison script to leave the source picture unturned.
    switch (t) {
        case Transform::Identity:
            return "None";
        case Transform::FlipHorizontal:
            return "FLIP_LEFT_RIGHT";
        case Transform::FlipVertical:
            return "FLIP_TOP_BOTTOM";
        case Transform::Transpose:
            return "TRANSPOSE";
        case Transform::Transverse:
            return "TRANSVERSE";
        case Transform::Rotate90:  // Pillow turns counterclockwise
            return "ROTATE_270";
        case Transform::Rotate180:
            return "ROTATE_180";
        case Transform::Rotate270:
            return "ROTATE_90";
    }
    // Reached only by a value outside the listed transforms.
    return "None";
}

// For each line "SOURCE OUTPUT TRANSPOSE": every picture of both files by
// Pillow and by ImageMagick, the source's turned by Pillow; prints one line
// per picture and reader, "ok" or what differs. A hidden pixel's colour
// need not survive.
constexpr char kCompare[] = R"(
import subprocess, sys
from PIL import Image
def pillow(path):
    icon = Image.open(path)
    return [icon.ico.frame(i).convert('RGBA') for i in range(len(icon.ico.entry))]
def magick(path, count):
    pictures = []
    for i in range(count):
        size = subprocess.run(['/usr/bin/identify', '-format', '%w %h', f'{path}[{i}]'],
                              capture_output=True, text=True, check=True).stdout.split()
        raw = subprocess.run(['/usr/bin/convert', f'{path}[{i}]', '-depth', '8', 'rgba:-'],
                             capture_output=True, check=True).stdout
        pictures.append(Image.frombytes('RGBA', (int(size[0]), int(size[1])), raw))
    return pictures
def shown(picture):
    return [p if p[3] else (0, 0, 0, 0) for p in picture.getdata()]
for line in sys.stdin:
    source, output, how = line.split()
    for reader in ('pillow', 'magick'):
        before = pillow(source) if reader == 'pillow' else magick(source, len(pillow(source)))
        after = pillow(output) if reader == 'pillow' else magick(output, len(before))
        if len(before) != len(after):
            print(output, reader, 'count', len(before), len(after))
            continue
        for i, (a, b) in enumerate(zip(before, after)):
            if how != 'None':
                a = a.transpose(getattr(Image.Transpose, how))
            verdict = 'ok' if a.size == b.size and shown(a) == shown(b) else f'differs {a.size} {b.size}'
            print(output, reader, i, verdict)
)";

// The readers' verdicts, one line each.
QStringList compareWithReaders(const QString& pairs) {
    // The script reads one line per output from stdin; closing the write channel ends its input
    // loop, and the wait allows up to 300000 ms for both readers over every file.
    QProcess python;
    python.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-c"), QString(kCompare)});
    python.write(pairs.toUtf8());
    python.closeWriteChannel();
    // Failures are recorded without stopping, so whatever lines were printed are still returned
    // and the caller's count check reports the shortfall.
    EXPECT_TRUE(python.waitForFinished(300000));
    EXPECT_EQ(python.exitCode(), 0)
        << "python3-pil and imagemagick are installed by scripts/install-deps: "
        << python.readAllStandardError().toStdString();
    return QString::fromUtf8(python.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
}

TEST(IconTurn, EveryPictureIsTurnedInItsOwnKind) {
    const std::vector<test::IconPicture> kinds = fourKinds();
    // Built once; every transform below starts from these same bytes and is compared against the
    // same file on disk.
    const QByteArray source = test::iconFile(kinds);
    QTemporaryDir dir;
    const QString sourcePath = dir.filePath("source.ico");
    test::writeFile(sourcePath, source);
    QString pairs;
    for (const Transform t : kAllTransforms) {
        SCOPED_TRACE(transformName(t).toStdString());
        const QByteArray out = convert(source, FileFormat::Ico, TurnRequest(t), {});
        // Reserved 0 and type 1, read together as one 4-byte number, give 0x10000.
        ASSERT_EQ(readLe(out, 0, 4), 0x10000u);
        ASSERT_EQ(readLe(out, 4, 2), kinds.size());
        // Pictures begin after the 6-byte header and one 16-byte directory row each: 6 + 4 * 16 =
        // 70 for four.
        quint32 next = quint32(6 + 16 * kinds.size());
        for (std::size_t i = 0; i < kinds.size(); ++i) {
            SCOPED_TRACE(i);
            const qsizetype row = 6 + 16 * qsizetype(i);
            // Each directory row holds the entry's byte size at 8 and its offset at 12.
            const quint32 size = readLe(out, row + 8, 4), at = readLe(out, row + 12, 4);
            // Laid out one after another, nothing between or after.
            EXPECT_EQ(at, next);
            next = at + size;
            const QByteArray entry = out.mid(at, size);
            const bool swap = swapsAxes(t);
            const int w = swap ? kinds[i].height : kinds[i].width;
            const int h = swap ? kinds[i].width : kinds[i].height;
            // Masked to a byte, so a turned 256-pixel side is expected as 0.
            EXPECT_EQ(quint8(out[row]), w & 0xFF);
            EXPECT_EQ(quint8(out[row + 1]), h & 0xFF);
            EXPECT_EQ(readLe(out, row + 6, 2), quint32(kinds[i].bitsOrHotY));
            if (i == 0) {
                EXPECT_TRUE(entry.startsWith("\x89PNG")) << "the PNG picture stays PNG";
                continue;
            }
            // Same header, depth and palette; width and height (counting
            // the mask) turned.
            const QByteArray& was = kinds[i].data;
            // The bitmap header keeps the width at offset 4 and the doubled height at 8.
            EXPECT_EQ(readLe(entry, 4, 4), quint32(w));
            EXPECT_EQ(readLe(entry, 8, 4), quint32(2 * h));
            // Bytes 12 to 15 are the plane count and depth.
            EXPECT_EQ(entry.mid(12, 4), was.mid(12, 4));
            // From offset 24: both resolutions, both colour counts and the palette, skipping
            // compression and image size; for the 16-colour entry that is 16 + 64 = 80 bytes.
            EXPECT_EQ(entry.mid(24, 16 + 4 * readLe(was, 32, 4)),
                      was.mid(24, 16 + 4 * readLe(was, 32, 4)));
        }
        // The last entry must end exactly at the end of the file.
        EXPECT_EQ(next, quint32(out.size()));
        const QString outPath = dir.filePath(transformName(t).replace(' ', '_') + ".ico");
        test::writeFile(outPath, out);
        pairs += sourcePath + ' ' + outPath + ' ' + pillowTranspose(t) + '\n';
    }
    const QStringList verdicts = compareWithReaders(pairs);
    // Eight transforms, two readers, four pictures: 64 lines, each of which must say "ok".
    EXPECT_EQ(verdicts.size(), 8 * 2 * 4);
    for (const QString& verdict : verdicts)
        EXPECT_TRUE(verdict.endsWith(" ok")) << verdict.toStdString();
}

TEST(IconTurn, ACursorsHotSpotMovesWithItsPicture) {
    // A .cur name gives the icon format, so cursors go through the same writer.
    EXPECT_EQ(outputFormatForExtension(QStringLiteral("cur")), FileFormat::Ico);
    const BitmapEntry arrow{10,
                            6,
                            24,
                            {},
                            [](int x, int y) { return quint32(x * 20 + y); },
                            [](int x, int y) { return x > 2 * y; }};
    const int hotX = 7, hotY = 1;
    // Type 2 makes the file a cursor, and the last two values are the hot spot (7, 1) instead of
    // planes and depth.
    const QByteArray cursor = test::iconFile({{bitmapBytes(arrow), 10, 6, hotX, hotY}}, 2);
    for (const Transform t : kAllTransforms) {
        SCOPED_TRACE(transformName(t).toStdString());
        const QByteArray out = convert(cursor, FileFormat::Ico, TurnRequest(t), {});
        EXPECT_EQ(readLe(out, 2, 2), 2u) << "still a cursor";
        // Where pixel (7, 1) of a 10 by 6 picture lands after the transform; the directory row at
        // 6 keeps the hot spot's x at +4 and y at +6.
        const Point hot = test::expectedPlace(t, 10, 6, hotX, hotY);
        EXPECT_EQ(readLe(out, 6 + 4, 2), quint32(hot.x));
        EXPECT_EQ(readLe(out, 6 + 6, 2), quint32(hot.y));
    }
}

// PNG data in a bitmap's header, which no bitmap entry can be written back
// as: the turned picture becomes a 32-bit bitmap with alpha.
TEST(IconTurn, APictureWhoseCodingCannotBeKeptBecomes32BitWithAlpha) {
    Image picture;
    picture.width = 6;
    picture.height = 4;
    picture.layout = Image::Layout::Rgba8;
    // Alpha is 0 for every fifth pixel (i % 5 == 0), so hidden pixels are tested too.
    for (int i = 0; i < 24; ++i)
        for (const int v : {i * 10, 255 - i * 10, i % 3 * 100, i % 5 ? 255 : 0})
            picture.pixels.push_back(std::uint8_t(v));
    // A 40-byte header with compression 5 and height 8 (twice 4), whose last 20 bytes are zero,
    // followed directly by PNG data.
    const QByteArray wrapped = le(40, 4) + le(6, 4) + le(8, 4) + le(1, 2) + le(32, 2) + le(5, 4) +
                               QByteArray(20, '\0') + png::encode(picture);
    const QByteArray icon = test::iconFile({{wrapped, 6, 4, 1, 32}});
    // Decoded by the engine itself, as the reference the turned pixels are checked against.
    const Image before = formatRow(FileFormat::Ico).decode(icon, {});
    // One turn swaps the axes and one does not.
    for (const Transform t : {Transform::Rotate90, Transform::FlipVertical}) {
        SCOPED_TRACE(transformName(t).toStdString());
        const QByteArray out = convert(icon, FileFormat::Ico, TurnRequest(t), {});
        // The only entry's offset is in the first directory row at 6 + 12; the entry runs to the
        // end of the file.
        const QByteArray entry = out.mid(readLe(out, 6 + 12, 4));
        // Depth at offset 14, compression at 16.
        EXPECT_EQ(readLe(entry, 14, 2), 32u);
        EXPECT_EQ(readLe(entry, 16, 4), 0u) << "plain pixels";
        EXPECT_EQ(readLe(out, 6 + 6, 2), 32u) << "the directory says so too";
        const Image after = formatRow(FileFormat::Ico).decode(out, {});
        ASSERT_EQ(after.layout, Image::Layout::Rgba8);
        for (int y = 0; y < before.height; ++y)
            for (int x = 0; x < before.width; ++x) {
                const Point p = test::expectedPlace(t, before.width, before.height, x, y);
                const Image::Rgba a = before.rgbaAt(std::size_t(y * before.width + x));
                const Image::Rgba b = after.rgbaAt(std::size_t(p.y * after.width + p.x));
                EXPECT_EQ(a.a, b.a);
                // A hidden pixel's colour is not compared; only its alpha is.
                if (a.a) {
                    EXPECT_TRUE(a.r == b.r && a.g == b.g && a.b == b.b) << x << "," << y;
                }
            }
    }
}

TEST(IconTurn, DamageIsRefusedInWords) {
    const std::vector<test::IconPicture> kinds = fourKinds();
    QByteArray outside = test::iconFile(kinds);
    // The second directory row starts at 6 + 16, and its offset field at + 12; 1 << 24 points far
    // past the file.
    outside.replace(6 + 16 + 12, 4, le(1u << 24, 4));  // the second picture's offset
    QByteArray cut = test::iconFile({kinds[2]});
    // Keeps the 6-byte header, one directory row, the 40-byte bitmap header, the 64-byte palette
    // and 10 bytes of colour rows, where 12 rows of 12 bytes are needed.
    cut.chop(cut.size() - (6 + 16 + 40 + 64 + 10));  // inside the colour rows
    const struct {
        const char* name;
        QByteArray icon;
        const char* says;
    } cases[] = {
        {"picture outside the file", outside, "The icon is damaged: picture 2 of 4 lies outside"},
        {"colours cut short", cut, "The bitmap is incomplete"},
    };
    // Each case must throw an ImageError at the load stage whose message begins with the given
    // words; pictures are counted from 1.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            convert(c.icon, FileFormat::Ico, TurnRequest(Transform::Rotate90), {});
            ADD_FAILURE() << "accepted";
        } catch (const ImageError& e) {
            EXPECT_EQ(e.stage(), Stage::Load);
            EXPECT_TRUE(e.message().startsWith(QLatin1String(c.says))) << e.message().toStdString();
        }
    }
}

}  // namespace
}  // namespace tarnwick
