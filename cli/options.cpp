// SPDX-License-Identifier: MIT
#include "cli/options.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <optional>

#include "cli/inputs.h"
#include "cli/shard.h"
#include "cli/text.h"
#include "engine/batch/memorybudget.h"
#include "engine/io/nativename.h"

namespace tarnwick::cli {

namespace {

// The usage line is shared: the help page puts it first, and usageError repeats it under every
// usage error message.
constexpr const char* kUsageLine =
    "Usage: tarnwick-cli (--rotate 90|180|270 [--ccw] | --flip horizontal|vertical | --upright)\n"
    "                    (-o DIR | --in-place --report FILE) [OPTIONS] [PATH...]\n";

// Given to CLI11 as the app description, which make_help places right under the usage line.
constexpr const char* kDescription =
    "Rotates or flips image files into an output folder, each in its own format.\n"
    "Folders given as PATH (or in a --files-from list) are searched through their whole tree.";

// Appended at the end of the help page through make_footer. Its sections state the rules the
// engine keeps for names, JPEG coding, in-place replacement, output escaping, shards and exit
// statuses, so a change to any of those behaviours needs the matching text changed here.
constexpr const char* kHelpFooter = R"help(Naming:
  Each file is written to the output folder as NAME_rotated.EXT, NAME_flipped.EXT
  or, with --upright, NAME_upright.EXT, NAME being the file's name without its last extension. jpg, jpeg, png, gif, tif, tiff,
  heic, heif and avif keep their format and extension (lower-cased); every other picture
  is written as BMP (NAME_rotated.bmp). A name already planned for another file of the run, or naming
  a file the run reads, gets " (2)", " (3)", ... before its extension. Names depend only
  on the list, so the same command plans the same names again. An existing file at a
  planned name is replaced.

Lossless JPEG:
  A JPEG is turned in its compressed form, without any loss, whenever its size allows
  (whole blocks along each edge that moves). Otherwise it is decoded and compressed again
  at its own estimated quality; such files are counted as re-encoded. With
  --imperfect-jpeg trim the partial blocks on the edges that move (at most 15 pixels)
  are dropped instead and the turn stays lossless; such files are counted as trimmed.
  With --imperfect-jpeg tag the picture data stays byte for byte and the turn, composed
  with the file's own orientation, is written into its EXIF orientation tag (viewers
  that honour the tag show it turned); such files are counted as tagged.
  HEIC and AVIF turn by their rotation and mirror properties, their coded data kept.
  PNG, GIF and TIFF keep their exact pixels.

Upright:
  --upright applies each file's stored orientation and nothing else. A file already
  stored as shown (orientation 1 or none, and every HEIC or AVIF, whose rotation is a
  property all readers apply) is not written: it is counted as already upright and
  reported with status already-upright.

In place:
  --in-place writes each result to a temporary file in its source's folder, flushes it
  and renames it over the source, keeping its permissions and, where allowed, owner
  and group. The --report file is the run's journal: before each rename a line with
  status "replacing" and the result's identity is added and flushed, so a run stopped
  or killed at any moment and started again with the same report skips what it did and
  turns no file twice. A symbolic link is refused; a file with other names (hard links)
  is replaced under the name given only, the others keep the old picture (a warning
  says so). Only files kept in their own format are replaced.

Output:
  Standard output lists every file written, in list order: one path a line, or with -0
  each path exactly as it is, followed by NUL. In a line, a backslash is written as \\,
  tab, newline and carriage return as \t, \n and \r, and any other control character or
  invalid byte as \xHH per byte, so printf '%b' gives the name back. Names in messages on
  standard error are written the same way. On a terminal, a progress line and a summary
  are shown on standard error.

Shards:
  --shard K/N turns share K of N (K from 1), and N processes started with 1/N
  to N/N on the same list write into one folder exactly the files, names and
  bytes of one run: every shard plans every name from the whole list. Shares
  are runs of neighbouring files balanced by their sizes, so the list and the
  files' sizes alone decide them; every shard must see the same list. A shard
  with --skip-existing can be run again alone. Its report begins with a line
  naming the shard, the list's digest (equal in every shard) and its share;
  what the list left out is reported by shard 1 only. --shard slurm reads a
  job array's SLURM_ARRAY_TASK_ID, _MIN and _COUNT (any evenly spaced
  --array=A-B[:STEP]); --shard k8s reads an indexed Job's JOB_COMPLETION_INDEX
  (from 0) and TARNWICK_SHARD_COUNT, which the Job sets to its completions.

