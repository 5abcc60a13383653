// SPDX-License-Identifier: MIT
#include "engine/batch/shard.h"

#include <sys/stat.h>

#include <QCryptographicHash>
#include <charconv>
#include <string>

#include "engine/io/nativename.h"

namespace tarnwick {

namespace {

// A whole number written with digits only: no sign, no space, no base.
std::optional<long long> wholeNumber(const std::string& text) {
    // Text longer than 18 digits is refused before parsing, so every accepted value fits in long
    // long. from_chars already rejects '+' and spaces. The first-character test rejects the '-' it
    // would take, and stop != end rejects trailing text such as "3x".
    if (text.empty() || text.size() > 18) return std::nullopt;
    long long value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc() || stop != end || text[0] == '-') return std::nullopt;
    return value;
}

// Either a value, or the message to show for why there is none.
struct EnvNumber {
    std::optional<long long> value;
    QString error;
};

// An unset variable gives the caller's whenUnset text as the error. A variable that is set but not
// a whole number gives a message quoting its text.
EnvNumber environmentNumber(const EnvironmentLookup& environment, const char* name,
                            const QString& whenUnset) {
    const char* raw = environment(name);
    if (!raw) return {std::nullopt, whenUnset};
    const std::optional<long long> value = wholeNumber(raw);
    if (!value)
        return {std::nullopt, QStringLiteral("%1 is '%2', not a whole number")
                                  .arg(QLatin1String(name), QString::fromUtf8(raw))};
    return {value, {}};
}

ShardChoice failed(const QString& why) {
    return {std::nullopt, why};
}

// ID, COUNT and MIN must all be set. STEP is optional and defaults to 1, and an unset STEP gives
// no error.
ShardChoice fromSlurm(const EnvironmentLookup& environment) {
    const QString notArray = QStringLiteral(
        "slurm needs %1, which is not set: run it as a task of a job array "
        "(sbatch --array)");
    const EnvNumber id = environmentNumber(environment, "SLURM_ARRAY_TASK_ID",
                                           notArray.arg(QLatin1String("SLURM_ARRAY_TASK_ID")));
    if (!id.value) return failed(id.error);
    const EnvNumber count =
        environmentNumber(environment, "SLURM_ARRAY_TASK_COUNT",
                          notArray.arg(QLatin1String("SLURM_ARRAY_TASK_COUNT")));
    if (!count.value) return failed(count.error);
    const EnvNumber min = environmentNumber(environment, "SLURM_ARRAY_TASK_MIN",
                                            notArray.arg(QLatin1String("SLURM_ARRAY_TASK_MIN")));
    if (!min.value) return failed(min.error);
    long long step = 1;
    if (environment("SLURM_ARRAY_TASK_STEP")) {
        const EnvNumber given = environmentNumber(environment, "SLURM_ARRAY_TASK_STEP", {});
        if (!given.value) return failed(given.error);
        step = *given.value;
    }
    if (*count.value < 1 || *count.value > kMaxShards)
        return failed(QStringLiteral("SLURM_ARRAY_TASK_COUNT is %1, not from 1 to %2")
                          .arg(*count.value)
                          .arg(kMaxShards));
    // wholeNumber refuses negatives, so a step below 1 can only be 0.
    if (step < 1) return failed(QStringLiteral("SLURM_ARRAY_TASK_STEP is 0"));
    // The array must be one evenly spaced range, or the task numbers do not
    // say which share is whose.
    const QString notRange = QStringLiteral(
        "the job array is not one evenly spaced range (task %1; %2 tasks from %3 by %4%5): "
        "give it as --array=A-B or --array=A-B:STEP");
    const auto rangeError = [&](const QString& maxText) {
        return failed(
            notRange.arg(*id.value).arg(*count.value).arg(*min.value).arg(step).arg(maxText));
    };
    if (const char* rawMax = environment("SLURM_ARRAY_TASK_MAX")) {
        const EnvNumber max = environmentNumber(environment, "SLURM_ARRAY_TASK_MAX", {});
        if (!max.value) return failed(max.error);
        // When MAX is set it must equal the last task of the range. With min 10, count 4 and step
        // 5, max must be 10 + 3 × 5 = 25.
        if (*max.value != *min.value + (*count.value - 1) * step)
            return rangeError(QStringLiteral(" to %1").arg(QString::fromUtf8(rawMax)));
    }
    // With min 10, step 5 and count 4, task 20 gives offset 10, which is a multiple of 5, so the
    // share index is 2 and the result is Shard{2,4}. Task 12 gives offset 2, not a multiple of 5,
    // so it is an error.
    const long long offset = *id.value - *min.value;
    if (offset < 0 || offset % step != 0 || offset / step >= *count.value) return rangeError({});
    return {Shard{int(offset / step), int(*count.value)}, {}};
}

// The Job's index is counted from 0 and is used as it stands. The count comes from a separate
// variable and must be above the index.
ShardChoice fromKubernetes(const EnvironmentLookup& environment) {
    const EnvNumber index = environmentNumber(
        environment, "JOB_COMPLETION_INDEX",
        QStringLiteral("k8s needs JOB_COMPLETION_INDEX, which is not set: run it in a "
                       "Job with completionMode: Indexed"));
    if (!index.value) return failed(index.error);
    const EnvNumber count = environmentNumber(
        environment, "TARNWICK_SHARD_COUNT",
        QStringLiteral("k8s needs TARNWICK_SHARD_COUNT, which is not set: set it in the "
                       "Job's pod template to the Job's completions"));
    if (!count.value) return failed(count.error);
    if (*count.value < 1 || *count.value > kMaxShards)
        return failed(QStringLiteral("TARNWICK_SHARD_COUNT is %1, not from 1 to %2")
                          .arg(*count.value)
                          .arg(kMaxShards));
    if (*index.value >= *count.value)
        return failed(QStringLiteral("JOB_COMPLETION_INDEX %1 is not below TARNWICK_SHARD_COUNT "
                                     "%2: set it to the Job's completions")
                          .arg(*index.value)
                          .arg(*count.value));
    return {Shard{int(*index.value), int(*count.value)}, {}};
}

}  // namespace

