// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

// Shards: one list cut into N shares that separate processes, on one machine
// or many, turn on their own. Every shard plans the names of the whole list
// (see planOutputs), so N shards into one folder write what one run would.
// A share is a run of neighbouring list positions whose bytes come closest to
// a just part of the whole; the cut follows from the names and the sizes of
// the sources alone, so every machine that sees the same list cuts it alike.
namespace tarnwick {

// Shard `index` of `count`, counted from 0 here; people count from 1.
struct Shard {
    int index = 0;
    int count = 1;
    friend bool operator==(const Shard&, const Shard&) = default;
};

// The most shards a list is cut into; more than job arrays and indexed Jobs
// allow.
inline constexpr int kMaxShards = 1000000;

// An environment variable's value, or null when it is not set.
using EnvironmentLookup = std::function<const char*(const char* name)>;

// What --shard names: "K/N" with K from 1 to N; "slurm", from the job
// array's SLURM_ARRAY_TASK_ID, _MIN, _COUNT (and _STEP, _MAX where set);
// "k8s", from an indexed Job's JOB_COMPLETION_INDEX and TARNWICK_SHARD_COUNT.
struct ShardChoice {
    std::optional<Shard> shard;
    QString error;  // why not, when there is no shard
};
ShardChoice parseShard(const QString& text, const EnvironmentLookup& environment);

// How the shard is said to people: "2/4", counted from 1.
QString shardText(Shard shard);

// What a file weighs in the cut: its size, and a block for the work every
// file costs however small it is. A file that cannot be looked at weighs the
// block alone.
inline constexpr std::uint64_t kFileWeightBase = 4096;
std::vector<std::uint64_t> sourceWeights(const QStringList& sources);

// One share: list positions [begin, end), and their weights added up.
struct ShardShare {
    int begin = 0;
    int end = 0;
    std::uint64_t weight = 0;
    int files() const { return end - begin; }
};

// All `count` shares of a list by its weights, in shard order; together they
// hold every position once. A file belongs to the share in which the middle
// of its weight falls, so no share is more than a file's weight away from
// its just part. Shares may be empty when there are more shards than files.
std::vector<ShardShare> splitIntoShares(const std::vector<std::uint64_t>& weights, int count);

// A short fingerprint of the list as the cut saw it (names and weights), the
// same on every machine that cut the same list.
QByteArray listDigest(const QStringList& sources, const std::vector<std::uint64_t>& weights);

}  // namespace tarnwick