Exit status:
  0    every file was written or skipped as up to date
  1    some file failed, something was left out of a folder search, or standard
       output or the report could not be written
  2    usage error, nothing to do, or no output folder
  130  stopped by Ctrl-C (SIGINT); 143: stopped by SIGTERM. Files written so far are
       listed and kept; a file in work leaves nothing behind. A second Ctrl-C or
       SIGTERM ends the program at once.

Examples:
  tarnwick-cli --rotate 90 -o turned ~/Pictures/holiday
  tarnwick-cli --flip horizontal --ext jpg -o out scans/
  find photos -name '*.jpg' -print0 | tarnwick-cli --rotate 270 -o out -0 --files-from -
  tarnwick-cli --rotate 90 --skip-existing --report run.jsonl -o out archive/
  tarnwick-cli --upright --in-place --backup orig --report card.jsonl /media/card/DCIM
)help";

// The usage line first (CLI11's cannot tell that one of --rotate and --flip
// is needed), then the description, and option texts wrapped to fit 80
// columns without the option's internal rules.
class HelpFormatter : public CLI::Formatter {
  public:
    // Option names with their value word get a column of kNameColumns characters, and the
    // description starts after it; this is why make_option_desc wraps to the remaining width.
    HelpFormatter() { column_width(kNameColumns); }

    // The name argument CLI11 passes is ignored, because the fixed usage line takes the place of
    // CLI11's own. The page runs usage line, description, positionals, option groups, then the
    // footer.
    std::string make_help(const CLI::App* app, std::string,
                          CLI::AppFormatMode mode) const override {
        return std::string(kUsageLine) + '\n' + app->get_description() + '\n' +
               make_positionals(app) + make_groups(app, mode) + '\n' + make_footer(app);
    }
    // Builds the value word shown after an option's names, e.g. " DIR" for -o. Flags take no value
    // and have a type size of zero, so they get nothing.
    std::string make_option_opts(const CLI::Option* opt) const override {
        if (opt->get_type_size() == 0) return std::string();
        // Without the allowed values CLI11 appends; the text names them.
        const std::string type = opt->get_type_name();
        // Everything from the first ':' on is dropped, so only the word set with type_name is
        // shown. A type name without ':' is kept whole, since find then returns npos.
        return ' ' + type.substr(0, type.find(':'));
    }
    // Greedy word wrap of the description to kTextColumns - kNameColumns, which is 54 characters
    // per line, breaking only at single spaces.
    std::string make_option_desc(const CLI::Option* opt) const override {
        std::string wrapped;
        std::size_t lineStart = 0;
        for (const std::string& word : CLI::detail::split(opt->get_description(), ' ')) {
            // Breaks before a word when the current line already holds something and a space plus
            // the word would pass 54. For example, a line of 50 characters followed by a 7-letter
            // word gives 50 + 1 + 7 = 58, so the word starts a new line. A word longer than 54 on
            // an empty line is kept whole.
            if (wrapped.size() > lineStart &&
                wrapped.size() - lineStart + 1 + word.size() > kTextColumns - kNameColumns) {
                wrapped += '\n';
                // lineStart marks where the current line begins inside wrapped, so wrapped.size()
                // - lineStart is that line's length.
                lineStart = wrapped.size();
            } else if (!wrapped.empty()) {
                wrapped += ' ';
            }
            wrapped += word;
        }
        return wrapped;
    }

  private:
    // Width of the name column, set on the formatter by the constructor.
    static constexpr std::size_t kNameColumns = 26;
    // Total width the help text is wrapped to fit.
    static constexpr std::size_t kTextColumns = 80;
};

