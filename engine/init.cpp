// SPDX-License-Identifier: MIT
#include "engine/init.h"

#include <QImageReader>
#include <QLoggingCategory>
#include <algorithm>
#include <atomic>
#include <limits>

#include "engine/formats/formattable.h"
#include "engine/metadata/tagedit.h"

namespace tarnwick {
namespace {

std::atomic<bool> gStarted{false};

bool startLibraries() {
    if (!metadata::initialize()) return false;
    // Qt's own default (256 MB) would turn away what our default allows.
    setReaderMemoryLimit(Limits{}.maxDecodedBytes);
    // A reader refused by that limit, or a damaged file, comes back as the
    // file's own error; the warnings of Qt's image plugins (naming no file)
    // would say it again on stderr, between the program's lines.
    QLoggingCategory::setFilterRules(QStringLiteral("qt.gui.imageio*=false"));
    return startFormats();
}

}  // namespace

void setReaderMemoryLimit(std::uint64_t bytes) {
    // Qt counts in whole MiB and takes 0 as no limit at all.
    constexpr std::uint64_t kMiB = 1024 * 1024;
    const std::uint64_t mib =
        std::clamp<std::uint64_t>((bytes + kMiB - 1) / kMiB, 1, std::numeric_limits<int>::max());
    QImageReader::setAllocationLimit(static_cast<int>(mib));
}

bool initializeEngine() {
    static const bool ok = startLibraries();
    gStarted = ok;
    return ok;
}

bool engineStarted() {
    return gStarted;
}

}  // namespace tarnwick
