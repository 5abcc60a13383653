// SPDX-License-Identifier: MIT
#pragma once
// Private to the engine: room on disk for a picture too large to hold, and
// the reading and writing of open files a piece at a time.

#include <QString>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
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

// The decoded picture on disk in tiles: `tileRows` rows by kTileSide
// columns when the turn swaps the axes (a band of the output is then a
// column of tiles), whole rows otherwise. Every tile has a slot of the full
// size; an edge tile's rows are as long as the tile is wide. Rows of tiles
// take turns among `files` files: a file takes one write at a time, so rows
// written at once by several threads go to files of their own.
class TiledSpill {
  public:
    static constexpr std::size_t kTileSide = 256;

    TiledSpill(int spillBeside, std::size_t width, std::size_t height, std::size_t bytesPerPixel,
               bool columns, std::size_t tileRows = kTileSide, std::size_t files = 1)
        : width_(width),
          height_(height),
          bpp_(bytesPerPixel),
          tileWidth_(columns ? kTileSide : width),
          tileRows_(std::max<std::size_t>(tileRows, 1)),
          fileCount_(std::max<std::size_t>(files, 1)),
          files_(std::make_unique<io::SpillFile[]>(fileCount_)) {
        QString reason;
        for (std::size_t k = 0; k < fileCount_; ++k)
            if (!files_[k].open(spillBeside, &reason)) throw ImageError(Stage::Save, reason);
        tilesAcross_ = (width_ + tileWidth_ - 1) / tileWidth_;
    }

    std::size_t tilesAcross() const { return tilesAcross_; }
    std::size_t tilesDown() const { return (height_ + tileRows_ - 1) / tileRows_; }
    std::size_t tileWidth(std::size_t tx) const {
        return std::min(tileWidth_, width_ - tx * tileWidth_);
    }
    std::size_t tileHeight(std::size_t ty) const {
        return std::min(tileRows_, height_ - ty * tileRows_);
    }

    // Rows [first, first + count) of the picture, `stride` apart. Calls for
    // rows of their own may run at once on several threads. Whole tiles lie
    // one after another in their file and go out a few at a time, in writes
    // that cover whole pages of the file's cache.
    void writeRows(std::size_t first, std::size_t count, const std::uint8_t* rows,
                   std::size_t stride) const {
        constexpr std::size_t kWriteBytes = std::size_t{1} << 20;
        std::vector<std::uint8_t> pending;
        if (stride != tileWidth_ * bpp_)
            pending.reserve(kWriteBytes + tileRows_ * tileWidth_ * bpp_);
        std::uint64_t pendingAt = 0;
        std::size_t pendingTy = 0;
        const auto flush = [&] {
            if (!pending.empty()) put(pendingTy, pending.data(), pending.size(), pendingAt);
            pending.clear();
        };
        while (count > 0) {
            const std::size_t ty = first / tileRows_;
            const std::size_t inTile = first - ty * tileRows_;
            const std::size_t n = std::min(count, tileHeight(ty) - inTile);
            for (std::size_t tx = 0; tx < tilesAcross_; ++tx) {
                const std::size_t rowBytes = tileWidth(tx) * bpp_;
                const std::uint64_t at = offset(ty, tx) + inTile * rowBytes;
                const std::uint8_t* from = rows + tx * tileWidth_ * bpp_;
                if (stride == rowBytes) {
                    put(ty, from, n * rowBytes, at);
                    continue;
                }
                if (!pending.empty() && (pendingTy != ty || pendingAt + pending.size() != at))
                    flush();
                if (pending.empty()) {
                    pendingAt = at;
                    pendingTy = ty;
                }
                const std::size_t end = pending.size();
                pending.resize(end + n * rowBytes);
                for (std::size_t y = 0; y < n; ++y)
                    std::memcpy(pending.data() + end + y * rowBytes, from + y * stride, rowBytes);
                if (pending.size() >= kWriteBytes) flush();
            }
            first += n;
            count -= n;
            rows += n * stride;
        }
        flush();
    }

    // The row of tiles ty (tileHeight(ty) rows), `stride` apart.
    void writeBand(std::size_t ty, const std::uint8_t* rows, std::size_t stride) const {
        writeRows(ty * tileRows_, tileHeight(ty), rows, stride);
    }

    // The column of tiles tx (all rows, tileWidth(tx) pixels wide), or with
    // whole-row tiles the band ty: packed rows into `out`.
    void readColumn(std::size_t tx, std::vector<std::uint8_t>& out) const {
        const std::size_t rowBytes = tileWidth(tx) * bpp_;
        out.resize(rowBytes * height_);
        for (std::size_t ty = 0; ty < tilesDown(); ++ty)
            get(ty, out.data() + ty * tileRows_ * rowBytes, tileHeight(ty) * rowBytes,
                offset(ty, tx));
    }
    void readBand(std::size_t ty, std::vector<std::uint8_t>& out) const {
        out.resize(tileHeight(ty) * width_ * bpp_);
        get(ty, out.data(), out.size(), offset(ty, 0));
    }

  private:
    // Within the file of the row of tiles ty.
    std::uint64_t offset(std::size_t ty, std::size_t tx) const {
        return (std::uint64_t{ty / fileCount_} * tilesAcross_ + tx) * tileRows_ * tileWidth_ * bpp_;
    }
    int fileOf(std::size_t ty) const { return files_[ty % fileCount_].descriptor(); }
    void put(std::size_t ty, const std::uint8_t* data, std::size_t size, std::uint64_t at) const {
        if (const int error = io::writeFully(fileOf(ty), data, size, at); error != 0)
            throw ImageError(Stage::Save,
                             QStringLiteral("Could not write the temporary copy of the picture: "
                                            "%1")
                                 .arg(io::errorText(error)));
    }
    void get(std::size_t ty, std::uint8_t* out, std::size_t size, std::uint64_t at) const {
        if (const int error = io::readFully(fileOf(ty), out, size, at); error != 0)
            throw ImageError(Stage::Save,
                             QStringLiteral("Could not read the temporary copy of the picture: "
                                            "%1")
                                 .arg(io::errorText(error)));
    }

    std::size_t width_, height_, bpp_, tileWidth_, tileRows_, fileCount_;
    std::size_t tilesAcross_ = 1;
    std::unique_ptr<io::SpillFile[]> files_;
};

}  // namespace tarnwick::io