// A whole number from `low` to `high`, told as such when it is not one;
// checked before CLI11 converts the text.
CLI::Validator wholeNumber(std::uint64_t low, std::uint64_t high) {
    // Built once, so every error for this option names the same range, e.g. "1 to 256" for --jobs.
    const std::string range = std::to_string(low) + " to " + std::to_string(high);
    return CLI::Validator(
        [low, high, range](std::string& text) -> std::string {
            std::uint64_t value = 0;
            const char* end = text.data() + text.size();
            // from_chars into an unsigned value accepts only digits. "-3", "+3", " 3" and numbers
            // too large for 64 bits all fail here, and trailing text such as "12x" is caught by at
            // != end.
            const auto [at, error] = std::from_chars(text.data(), end, value);
            if (text.empty() || error != std::errc() || at != end || value < low || value > high)
                return "'" + text + "' is not a whole number from " + range;
            return {};
        },
        "", "WHOLE");
}

// One of a few words, told with the choices when it is not; checked before
// CLI11 converts the text, so "--rotate abc" is told like "--rotate 45".
CLI::Validator oneOf(std::vector<std::string> choices) {
    // The choices joined with ", ", e.g. "90, 180, 270", for use in the error message.
    std::string listed;
    for (const std::string& choice : choices) listed += (listed.empty() ? "" : ", ") + choice;
    return CLI::Validator(
        [choices, listed](std::string& text) -> std::string {
            // The match is exact and case-sensitive, so "Horizontal" is refused.
            if (std::find(choices.begin(), choices.end(), text) != choices.end()) return {};
            return "'" + text + "' is not one of " + listed;
        },
        "", "CHOICE");
}

// The options as CLI11 fills them, before they are checked and mapped.
struct ParsedOptions {
    // Degrees as given. Whether --rotate appeared at all is read from rotateOption, not from this
    // value.
    int rotate = 0;
    bool counterclockwise = false;
    std::string flip;
    std::string output;
    std::vector<std::string> extensions;
    int jobs = 0;
    bool noAutoOrient = false;
    bool losslessOnly = false;
    // In MiB; checkAndMap converts it to bytes.
    std::uint64_t maxMemoryMiB = 1024;
    // Overwritten in declareOptions with the machine's default budget before parsing, so both the
    // help text and an omitted option use that value.
    std::uint64_t memoryBudgetMiB = 0;
    bool skipExisting = false;
    std::string shard;
    bool keepDates = false;
    bool upright = false;
    bool inPlace = false;
    std::string backup;
    // checkAndMap maps only "trim" and "tag"; with this default word, RunOptions keeps its own
    // value.
    std::string imperfectJpeg = "re-encode";
    // Option handles are kept so that later options can name them in needs and excludes, and so
    // checkAndMap can test whether an option was given.
    CLI::Option* rotateOption = nullptr;
    CLI::Option* flipOption = nullptr;
    CLI::Option* uprightOption = nullptr;
    CLI::Option* outputOption = nullptr;
    CLI::Option* inPlaceOption = nullptr;
};

