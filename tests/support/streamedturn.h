// SPDX-License-Identifier: MIT
#pragma once
// A format's streamed turn run the way the batch run calls it: from one
// temporary file into another.

#include <gtest/gtest.h>

#include <QByteArray>
#include <QFile>
#include <QTemporaryFile>
#include <cstdint>
#include <functional>
#include <optional>

#include "engine/formats/formattable.h"

namespace tarnwick::test {

using StreamedTurn = bool (*)(const StreamedFiles& files, const TurnRequest& request,
                              const CodecOptions& options);

// What `turn` writes for `source`; nothing when it leaves the file to the
// whole turn, which it must do before it opens the output. `opened` runs
// when the output is opened.
inline std::optional<QByteArray> streamedTurnOf(StreamedTurn turn, const QByteArray& source,
                                                const TurnRequest& request,
                                                const CodecOptions& options,
                                                const std::function<void()>& opened = {}) {
    QTemporaryFile in, out;
    EXPECT_TRUE(in.open() && out.open());
    in.write(source);
    in.flush();
    StreamedFiles files;
    files.source = in.handle();
    files.sourceSize = std::uint64_t(source.size());
    bool outputOpened = false;
    files.openOutput = [&](QString*) {
        outputOpened = true;
        if (opened) opened();
        return out.handle();
    };
    if (!turn(files, request, options)) {
        EXPECT_FALSE(outputOpened);
        return std::nullopt;
    }
    QFile written(out.fileName());
    EXPECT_TRUE(written.open(QIODevice::ReadOnly));
    return written.readAll();
}

}  // namespace tarnwick::test