ShardChoice parseShard(const QString& text, const EnvironmentLookup& environment) {
    // Only the exact words select a scheduler. Any other text is read as K/N, split at the first
    // '/', so "1/2/3" fails because "2/3" is not a whole number.
    if (text == QLatin1String("slurm")) return fromSlurm(environment);
    if (text == QLatin1String("k8s")) return fromKubernetes(environment);
    const qsizetype slash = text.indexOf(QLatin1Char('/'));
    const std::optional<long long> k =
        slash < 0 ? std::nullopt : wholeNumber(text.left(slash).toStdString());
    const std::optional<long long> n =
        slash < 0 ? std::nullopt : wholeNumber(text.mid(slash + 1).toStdString());
    if (!k || !n)
        return failed(QStringLiteral("'%1' names no shard: give K/N with K from 1 to N (2/4 is "
                                     "the second of four), slurm or k8s")
                          .arg(text));
    if (*n < 1 || *n > kMaxShards)
        return failed(QStringLiteral("'%1' asks for %2 shards; give 1 to %3")
                          .arg(text)
                          .arg(*n)
                          .arg(kMaxShards));
    if (*k == 0)
        return failed(QStringLiteral("'%1': shards are counted from 1, so K goes from 1 to %2 "
                                     "(for an index counted from 0, give K+1)")
                          .arg(text)
                          .arg(*n));
    if (*k > *n)
        return failed(QStringLiteral("'%1': there is no shard %2 of %3; K goes from 1 to %3")
                          .arg(text)
                          .arg(*k)
                          .arg(*n));
    // K counts from 1 and the index counts from 0: "2/4" gives Shard{1,4}.
    return {Shard{int(*k - 1), int(*n)}, {}};
}

QString shardText(Shard shard) {
    // The inverse of parseShard's K/N form: Shard{1,4} gives "2/4".
    return QStringLiteral("%1/%2").arg(shard.index + 1).arg(shard.count);
}

std::vector<std::uint64_t> sourceWeights(const QStringList& sources) {
    std::vector<std::uint64_t> weights;
    weights.reserve(std::size_t(sources.size()));
    for (const QString& source : sources) {
        struct stat info {};
        // stat follows links. A source that is missing, not a regular file or empty gets the base
        // weight only, so every source still weighs something.
        const bool sized = ::stat(io::toNativeName(source).constData(), &info) == 0 &&
                           S_ISREG(info.st_mode) && info.st_size > 0;
        weights.push_back(kFileWeightBase + (sized ? std::uint64_t(info.st_size) : 0));
    }
    return weights;
}

std::vector<ShardShare> splitIntoShares(const std::vector<std::uint64_t>& weights, int count) {
    count = std::max(count, 1);
    std::uint64_t total = 0;
    for (const std::uint64_t w : weights) total += w;
    // Where share k begins: k / count of the total, rounded down, worked out
    // without a product that could overflow.
    const auto boundary = [&](int k) {
        const auto n = std::uint64_t(count);
        // Splitting total into quotient and remainder keeps each product small. With total 10 and
        // count 3, the boundaries are 3 and 6.
        return total / n * std::uint64_t(k) + total % n * std::uint64_t(k) / n;
    };
    std::vector<ShardShare> shares(static_cast<std::size_t>(count));
    int shard = 0;
    std::uint64_t before = 0;
    for (std::size_t i = 0; i < weights.size(); ++i) {
        // Each file goes to the share whose range holds the file's midpoint. With weights 4, 4, 4
        // and count 2, the boundary is 6: midpoints 2, 6 and 10 give shares [0,1) of weight 4 and
        // [1,3) of weight 8.
        const std::uint64_t middle = before + weights[i] / 2;
        // When one file's midpoint passes several boundaries at once, the shares in between close
        // with begin equal to end, and stay empty.
        while (shard + 1 < count && middle >= boundary(shard + 1)) {
            shares[std::size_t(shard)].end = int(i);
            ++shard;
            shares[std::size_t(shard)].begin = int(i);
        }
        shares[std::size_t(shard)].weight += weights[i];
        before += weights[i];
    }
    shares[std::size_t(shard)].end = int(weights.size());
    // Shares never reached are left empty at the end of the list, so every share has a range.
    for (auto k = std::size_t(shard) + 1; k < shares.size(); ++k)
        shares[k].begin = shares[k].end = int(weights.size());
    return shares;
}

QByteArray listDigest(const QStringList& sources, const std::vector<std::uint64_t>& weights) {
    QCryptographicHash hash(QCryptographicHash::Sha256);
    for (qsizetype i = 0; i < sources.size(); ++i) {
        // A NUL separates the name from its weight because native file names cannot contain one.
        // Including the weight means a changed size gives a different digest.
        hash.addData(io::toNativeName(sources[i]));
        hash.addData(QByteArrayView("\0", 1));
        hash.addData(QByteArray::number(qulonglong(weights[std::size_t(i)])) + '\n');
    }
    // Sixteen hex characters, the first eight bytes of the SHA-256.
    return hash.result().toHex().left(16);
}

}  // namespace tarnwick