// Settings that need no mapping go straight into Request; those that must be checked or mapped go
// into ParsedOptions first. Relations between options (needs, excludes) are declared here and
// enforced by CLI11 during parse.
void declareOptions(CLI::App& cli, ParsedOptions& o, Request& r) {
    // Converts bytes to whole MiB, rounding down.
    const std::uint64_t defaultBudgetMiB = defaultMemoryBudget() / (1024 * 1024);
    o.memoryBudgetMiB = defaultBudgetMiB;
    o.rotateOption =
        cli.add_option("--rotate", o.rotate, "Turn by 90, 180 or 270 degrees (clockwise)")
            ->check(oneOf({"90", "180", "270"}))
            ->type_name("DEGREES");
    // Giving --ccw without --rotate is a CLI11 error.
    cli.add_flag("--counterclockwise,--ccw", o.counterclockwise, "Turn counterclockwise instead")
        ->needs(o.rotateOption);
    o.flipOption =
        cli.add_option("--flip", o.flip, "Mirror left-right (horizontal) or up-down (vertical)")
            ->check(oneOf({"horizontal", "vertical"}))
            ->type_name("AXIS");
    // Giving both --rotate and --flip is refused. The excludes on --upright below likewise refuses
    // it together with either one.
    o.rotateOption->excludes(o.flipOption);
    o.uprightOption =
        cli.add_flag("--upright", o.upright,
                     "Apply each file's stored orientation (EXIF, XMP, PNG eXIf, TIFF) and "
                     "nothing else, written as NAME_upright.EXT; files already upright are left "
                     "as they are")
            ->excludes(o.rotateOption)
            ->excludes(o.flipOption);
    o.outputOption =
        cli.add_option("-o,--output", o.output, "Folder the results are written to (must exist)")
            ->type_name("DIR");
    o.inPlaceOption = cli.add_flag("--in-place", o.inPlace,
                                   "Replace each file with its turned self instead of writing "
                                   "into a folder; needs --report FILE, which is its journal "
                                   "(see In place below)")
                          ->excludes(o.outputOption);
    cli.add_option("--backup", o.backup,
                   "With --in-place, keep each original beside it as NAME.EXT.SUFFIX; an "
                   "existing backup is never replaced")
        ->needs(o.inPlaceOption)
        ->type_name("SUFFIX");
    // Comma-separated values are split into separate entries, and every occurrence of --ext is
    // kept. allow_extra_args(false) makes each --ext take a single argument, so the word after it
    // stays a PATH.
    cli.add_option("--ext", o.extensions,
                   "Within folders, keep only files with this extension, in any case: jpg, .jpg "
                   "or *.jpg; repeat it or separate by commas for several")
        ->delimiter(',')
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->type_name("EXT");
    cli.add_option("--files-from", r.filesFrom,
                   "Read more PATHs from FILE ('-' for standard input), one a line, or with -0 "
                   "each ended by NUL")
        ->type_name("FILE");
    cli.add_flag("-0,--null", r.nulSeparated,
                 "NUL ends each name in --files-from and each path on standard output");
    cli.add_flag("--skip-existing", o.skipExisting,
                 "Leave out a file whose planned output records being made from this very file, "
                 "as it is now, with the same turn, so an interrupted run started again does "
                 "only what is left");
    cli.add_flag("--keep-dates", o.keepDates,
                 "Give each output its source's modification time, so folders sorted by file "
                 "date keep their order");
    cli.add_option("--report", r.reportPath,
                   "Write one JSON object per file to FILE as it finishes: source, output, status "
                   "(written, failed, skipped), coding (lossless, re-encoded, trimmed, tagged), "
                   "reason, bytes_in, bytes_out, ms, and notices (metadata kept as its bytes or "
                   "not kept byte for byte) where there are any. A regular file or a pipe; never "
                   "a file the run reads or "
                   "writes")
        ->type_name("FILE");
    // The value is only stored here; checkAndMap parses it.
    cli.add_option("--shard", o.shard, kShardOptionText)->type_name("K/N|slurm|k8s");
    cli.add_option("--imperfect-jpeg", o.imperfectJpeg,
                   "What a JPEG gets whose edges that move are not whole blocks: re-encode "
                   "(default, visually lossless, at least 39 dB), trim (drop the partial edge "
                   "blocks, at most 15 pixels, and stay lossless) or tag (keep the picture data "
                   "and write the turn into its EXIF orientation tag)")
        ->check(oneOf({"re-encode", "trim", "tag"}))
        ->type_name("HOW");
    // When -j is absent, jobs stays 0. The check makes 0 impossible to give on the command line.
    cli.add_option("-j,--jobs", o.jobs, "Files processed at once (default: one per core)")
        ->check(wholeNumber(1, 256))
        ->type_name("N");
    auto* quietOpt = cli.add_flag("-q,--quiet", r.quiet, "Print nothing but errors");
    auto* verboseOpt = cli.add_flag("-v,--verbose", r.verbose,
                                    "Print the summary also when standard error is no terminal");
    quietOpt->excludes(verboseOpt);
    cli.add_flag("--no-auto-orient", o.noAutoOrient,
                 "Treat pixels as stored and keep any orientation tag unchanged")
        ->excludes(o.uprightOption);
    cli.add_flag("--lossless-only", o.losslessOnly,
                 "Fail a JPEG that cannot be turned without re-encoding instead of re-encoding "
                 "it; nothing is written for it");
    // The upper bound 1 << 20 MiB keeps the byte value in checkAndMap at most 2^40, well within 64
    // bits.
    cli.add_option("--max-memory", o.maxMemoryMiB, "Largest decoded picture in MiB (default 1024)")
        ->check(wholeNumber(1, 1 << 20))
        ->type_name("MIB");
    // The default shown in the text is the value computed at startup. The upper bound of 2^30 MiB
    // keeps the byte value at most 2^50.
    cli.add_option("--memory-budget", o.memoryBudgetMiB,
                   "Memory in MiB the files in work may hold together, by estimates from their "
                   "headers; a file that would overrun it waits, one larger than it runs alone "
                   "(default " +
                       std::to_string(defaultBudgetMiB) + ", a tenth of physical memory)")
        ->check(wholeNumber(1, std::uint64_t{1} << 30))
        ->type_name("MIB");
    // Every argument that is not an option lands in r.paths.
    cli.add_option("PATH", r.paths, "Image files, or folders to search")->type_name("...");
}

