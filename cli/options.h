// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QStringList>
#include <csignal>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/batch/batchrun.h"
#include "engine/batch/shard.h"

// The command line of tarnwick-cli: its options, their checks and the help.
namespace tarnwick::cli {

enum Exit : int {
    kAllWritten = 0,
    kSomeFailed = 1,
    kUsage = 2,
    kInterrupted = 128 + SIGINT,
    kTerminated = 128 + SIGTERM,
};

constexpr const char* kProgram = "tarnwick-cli";

// What the command line asks for, checked.
struct Request {
    RunOptions options;
    QStringList patterns;
    std::vector<std::string> paths;
    std::string filesFrom;
    std::string reportPath;
    bool nulSeparated = false;
    bool quiet = false;
    bool verbose = false;
    std::optional<Shard> shard;  // --shard: turn only this share of the list
};

// "tarnwick-cli: TEXT", as the program's own messages begin.
QByteArray prefixed(const QByteArray& text);

// Tells a usage error on standard error with the usage line; kUsage.
int usageError(const std::string& message);

// The request, or the exit status when the program ends here (help,
// version, usage error).
std::variant<Request, int> parseCommandLine(int argc, char** argv);

}  // namespace tarnwick::cli
