// SPDX-License-Identifier: MIT
#include "engine/batch/memorybudget.h"

#include <unistd.h>

#include <QFileInfo>
#include <algorithm>
#include <fstream>

#include "engine/formats/formattable.h"
#include "engine/io/filehead.h"

namespace tarnwick {
namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

}  // namespace

std::uint64_t defaultMemoryBudget() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGE_SIZE);
    std::uint64_t physical = pages > 0 && pageSize > 0
                                 ? static_cast<std::uint64_t>(pages) * std::uint64_t(pageSize)
                                 : 4096 * kMiB;
    std::ifstream limit("/sys/fs/cgroup/memory.max");
    std::uint64_t cgroup = 0;
    if (limit >> cgroup && cgroup > 0) physical = std::min(physical, cgroup);
    return std::max<std::uint64_t>(physical / 10, 512 * kMiB);
}

std::uint64_t estimateWorkingSet(const QString& path, const Limits& limits) {
    const io::FileHead in(path);
    if (!in.ok()) return 0;  // fails at once when it is read
    char magic[32] = {};
    const std::size_t n = in.size() < sizeof magic ? std::size_t(in.size()) : sizeof magic;
    in.read(0, magic, n);
    const FormatRow& row = formatRow(sniffFormat(QByteArrayView(magic, qsizetype(n))));
    const bool sameFormat = row.id == outputFormatForExtension(QFileInfo(path).suffix().toLower());
    const Footprint r = row.footprint ? row.footprint(in, sameFormat, limits) : Footprint{};

    const std::uint64_t source = in.size();
    const long double raster = static_cast<long double>(r.width) * r.height * r.bytesPerPixel;
    if (r.noRaster) return 2 * source;
    // Read and written a piece at a time: neither file is held.
    if (r.streamed > 0) return r.streamed;
    if (r.rasterBytes() == 0) {
        // Unknown layout: compressed pictures rarely grow past ten times
        // their file, and the size limit caps what a file may decode to.
        return source + std::min<std::uint64_t>(source * 10, limits.maxDecodedBytes);
    }
    if (raster > static_cast<long double>(limits.maxDecodedBytes)) return source;
    return 2 * source + r.held();
}

}  // namespace tarnwick
