#include <CLI/CLI.hpp>
#include <QCoreApplication>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    CLI::App cli{"Rotates or flips image files in one batch."};
    cli.set_version_flag("--version", "tarnwick-cli " TARNWICK_VERSION);
    CLI11_PARSE(cli, argc, argv);
    return 0;
}