// Checks what CLI11 cannot and maps the options onto the run's; throws
// CLI's errors, so every usage error is told the same way.
void checkAndMap(const ParsedOptions& o, Request& r) {
    // Checked here rather than by CLI11, so that an unknown option is
    // reported before a missing one.
    if (!*o.rotateOption && !*o.flipOption && !o.upright)
        throw CLI::RequiredError("--rotate, --flip or --upright");
    // An empty -o value counts the same as no output folder.
    if (o.output.empty() && !o.inPlace) throw CLI::RequiredError("--output or --in-place");
    // Checked after the mode and output checks. The order of these checks decides which error a
    // user sees when several apply.
    if (o.inPlace && r.reportPath.empty())
        throw CLI::ValidationError("--in-place",
                                   "needs --report FILE, where it records what it replaces so "
                                   "that a run started again never turns a file twice");
    // "bak" and ".bak" both give NAME.EXT.bak.
    const QString backup = io::fromNativeName(QByteArrayView(o.backup));
    // Drops one leading dot: "bak" and ".bak" both give "bak", while "..bak" gives ".bak".
    const QString backupSuffix = backup.startsWith(QLatin1Char('.')) ? backup.mid(1) : backup;
    // Tested on the decoded text, before the dot is dropped.
    if (backup.contains(QLatin1Char('/')))
        throw CLI::ValidationError("--backup", "the suffix may not contain '/'");
    // "--backup ." leaves nothing after the dot and is refused. An empty value passes this check
    // with an empty suffix.
    if (!o.backup.empty() && backupSuffix.isEmpty())
        throw CLI::ValidationError("--backup", "the suffix names nothing");
    // Checked after the option checks, so a missing list is reported only when everything before
    // it passed.
    if (r.paths.empty() && r.filesFrom.empty()) throw CLI::RequiredError("PATH or --files-from");
    for (const std::string& ext : o.extensions) {
        // extensionPattern normalises each entry into a pattern. The first entry it rejects ends
        // parsing with a usage error.
        const std::optional<QString> pattern = extensionPattern(ext);
        if (!pattern) throw CLI::ValidationError("--ext", "'" + ext + "' names no extension");
        r.patterns.append(*pattern);
    }
    RunOptions& options = r.options;
    // At most one mode can arrive, because the excludes in declareOptions refuse combinations, and
    // the first check guarantees at least one. So the final else is always --flip.
    if (o.upright) {
        options.mode = RunOptions::Mode::Upright;
    } else if (*o.rotateOption) {
        options.mode = RunOptions::Mode::Rotate;
        // Clockwise is stored as negative degrees: --rotate 90 gives -90, and --rotate 90 --ccw
        // gives 90.
        options.degrees = o.counterclockwise ? o.rotate : -o.rotate;
    } else {
        options.mode = RunOptions::Mode::Flip;
        // Anything but "vertical" means horizontal; oneOf has already limited the word to those
        // two.
        options.flipAxis = o.flip == "vertical" ? RunOptions::FlipAxis::Vertical
                                                : RunOptions::FlipAxis::Horizontal;
    }
    // Converted from the native byte form; with --in-place it stays empty.
    options.outputFolder = io::fromNativeName(QByteArrayView(o.output));
    options.jobs = o.jobs;
    options.codec.autoOrient = !o.noAutoOrient;
    options.codec.losslessOnly = o.losslessOnly;
    // MiB to bytes: the default of 1024 gives 1073741824.
    options.codec.limits.maxDecodedBytes = o.maxMemoryMiB * 1024 * 1024;
    options.memoryBudget = o.memoryBudgetMiB * 1024 * 1024;
    options.skipExisting = o.skipExisting;
    if (!o.shard.empty()) {
        // A failed parse leaves choice.shard empty and carries its reason in choice.error, which
        // is reported as a --shard validation error.
        const ShardChoice choice = shardFromCommandLine(o.shard);
        if (!choice.shard) throw CLI::ValidationError("--shard", choice.error.toStdString());
        r.shard = choice.shard;
    }
    options.keepDates = o.keepDates;
    options.inPlace = o.inPlace;
    options.backupSuffix = backupSuffix;
    if (o.imperfectJpeg == "trim") options.imperfectJpeg = ImperfectJpeg::Trim;
    if (o.imperfectJpeg == "tag") options.imperfectJpeg = ImperfectJpeg::Tag;
}

}  // namespace

