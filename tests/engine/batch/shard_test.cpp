// SPDX-License-Identifier: MIT
#include "engine/batch/shard.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QMap>
#include <QTemporaryDir>
#include <map>
#include <string>

#include "engine/batch/batchrun.h"
#include "tests/support/testfiles.h"

using namespace tarnwick;

namespace {

using Environment = std::map<std::string, std::string>;

// Gives parseShard a lookup over the map instead of the process environment. A missing name yields
// nullptr, and the returned c_str() points into the map, which outlives the call.
ShardChoice parseWith(const QString& text, const Environment& environment) {
    return parseShard(text, [&](const char* name) -> const char* {
        const auto found = environment.find(name);
        return found == environment.end() ? nullptr : found->second.c_str();
    });
}

struct ParseCase {
    const char* text;
    Environment environment;
    // nullopt means the text must be refused.
    std::optional<Shard> expected;  // nullopt: refused
    // Checked only for refused rows; the empty default matches any message.
    const char* errorPart = "";     // part of the refusal's text
};

TEST(ShardTest, ParsesGivenAndEnvironmentShardsAndRefusesBadOnes) {
    // Four tasks numbered 0 to 3; task ID 2 is shard index 2 of 4.
    const Environment slurm4From0 = {{"SLURM_ARRAY_TASK_ID", "2"},
                                     {"SLURM_ARRAY_TASK_MIN", "0"},
                                     {"SLURM_ARRAY_TASK_MAX", "3"},
                                     {"SLURM_ARRAY_TASK_COUNT", "4"}};
    // The same array numbered 1 to 4: ID 4 minus MIN 1 gives index 3.
    Environment slurmFrom1 = slurm4From0;
    slurmFrom1["SLURM_ARRAY_TASK_ID"] = "4";
    slurmFrom1["SLURM_ARRAY_TASK_MIN"] = "1";
    slurmFrom1["SLURM_ARRAY_TASK_MAX"] = "4";
    // IDs step by 4 from 100: (108 - 100) / 4 = 2, and (112 - 100) / 4 + 1 = 4 tasks, matching
    // COUNT.
    const Environment slurmStepped = {{"SLURM_ARRAY_TASK_ID", "108"},
                                      {"SLURM_ARRAY_TASK_MIN", "100"},
                                      {"SLURM_ARRAY_TASK_MAX", "112"},
                                      {"SLURM_ARRAY_TASK_STEP", "4"},
                                      {"SLURM_ARRAY_TASK_COUNT", "4"}};
    // --array=1,2,5: three tasks that are not one evenly spaced range.
    const Environment slurmList = {{"SLURM_ARRAY_TASK_ID", "5"},
                                   {"SLURM_ARRAY_TASK_MIN", "1"},
                                   {"SLURM_ARRAY_TASK_MAX", "5"},
                                   {"SLURM_ARRAY_TASK_COUNT", "3"}};
    // Each of these breaks one variable, so the refusal must name that variable.
    Environment slurmNoMin = slurm4From0;
    slurmNoMin.erase("SLURM_ARRAY_TASK_MIN");
    Environment slurmBadCount = slurm4From0;
    slurmBadCount["SLURM_ARRAY_TASK_COUNT"] = "four";
    // With MAX gone and ID 4, past the three others, the row expects the range refusal, not a
    // missing-variable one.
    Environment slurmOutside = slurm4From0;
    slurmOutside.erase("SLURM_ARRAY_TASK_MAX");
    slurmOutside["SLURM_ARRAY_TASK_ID"] = "4";
    // JOB_COMPLETION_INDEX counts from 0, and the shard count comes from TARNWICK_SHARD_COUNT, so
    // index 3 of 3 is out of range.
    const Environment k8s = {{"JOB_COMPLETION_INDEX", "0"}, {"TARNWICK_SHARD_COUNT", "3"}};
    const Environment k8sLast = {{"JOB_COMPLETION_INDEX", "2"}, {"TARNWICK_SHARD_COUNT", "3"}};
    const Environment k8sBeyond = {{"JOB_COMPLETION_INDEX", "3"}, {"TARNWICK_SHARD_COUNT", "3"}};
    const Environment k8sNoCount = {{"JOB_COMPLETION_INDEX", "1"}};
    const Environment k8sNegative = {{"JOB_COMPLETION_INDEX", "-1"}, {"TARNWICK_SHARD_COUNT", "3"}};

    // "a/b" counts a from 1 and maps to Shard{a-1, b}, with b from 1 to 1000000. A sign, a space,
    // hex, a third part or an overflowing number is refused as naming no shard. "SLURM" in
    // capitals is refused, so the keyword is matched by case.
    const ParseCase cases[] = {
        {"1/1", {}, Shard{0, 1}},
        {"2/4", {}, Shard{1, 4}},
        {"4/4", {}, Shard{3, 4}},
        {"1000000/1000000", {}, Shard{999999, 1000000}},
        {"0/4", {}, std::nullopt, "counted from 1"},
        {"5/4", {}, std::nullopt, "no shard 5 of 4"},
        {"1/0", {}, std::nullopt, "give 1 to"},
        {"1/1000001", {}, std::nullopt, "give 1 to 1000000"},
        {"2", {}, std::nullopt, "names no shard"},
        {"2/", {}, std::nullopt, "names no shard"},
        {"/4", {}, std::nullopt, "names no shard"},
        {"+2/4", {}, std::nullopt, "names no shard"},
        {"-1/4", {}, std::nullopt, "names no shard"},
        {" 2/4", {}, std::nullopt, "names no shard"},
        {"2/4/8", {}, std::nullopt, "names no shard"},
        {"0x2/4", {}, std::nullopt, "names no shard"},
        {"99999999999999999999/4", {}, std::nullopt, "names no shard"},
        {"SLURM", slurm4From0, std::nullopt, "names no shard"},
        {"slurm", slurm4From0, Shard{2, 4}},
        {"slurm", slurmFrom1, Shard{3, 4}},
        {"slurm", slurmStepped, Shard{2, 4}},
        {"slurm", slurmList, std::nullopt, "not one evenly spaced range"},
        {"slurm", slurmOutside, std::nullopt, "not one evenly spaced range"},
        {"slurm", {}, std::nullopt, "SLURM_ARRAY_TASK_ID, which is not set"},
        {"slurm", slurmNoMin, std::nullopt, "SLURM_ARRAY_TASK_MIN, which is not set"},
        {"slurm", slurmBadCount, std::nullopt, "SLURM_ARRAY_TASK_COUNT is 'four'"},
        {"k8s", k8s, Shard{0, 3}},
        {"k8s", k8sLast, Shard{2, 3}},
        {"k8s", k8sBeyond, std::nullopt, "not below TARNWICK_SHARD_COUNT 3"},
        {"k8s", k8sNoCount, std::nullopt, "TARNWICK_SHARD_COUNT, which is not set"},
        {"k8s", k8sNegative, std::nullopt, "JOB_COMPLETION_INDEX is '-1'"},
        {"k8s", {}, std::nullopt, "JOB_COMPLETION_INDEX, which is not set"},
    };
    // SCOPED_TRACE labels every failure with the row's text.
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.text);
        const ShardChoice choice = parseWith(QString::fromUtf8(c.text), c.environment);
        EXPECT_EQ(choice.shard, c.expected);
        if (!c.expected) {
            EXPECT_TRUE(choice.error.contains(QString::fromUtf8(c.errorPart)))
                << choice.error.toStdString();
        }
    }
    // shardText turns the zero-based index back into the one-based form.
    EXPECT_EQ(shardText(Shard{1, 4}), QStringLiteral("2/4"));
}

