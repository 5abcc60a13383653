// SPDX-License-Identifier: MIT
#pragma once
// Private to the engine: room on disk for a picture too large to hold, and
// the reading and writing of open files a piece at a time.

#include <QString>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/core/image.h"

namespace tarnwick::io {

// An unlinked temporary file: it has no name from the moment it is made, so
// it never outlives the descriptor, whatever ends the process. It is made in
// TMPDIR (/tmp when unset), or, where that cannot take one, in `besideFolder`
// (an open folder descriptor, usually the output's). Read and written with
// pread and pwrite, never mapped, so that what it holds stays on disk and
// out of the process's resident memory.
class SpillFile {
  public:
    SpillFile() = default;
    ~SpillFile();
    SpillFile(const SpillFile&) = delete;
    SpillFile& operator=(const SpillFile&) = delete;

    // False with `reason` set when neither place takes a file.
    bool open(int besideFolder, QString* reason);
    bool isOpen() const { return fd_ >= 0; }
    int descriptor() const { return fd_; }

  private:
    int fd_ = -1;
};

// Every byte or an error number: pread and pwrite taken up where a short
// transfer left off. A read past the end of the file fails with EIO; a
// write that takes nothing is a full device (ENOSPC).
int readFully(int fd, void* out, std::size_t size, std::uint64_t at);
int writeFully(int fd, const void* data, std::size_t size, std::uint64_t at);

// The system's words for an error number: "No space left on device".
QString errorText(int error);

// The decoded picture on disk in tiles: kTileSide rows by kTileSide columns
// when the turn swaps the axes (a band of the output is then a column of
// tiles), whole rows otherwise. Every tile has a slot of the full size; an
// edge tile's rows are as long as the tile is wide.
class TiledSpill {
  public:
    static constexpr std::size_t kTileSide = 256;
    TiledSpill(int spillBeside, std::size_t width, std::size_t height, std::size_t bytesPerPixel,
               bool columns)
        : width_(width),
          height_(height),
          bpp_(bytesPerPixel),
          tileWidth_(columns ? kTileSide : width) {
        QString reason;
        if (!file_.open(spillBeside, &reason)) throw ImageError(Stage::Save, reason);
        tilesAcross_ = (width_ + tileWidth_ - 1) / tileWidth_;
    }
    std::size_t tilesAcross() const { return tilesAcross_; }
    std::size_t tilesDown() const { return (height_ + kTileSide - 1) / kTileSide; }
    std::size_t tileWidth(std::size_t tx) const {
        return std::min(tileWidth_, width_ - tx * tileWidth_);
    }
    std::size_t tileHeight(std::size_t ty) const {
        return std::min(kTileSide, height_ - ty * kTileSide);
    }

    // A band of kTileSide rows (fewer at the bottom), `stride` apart.
    void writeBand(std::size_t ty, const std::uint8_t* rows, std::size_t stride) {
        const std::size_t h = tileHeight(ty);
        for (std::size_t tx = 0; tx < tilesAcross_; ++tx) {
            const std::size_t rowBytes = tileWidth(tx) * bpp_;
            tile_.resize(h * rowBytes);
            for (std::size_t y = 0; y < h; ++y)
                std::memcpy(tile_.data() + y * rowBytes, rows + y * stride + tx * tileWidth_ * bpp_,
                            rowBytes);
            put(tile_.data(), tile_.size(), offset(ty, tx));
        }
        tile_ = {};
    }

    // The column of tiles tx (all rows, tileWidth(tx) pixels wide), or with
    // whole-row tiles the band ty: packed rows into `out`.
    void readColumn(std::size_t tx, std::vector<std::uint8_t>& out) const {
        const std::size_t rowBytes = tileWidth(tx) * bpp_;
        out.resize(rowBytes * height_);
        for (std::size_t ty = 0; ty < tilesDown(); ++ty)
            get(out.data() + ty * kTileSide * rowBytes, tileHeight(ty) * rowBytes, offset(ty, tx));
    }
    void readBand(std::size_t ty, std::vector<std::uint8_t>& out) const {
        out.resize(tileHeight(ty) * width_ * bpp_);
        get(out.data(), out.size(), offset(ty, 0));
    }

  private:
    std::uint64_t offset(std::size_t ty, std::size_t tx) const {
        return (std::uint64_t{ty} * tilesAcross_ + tx) * kTileSide * tileWidth_ * bpp_;
    }
    void put(const std::uint8_t* data, std::size_t size, std::uint64_t at) {
        if (const int error = io::writeFully(file_.descriptor(), data, size, at); error != 0)
            throw ImageError(Stage::Save,
                             QStringLiteral("Could not write the temporary copy of the picture: "
                                            "%1")
                                 .arg(io::errorText(error)));
    }
    void get(std::uint8_t* out, std::size_t size, std::uint64_t at) const {
        if (const int error = io::readFully(file_.descriptor(), out, size, at); error != 0)
            throw ImageError(Stage::Save,
                             QStringLiteral("Could not read the temporary copy of the picture: "
                                            "%1")
                                 .arg(io::errorText(error)));
    }

    io::SpillFile file_;
    std::size_t width_, height_, bpp_, tileWidth_;
    std::size_t tilesAcross_ = 1;
    std::vector<std::uint8_t> tile_;
};

}  // namespace tarnwick::io
