// Start-up: from exec to the main window mapped on the X server, for the real program next to
// a bare Qt window of the same size (bench_bare_window), started in turn, one after the other.
//
//   tests/support/with_peers build/bench/bench_startup [rounds] [settle ms, 1000] [launcher...]
//
// Runs on the harness's X server, where a system tray is docked, as a desktop would run it.
// Three starts per round, in this order: the bare window, the program as a new user sees it
// (nothing configured) and the program with a saved account (its password in the keyring; it
// registers on the harness's kamailio). Each start is a fresh process, timed from just before
// the exec to the MapNotify of its top-level window, then ended, and the next one waits for the
// machine to settle: right after an ended program (its engine half loaded), the desktop and the
// kernel are still tearing it down, and a start then ran several milliseconds slower before
// main() alone, whichever start it was. Prints figures; judges nothing.
//
// Each further argument is the launcher of another build of the program (a copy of an earlier
// build's nivo_zarav beside its lib/ and assets/, say). It is started as a new user and with the
// saved account in the same rounds, after the three, so that two builds are set against each
// other under the same drift of this machine's speed.
#include "app/store/config.h"
#include "support/program_process.h"
#include "support/test_env.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include "desktop_bench.h"
#include "x11_windows.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

using namespace nivo;

namespace {

constexpr int MAP_WAIT_MS = 20000;

struct Start {
    QString label;
    QString program;
    QProcessEnvironment env;
};

// Milliseconds from the exec to its window being mapped, or nothing if it never was.
std::optional<double> time_one(bench::TopLevels& x, const Start& s, int settle_ms) {
    QThread::msleep(static_cast<unsigned long>(settle_ms));
    x.drain();
    QProcess process;
    process.setProcessEnvironment(s.env);
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.setStandardOutputFile(QProcess::nullDevice());
    QElapsedTimer t;
    t.start();
    process.start(s.program, {});
    const std::optional<bench::TopLevels::Mapped> mapped =
        x.wait_mapped(process.processId(), t, MAP_WAIT_MS);
    process.terminate();
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished(5000);
    }
    if (!mapped)
        return std::nullopt;
    return mapped->at_ms;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, QString::fromLocal8Bit(argv[1]).toInt()) : 10;
    const int settle_ms = argc > 2 ? std::max(0, QString::fromLocal8Bit(argv[2]).toInt()) : 1000;
    Display* dpy = bench::open_harness_display();
    if (!dpy)
        return 2;
    const QString display = test::tray_display();
    const test::SipRegistrar reg = test::registrar();

    QTemporaryDir fresh, configured;
    for (const QTemporaryDir* d : {&fresh, &configured}) {
        QDir(d->path()).mkpath(QStringLiteral("config"));
        QDir(d->path()).mkpath(QStringLiteral("data"));
    }
    // The saved account goes where the configured program will read it.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(configured.filePath(QStringLiteral("config"))));
    qputenv("XDG_DATA_HOME", QFile::encodeName(configured.filePath(QStringLiteral("data"))));
    bench::save_first_account();

    auto env_for = [&](const QTemporaryDir* home) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), display);
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        if (home) {
            env.insert(QStringLiteral("XDG_CONFIG_HOME"), home->filePath(QStringLiteral("config")));
            env.insert(QStringLiteral("XDG_DATA_HOME"), home->filePath(QStringLiteral("data")));
        }
        return env;
    };
    const QString bare =
        QCoreApplication::applicationDirPath() + QStringLiteral("/bench_bare_window");
    std::vector<Start> starts = {
        {QStringLiteral("bare Qt window 300x500"), bare, env_for(nullptr)},
        {QStringLiteral("softphone, new user"), test::program_path(), env_for(&fresh)},
        {QStringLiteral("softphone, saved account"), test::program_path(), env_for(&configured)},
    };
    for (int i = 3; i < argc; ++i) {
        const QString other = QString::fromLocal8Bit(argv[i]);
        const QString tag = QStringLiteral(" (%1)").arg(i - 2);
        starts.push_back({QStringLiteral("new user") + tag, other, env_for(&fresh)});
        starts.push_back({QStringLiteral("saved account") + tag, other, env_for(&configured)});
        std::printf("(%d) %s\n", i - 2, qPrintable(other));
    }

    std::printf("Start-up, exec to the top-level window's MapNotify on %s (trayer docked), "
                "%d rounds, the %zu starts in turn each round, %d ms apart.\n\n",
                qPrintable(display), rounds, starts.size(), settle_ms);
    bench::TopLevels x(dpy);
    // One unrecorded start of each warms the page cache, as any second start on a desk is.
    for (const Start& s : starts)
        time_one(x, s, settle_ms);
    std::vector<std::vector<double>> times(starts.size());
    int status = 0;
    for (int r = 0; r < rounds && status == 0; ++r) {
        for (size_t i = 0; i < starts.size(); ++i) {
            const std::optional<double> ms = time_one(x, starts[i], settle_ms);
            if (!ms) {
                std::fprintf(stderr, "%s: no window mapped\n", qPrintable(starts[i].label));
                status = 1;
                break;
            }
            times[i].push_back(*ms);
        }
    }
    if (status == 0) {
        const double yardstick = bench::median(times[0]);
        // This machine's speed drifts by ±10 % over a run; a start's time against the bare
        // window's of the same round cancels that drift.
        std::printf("  %-28s %9s %9s %9s %9s %15s\n", "", "median", "min", "max", "x bare",
                    "x bare, paired");
        for (size_t i = 0; i < starts.size(); ++i) {
            const auto [lo, hi] = std::minmax_element(times[i].begin(), times[i].end());
            std::vector<double> paired;
            for (size_t r = 0; r < times[i].size(); ++r)
                paired.push_back(times[i][r] / times[0][r]);
            std::printf("  %-28s %6.1f ms %6.1f ms %6.1f ms %8.2fx %14.2fx\n",
                        qPrintable(starts[i].label), bench::median(times[i]), *lo, *hi,
                        bench::median(times[i]) / yardstick, bench::median(paired));
        }
        std::printf("\n  x bare, paired: the median over the rounds of each start's time divided "
                    "by the bare window's in the same round.\n");
    }
    XCloseDisplay(dpy);
    return status;
}
