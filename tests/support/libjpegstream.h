// SPDX-License-Identifier: MIT
#pragma once
// JPEG streams made by libjpeg's own compressor, for fixtures that need
// what TurboJPEG's simple interface does not set: restart intervals, scan
// scripts.
#include <QByteArray>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <vector>

// After <cstdio>, which libjpeg's header needs.
#include <jpeglib.h>

namespace tarnwick::test {

// A 4:4:4 RGB stream of width x height. `configure(c)` sets what the fixture
// is about after libjpeg's defaults (anything it points libjpeg to must
// live until this returns); `sample(i, y)` is byte i of row y.
template <typename Configure, typename Sample>
QByteArray libjpegStream(int width, int height, const Configure& configure, const Sample& sample) {
    jpeg_compress_struct c{};
    jpeg_error_mgr errors{};
    c.err = jpeg_std_error(&errors);
    jpeg_create_compress(&c);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = JDIMENSION(width);
    c.image_height = JDIMENSION(height);
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    for (int ci = 0; ci < 3; ++ci)
        c.comp_info[ci].h_samp_factor = c.comp_info[ci].v_samp_factor = 1;
    configure(c);
    jpeg_start_compress(&c, TRUE);
    std::vector<JSAMPLE> row(std::size_t(width) * 3);
    while (c.next_scanline < c.image_height) {
        for (std::size_t i = 0; i < row.size(); ++i)
            row[i] = JSAMPLE(sample(i, std::size_t(c.next_scanline)) & 0xFF);
        JSAMPROW rows[] = {row.data()};
        jpeg_write_scanlines(&c, rows, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    const QByteArray stream(reinterpret_cast<const char*>(out), qsizetype(size));
    std::free(out);
    return stream;
}

}  // namespace tarnwick::test