// Puts the program name and ": " before text, as the program's own messages begin.
QByteArray prefixed(const QByteArray& text) {
    return QByteArray(kProgram) + ": " + text;
}

int usageError(const std::string& message) {
    // The message line, the usage line and the hint are built into one buffer and written with a
    // single fwrite.
    const QByteArray text = prefixed(QByteArray::fromStdString(message)) + '\n' + kUsageLine +
                            "Try 'tarnwick-cli --help' for more information.\n";
    std::fwrite(text.constData(), 1, std::size_t(text.size()), stderr);
    // kUsage is exit status 2.
    return kUsage;
}

// The request, or the exit status when the program ends here (help,
// version, usage error).
std::variant<Request, int> parseCommandLine(int argc, char** argv) {
    // kProgram is the name CLI11 shows for the program.
    CLI::App cli{kDescription, kProgram};
    // Replaces CLI11's help layout with the one defined above.
    cli.formatter(std::make_shared<HelpFormatter>());
    cli.footer(kHelpFooter);
    // --version, like --help, ends parsing with an error whose exit code is 0.
    cli.set_version_flag("--version", "tarnwick-cli " TARNWICK_VERSION);
    Request request;
    ParsedOptions parsed;
    // cli binds to fields of parsed and request, so both must outlive cli.parse; here they share
    // this function's scope.
    declareOptions(cli, parsed, request);
    try {
        cli.parse(argc, argv);
        // Runs only after a successful parse. Its CLI11 errors go through the same handler as
        // parse errors.
        checkAndMap(parsed, request);
    } catch (const CLI::ParseError& e) {
        // Help and version arrive with exit code 0. cli.exit prints them, and its return value
        // becomes the program's exit status.
        if (e.get_exit_code() == 0) return cli.exit(e);
        // Every other parse or check error prints its message with the usage line and yields
        // kUsage.
        return usageError(e.what());
    }
    // Only the request leaves this function; parsed and the option handles it holds go away with
    // cli.
    return request;
}

}  // namespace tarnwick::cli
