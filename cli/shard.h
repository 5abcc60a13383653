// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QStringList>
#include <string>

#include "engine/batch/shard.h"

// --shard: which share of the list this process turns, and how it says so.
namespace tarnwick::cli {

extern const char* const kShardOptionText;

// The value of --shard read with this process's environment.
ShardChoice shardFromCommandLine(const std::string& value);

// This process's share of the gathered list.
struct ShardPlan {
    Shard shard;
    ShardShare share;
    int listFiles = 0;
    std::uint64_t listWeight = 0;
    QByteArray digest;  // listDigest: equal in every shard that saw the same list
};
ShardPlan planShard(const QStringList& sources, Shard shard);

// The report's first line in a shard: the shard, the list it was cut from
// and its share of it, as one JSON object without a "source".
QByteArray shardReportLine(const ShardPlan& plan);

// One line for standard error: "Shard 2/4: files 14 to 26 of 50, ...".
QByteArray shardSummary(const ShardPlan& plan);

}  // namespace tarnwick::cli