TEST(ShardTest, SharesCoverTheListOnceInOrderAndBalanceTheBytes) {
    std::vector<std::uint64_t> mixed;
    // Sizes spread from 4096 up to about 304096; for example i = 1 gives 4096 + 7919 = 12015.
    for (std::uint64_t i = 0; i < 50; ++i) mixed.push_back(4096 + (i * 7919) % 300000);
    // Empty, single, equal, mixed, one outlier among small files, and weights whose sum with count
    // would overflow a naive product.
    const std::vector<std::vector<std::uint64_t>> lists = {
        {},
        {5000},
        std::vector<std::uint64_t>(12, 4096),
        mixed,
        {4096, 4096, 10'000'000, 4096, 4096, 4096},
        // Sizes far past what a product of weight and count could hold.
        {std::uint64_t{1} << 61, std::uint64_t{1} << 61, 4096, std::uint64_t{1} << 61},
    };
    for (const auto& weights : lists) {
        std::uint64_t total = 0;
        std::uint64_t largest = 0;
        for (const std::uint64_t w : weights) {
            total += w;
            largest = std::max(largest, w);
        }
        // 100 exceeds every list's length, so some shares must come out empty.
        for (const int count : {1, 2, 3, 7, 100}) {
            SCOPED_TRACE(testing::Message() << weights.size() << " files, " << count << " shards");
            const std::vector<ShardShare> shares = splitIntoShares(weights, count);
            // There are always exactly count shares, even for an empty list.
            ASSERT_EQ(shares.size(), std::size_t(count));
            int next = 0;
            for (const ShardShare& share : shares) {
                // Shares are contiguous and in list order, so together they cover each file once.
                EXPECT_EQ(share.begin, next);
                EXPECT_GE(share.end, share.begin);
                std::uint64_t weight = 0;
                for (int i = share.begin; i < share.end; ++i) weight += weights[std::size_t(i)];
                EXPECT_EQ(share.weight, weight);
                // No share is more than a file's weight from its just part.
                const double just = double(total) / count;
                EXPECT_LE(std::abs(double(share.weight) - just), double(largest) + 1);
                next = share.end;
            }
            EXPECT_EQ(next, int(weights.size()));
            // A second split of the same weights must end at the same place, so the split is
            // deterministic.
            EXPECT_EQ(splitIntoShares(weights, count).back().end, shares.back().end);
        }
    }
    // Equal files give equal shares.
    for (const ShardShare& share : splitIntoShares(std::vector<std::uint64_t>(12, 4096), 3))
        EXPECT_EQ(share.files(), 4);
}

