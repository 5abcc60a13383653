#include "engine/init.h"

#include <turbojpeg.h>

#include <QImageReader>
#include <atomic>

#include "engine/formats/codecs.h"
#include "engine/io/deleter.h"
#include "engine/metadata/tagedit.h"

namespace tarnwick {
namespace {

std::atomic<bool> gStarted{false};

bool startLibraries() {
    if (!metadata::initialize()) return false;
    tiff::installMessageHandlers();
    // Qt's readers refuse pictures over their own allocation limit (256 MB),
    // which would turn away what our own limit allows; that limit is checked
    // from the header before any reader runs. The setting is process-wide,
    // so it is made here, before any worker reads.
    QImageReader::setAllocationLimit(0);
    const io::Owned<void, tjDestroy> handle(tjInitTransform());
    return handle != nullptr;
}

}  // namespace

bool initializeEngine() {
    static const bool ok = startLibraries();
    gStarted = ok;
    return ok;
}

bool engineStarted() {
    return gStarted;
}

}  // namespace tarnwick
