// SPDX-License-Identifier: MIT
#include "cli/shard.h"

#include <cstdlib>

namespace tarnwick::cli {

const char* const kShardOptionText =
    "Turn only share K of N of the list (K from 1 to N), naming every file as one run over "
    "the whole list would, so N shards into one folder write what one run does; shares are "
    "neighbouring files balanced by their bytes. slurm takes K and N from a job array's "
    "SLURM_ARRAY_TASK_ID, _MIN and _COUNT; k8s from an indexed Job's JOB_COMPLETION_INDEX "
    "and TARNWICK_SHARD_COUNT";

// Hands parseShard a lookup into this process's environment, so the slurm and k8s forms read their
// variables from it.
ShardChoice shardFromCommandLine(const std::string& value) {
    return parseShard(QString::fromStdString(value),
                      [](const char* name) -> const char* { return std::getenv(name); });
}

// Weighs each source once. The share is the part at shard.index of those weights split into
// shard.count parts, and listWeight is the sum over the whole list.
ShardPlan planShard(const QStringList& sources, Shard shard) {
    const std::vector<std::uint64_t> weights = sourceWeights(sources);
    ShardPlan plan;
    plan.shard = shard;
    plan.share = splitIntoShares(weights, shard.count)[std::size_t(shard.index)];
    plan.listFiles = int(sources.size());
    for (const std::uint64_t w : weights) plan.listWeight += w;
    plan.digest = listDigest(sources, weights);
    return plan;
}

// share.begin counts from 0 and share.end is one past the last, so first is begin + 1 and last is
// end. A begin of 13 and an end of 26 give first 14 and last 26.
QByteArray shardReportLine(const ShardPlan& plan) {
    const auto number = [](auto n) { return QByteArray::number(n); };
    return "{\"shard\":\"" + shardText(plan.shard).toUtf8() +
           "\",\"list\":{\"files\":" + number(plan.listFiles) +
           ",\"weight\":" + number(qulonglong(plan.listWeight)) + ",\"digest\":\"" + plan.digest +
           "\"},\"share\":{\"first\":" + number(plan.share.begin + 1) +
           ",\"last\":" + number(plan.share.end) + ",\"files\":" + number(plan.share.files()) +
           ",\"weight\":" + number(qulonglong(plan.share.weight)) + "}}\n";
}

QByteArray shardSummary(const ShardPlan& plan) {
    const QByteArray shard = "Shard " + shardText(plan.shard).toUtf8();
    const QByteArray list =
        " of " + QByteArray::number(plan.listFiles) + " (list " + plan.digest + ")";
    if (plan.share.files() == 0) return shard + ": no files" + list;
    // A list of zero bytes gives 0.0 instead of a division by zero. A share of 3 MB out of 12 MB
    // shows "25.0% of the bytes".
    const auto percent =
        plan.listWeight == 0 ? 0.0 : 100.0 * double(plan.share.weight) / double(plan.listWeight);
    return shard + ": files " + QByteArray::number(plan.share.begin + 1) + " to " +
           QByteArray::number(plan.share.end) + list + ", " + QByteArray::number(percent, 'f', 1) +
           "% of the bytes";
}

}  // namespace tarnwick::cli
