// SPDX-License-Identifier: MIT
#include "mainwindow/windowarguments.h"

#include <QDir>
#include <QUrl>
#include <cstdio>

#include "engine/io/nativename.h"

namespace tarnwick {

namespace {

// Collapses repeated separators and "." steps; ".." steps stay, because
// through a link they need not lead back where the text suggests.
QString absoluteFrom(const QString& path, const QString& workingFolder) {
    // A relative path is joined to the working folder with one slash. Doubled slashes are dropped
    // later, so a working folder that ends in "/" does no harm.
    const QString joined =
        QDir::isAbsolutePath(path) ? path : workingFolder + QLatin1Char('/') + path;
    QStringList kept;
    // Qt::SkipEmptyParts drops the empty pieces that doubled, leading and trailing slashes leave.
    // For example "/home/u" with "a/./b/" becomes "/home/u/a/./b/", is kept as home, u, a, b, and
    // comes back as "/home/u/a/b". A path of "/" keeps nothing and comes back as "/".
    for (const QString& step : joined.split(QLatin1Char('/'), Qt::SkipEmptyParts))
        if (step != QLatin1String(".")) kept.append(step);
    return QLatin1Char('/') + kept.join(QLatin1Char('/'));
}

QString localPath(const QString& word) {
    if (word.startsWith(QLatin1String("file://"))) {
        const QUrl url(word);
        if (url.isLocalFile()) return io::fromFileUrl(url);
    }
    return word;
}

// Qt's own options that take a value, as QGuiApplication and QApplication
// read them; the check before the application object exists must not take
// such a value for a path or an option of ours.
bool isQtOptionWithValue(const QString& word) {
    // Built once on first call. Matching is exact and case-sensitive, so "-Style" is not
    // recognised and is passed on as one of our options.
    static const QStringList withValue = {
        QStringLiteral("-platform"),
        QStringLiteral("-platformpluginpath"),
        QStringLiteral("-platformtheme"),
        QStringLiteral("-plugin"),
        QStringLiteral("-qwindowgeometry"),
        QStringLiteral("-geometry"),
        QStringLiteral("-qwindowtitle"),
        QStringLiteral("-title"),
        QStringLiteral("-qwindowicon"),
        QStringLiteral("-icon"),
        QStringLiteral("-display"),
        QStringLiteral("-style"),
        QStringLiteral("-stylesheet"),
        QStringLiteral("-session"),
        QStringLiteral("-name"),
    };
    // Removes one leading dash so that the double-dash form matches the list, e.g. "--style"
    // becomes "-style".
    const QString name = word.startsWith(QLatin1String("--")) ? word.mid(1) : word;
    return withValue.contains(name);
}

bool isQtFlag(const QString& word) {
    static const QStringList flags = {
        QStringLiteral("-reverse"), QStringLiteral("-nograb"),      QStringLiteral("-dograb"),
        QStringLiteral("-sync"),    QStringLiteral("-widgetcount"),
    };
    const QString name = word.startsWith(QLatin1String("--")) ? word.mid(1) : word;
    // "-style=NAME" and "-stylesheet=FILE" carry their value inside the same word, so they are
    // dropped alone and the next word is not consumed.
    return flags.contains(name) || name.startsWith(QLatin1String("-style=")) ||
           name.startsWith(QLatin1String("-stylesheet="));
}

// Converts to the native encoding and flushes at once, so the text is written even when the caller
// returns straight after.
void print(std::FILE* stream, const QString& text) {
    std::fputs(io::toNativeName(text).constData(), stream);
    std::fflush(stream);
}

}  // namespace

WindowArguments parseWindowArguments(const QStringList& arguments, const QString& workingFolder) {
    WindowArguments result;
    bool optionsEnded = false;
    for (const QString& word : arguments) {
        // The size check lets a lone "-" through as a path, made absolute like any other name.
        if (!optionsEnded && word.size() > 1 && word.startsWith(QLatin1Char('-'))) {
            if (word == QLatin1String("--")) {
                optionsEnded = true;
            } else if (word == QLatin1String("--help") || word == QLatin1String("-h")) {
                // Returns at once, dropping any paths and any error gathered so far. This is how
                // help wins even after an unknown option.
                return {WindowArguments::Action::ShowHelp, {}, {}};
            } else if (word == QLatin1String("--version") || word == QLatin1String("-v")) {
                return {WindowArguments::Action::ShowVersion, {}, {}};
            } else if (result.error.isEmpty()) {
                result.error = QStringLiteral("unknown option '%1'").arg(word);
            }
            continue;
        }
        result.paths.append(absoluteFrom(localPath(word), workingFolder));
    }
    // On an error the paths are cleared, so a caller never queues part of a rejected command line.
    if (!result.error.isEmpty()) {
        result.action = WindowArguments::Action::UsageError;
        result.paths.clear();
    }
    return result;
}

QString windowHelpText() {
    return QStringLiteral(
        "Usage: tarnwick [OPTION]... [FILE|FOLDER]...\n"
        "Turns or mirrors many image files in one go.\n"
        "\n"
        "Files and folders named here are queued in the window's list as if they had\n"
        "been dropped on it: a file as given, a folder with every file of its tree.\n"
        "\n"
        "  -h, --help     show this help and exit\n"
        "  -v, --version  show the version and exit\n"
        "  --             take every later argument as a file or folder\n"
        "\n"
        "Qt's standard options, such as -platform NAME, -display DISPLAY and\n"
        "-style NAME, are accepted too. tarnwick-cli does the same work without a\n"
        "window; see tarnwick(1) and tarnwick-cli(1).\n");
}

QString windowVersionText() {
    return QStringLiteral("tarnwick " TARNWICK_VERSION "\n");
}

WindowArguments readWindowArguments(int argc, char** argv) {
    QStringList ours;
    // Starts at 1 to skip the program name.
    for (int i = 1; i < argc; ++i) {
        const QString word = io::fromNativeName(argv[i]);
        // "--" and every word after it are passed on unfiltered, "--" included, so the parser also
        // sees the end of options.
        if (word == QLatin1String("--")) {
            for (; i < argc; ++i) ours.append(io::fromNativeName(argv[i]));
            break;
        }
        // Skips the option and its value together. If the option is the last word, i moves past
        // argc and the loop ends.
        if (isQtOptionWithValue(word)) {
            ++i;
            continue;
        }
        // Qt's flags are dropped. Every other word, including words Qt does not know, goes to the
        // parser.
        if (!isQtFlag(word)) ours.append(word);
    }
    return parseWindowArguments(ours, io::currentFolder());
}

int answerWithoutWindow(const WindowArguments& arguments) {
    // Status 0 for help and version, 2 for a usage error. OpenWindow breaks out to the -1 that
    // tells the caller to go on and open the window.
    switch (arguments.action) {
        case WindowArguments::Action::ShowHelp:
            print(stdout, windowHelpText());
            return 0;
        case WindowArguments::Action::ShowVersion:
            print(stdout, windowVersionText());
            return 0;
        case WindowArguments::Action::UsageError:
            print(stderr, QStringLiteral("tarnwick: %1\nTry 'tarnwick --help' for more "
                                         "information.\n")
                              .arg(arguments.error));
            return 2;
        case WindowArguments::Action::OpenWindow:
            break;
    }
    return -1;
}

}  // namespace tarnwick