// A file weighs kFileWeightBase plus its size in bytes; a missing file and a folder weigh only the
// base.
TEST(ShardTest, WeightsAndDigestFollowNamesAndSizesOnly) {
    QTemporaryDir dir;
    const QString small = dir.filePath(QStringLiteral("small.jpg"));
    const QString large = dir.filePath(QStringLiteral("large.jpg"));
    test::writeFile(small, QByteArray(10, 'x'));
    test::writeFile(large, QByteArray(100000, 'x'));
    const QString missing = dir.filePath(QStringLiteral("missing.jpg"));
    const QStringList list = {small, large, missing, dir.path()};
    const std::vector<std::uint64_t> weights = sourceWeights(list);
    EXPECT_EQ(weights, (std::vector<std::uint64_t>{kFileWeightBase + 10, kFileWeightBase + 100000,
                                                   kFileWeightBase, kFileWeightBase}));
    const QByteArray digest = listDigest(list, weights);
    // The digest is 16 bytes and is recomputed here to show it depends on names, weights and their
    // order.
    EXPECT_EQ(digest.size(), 16);
    EXPECT_EQ(listDigest(list, sourceWeights(list)), digest);
    // One byte larger changes the weight, so the digest must change.
    test::writeFile(small, QByteArray(11, 'x'));
    EXPECT_NE(listDigest(list, sourceWeights(list)), digest);
    EXPECT_NE(listDigest({large, small, missing, dir.path()},
                         sourceWeights({large, small, missing, dir.path()})),
              listDigest(list, sourceWeights(list)));
}

// Clashing names: the same base name in several folders and extensions
// that lead to one output name, in sizes far apart.
QStringList clashingCorpus(const QString& root) {
    // Four folders with five names each, where several names lead to the same output name.
    QStringList sources;
    const char* folders[] = {"a", "b", "b/c", "d"};
    int n = 0;
    for (const char* folder : folders) {
        QDir(root).mkpath(QString::fromUtf8(folder));
        for (const char* name : {"scan.jpg", "scan.JPG", "photo.png", "photo.bmp", "photo.ppm"}) {
            const QString path = root + QLatin1Char('/') + QString::fromUtf8(folder) +
                                 QLatin1Char('/') + QString::fromUtf8(name);
            // On a file system that ignores case, scan.JPG is scan.jpg, so it is skipped and
            // sources lists only distinct files.
            if (QFile::exists(path)) continue;  // case-blind file systems
            ++n;
            // The side cycles through 32, 56, 80, 104, 8 as n runs 1 to 5, so the files differ
            // widely in size.
            const int side = 8 + 24 * (n % 5);
            EXPECT_TRUE(test::noisyPicture(side, side / 2 + 8).save(path, nullptr, 90));
            sources.append(path);
        }
    }
    return sources;
}

// Maps each file name to its bytes, hidden files included, so comparing two maps compares both
// names and contents.
QMap<QString, QByteArray> folderContents(const QString& folder) {
    QMap<QString, QByteArray> contents;
    for (const QString& name : QDir(folder).entryList(QDir::Files | QDir::Hidden))
        contents.insert(name, test::readFile(folder + QLatin1Char('/') + name));
    return contents;
}

// Options are taken by value, so setting the share bounds does not leak into the caller's options.
void runShare(const QStringList& sources, RunOptions options, const ShardShare& share) {
    options.shareBegin = share.begin;
    options.shareEnd = share.end;
    QList<int> written;
    RunObserver observer;
    observer.fileWritten = [&](const PlannedFile& file) { written.append(file.index); };
    BatchRun run(sources, options, observer);
    ASSERT_EQ(run.start(), Refusal::None);
    run.wait();
    // The plan covers the whole list even when only one share is turned.
    EXPECT_EQ(run.plan().size(), sources.size());  // every name planned
    std::sort(written.begin(), written.end());
    QList<int> inShare;
    for (int i = share.begin; i < share.end; ++i) inShare.append(i);
    // Indices are sorted because workers may finish files in any order.
    EXPECT_EQ(written, inShare);  // only the share's files turned
}

// Output names must come out the same however the list is split, because the folder contents are
// compared byte for byte with a single run.
TEST(ShardTest, ShardsIntoOneFolderWriteWhatOneRunWrites) {
    QTemporaryDir dir;
    const QStringList sources = clashingCorpus(dir.filePath(QStringLiteral("in")));
    RunOptions options;
    options.jobs = 2;
    options.outputFolder = dir.filePath(QStringLiteral("one"));
    QDir().mkpath(options.outputFolder);
    // One share spanning every file stands for an unsharded run.
    runShare(sources, options, ShardShare{0, int(sources.size()), 0});
    const QMap<QString, QByteArray> single = folderContents(options.outputFolder);
    ASSERT_EQ(single.size(), sources.size());
    // Clashing names are numbered, so at least four scan files end up as scan_rotated plus a
    // number.
    ASSERT_TRUE(single.contains(QStringLiteral("scan_rotated (4).jpg")));

    for (const int count : {1, 2, 3, 7}) {
        SCOPED_TRACE(count);
        options.outputFolder = dir.filePath(QStringLiteral("shards%1").arg(count));
        QDir().mkpath(options.outputFolder);
        // Last shard first: the order shards run in must not matter.
        const std::vector<ShardShare> shares = splitIntoShares(sourceWeights(sources), count);
        // Shards run from last to first into one folder.
        for (auto share = shares.rbegin(); share != shares.rend(); ++share)
            runShare(sources, options, *share);
        EXPECT_EQ(folderContents(options.outputFolder), single);
    }
}

}  // namespace
