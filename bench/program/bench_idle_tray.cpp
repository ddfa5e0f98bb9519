// The softphone idle in the tray, next to Linphone's console client idle on the same registrar,
// and how fast a call reaches the hidden window.
//
//   tests/support/with_peers build/bench/bench_idle_tray [seconds] [calls]
//
// The real program runs with a saved account (1001) on the harness's X server, where a tray is
// docked; once registered its window is closed into the tray. linphonec registers as 1005 on the
// same kamailio. Both then idle side by side for the same measured window, and the CPU each
// process used is read from /proc (user + system ticks, the whole process, every thread).
// Then linphonec calls 1001 a few times: from writing "call" on its stdin to the X server
// mapping the softphone's window (the incoming-call screen coming forward), then the call is
// ended and the window closed into the tray again. Prints figures; judges nothing.
#include "app/store/config.h"
#include "desktop_bench.h"
#include "linphonec.h"
#include "support/proc_children.h"
#include "support/program_process.h"
#include "support/test_env.h"
#include "x11_windows.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <vector>

using namespace nivo;

namespace {

constexpr int SETTLE_MS = 3000;

// User plus system CPU ticks of the whole process, all threads, as the kernel counts them.
long cpu_ticks(qint64 pid) {
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = f.readAll();
    // The command name may hold spaces; the fields after its closing parenthesis do not.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    // utime and stime are fields 14 and 15 of the line, 12 and 13 after the name.
    return fields.size() > 13 ? fields.at(11).toLong() + fields.at(12).toLong() : -1;
}

// The same, thread by thread, keyed by thread id, with each thread's name.
std::map<QString, std::pair<QString, long>> thread_ticks(qint64 pid) {
    std::map<QString, std::pair<QString, long>> threads;
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    for (const QString& tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(tid + QStringLiteral("/comm")));
        QFile stat(tasks.filePath(tid + QStringLiteral("/stat")));
        if (!comm.open(QIODevice::ReadOnly) || !stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = stat.readAll();
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 13)
            threads[tid] = {QString::fromUtf8(comm.readAll().trimmed()),
                            fields.at(11).toLong() + fields.at(12).toLong()};
    }
    return threads;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int seconds = argc > 1 ? std::max(1, QString::fromLocal8Bit(argv[1]).toInt()) : 30;
    const int calls = argc > 2 ? std::max(0, QString::fromLocal8Bit(argv[2]).toInt()) : 5;
    Display* dpy = bench::open_harness_display();
    if (!dpy)
        return 2;
    const test::SipRegistrar reg = test::registrar();
    bench::TopLevels x(dpy);

    QTemporaryDir home;
    const QString config_home = home.filePath(QStringLiteral("config"));
    const QString data_home = home.filePath(QStringLiteral("data"));
    QDir().mkpath(config_home);
    QDir().mkpath(data_home);
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(config_home));
    qputenv("XDG_DATA_HOME", QFile::encodeName(data_home));
    bench::save_first_account();

    QElapsedTimer clock;
    clock.start();
    x.drain();
    test::ProgramProcess program(config_home, data_home);
    const std::optional<bench::TopLevels::Mapped> shown =
        x.wait_mapped(program.pid(), clock, bench::WAIT_MS);
    bench::Linphonec lc(QStringLiteral("1005"), QStringLiteral("senha1005"));
    if (!shown || !lc.wait_registered(bench::WAIT_MS)) {
        std::fprintf(stderr,
                     "the softphone's window did not show, or linphonec did not register\n"
                     "%s\n",
                     qPrintable(program.output()));
        return 1;
    }
    const Window window = shown->window;
    // Registered by now (kamailio answers on loopback within milliseconds), then into the tray.
    bench::wait_for([] { return false; }, SETTLE_MS);
    x.close(window);
    if (!x.wait_unmapped(window, bench::WAIT_MS)) {
        std::fprintf(stderr, "the window did not go into the tray\n");
        return 1;
    }
    bench::wait_for([] { return false; }, SETTLE_MS);

    const long hz = sysconf(_SC_CLK_TCK);
    std::printf("Idle, registered on kamailio (UDP, loopback): the softphone hidden in the tray "
                "and linphonec, side by side for %d s; CPU of each whole process from /proc "
                "(%ld ticks a second).\n\n",
                seconds, hz);
    // The SIP engine is a process of the program's own: its CPU counts as the program's.
    const qint64 engine = test::engine_process_of(program.pid());
    if (engine <= 0) {
        std::fprintf(stderr, "the program has no engine process\n");
        return 1;
    }
    const auto threads_before = thread_ticks(program.pid());
    const auto engine_threads_before = thread_ticks(engine);
    const long window_before = cpu_ticks(program.pid());
    const long engine_before = cpu_ticks(engine);
    const long lc_before = cpu_ticks(lc.pid());
    bench::wait_for([] { return false; }, seconds * 1000);
    const long window_used = cpu_ticks(program.pid()) - window_before;
    const long engine_used = cpu_ticks(engine) - engine_before;
    const long program_used = window_used + engine_used;
    const long lc_used = cpu_ticks(lc.pid()) - lc_before;
    auto share = [&](long ticks) {
        return 100.0 * ticks / (double(hz) * seconds);
    };
    std::printf("  %-30s %6ld ticks  %6.2f %% of a core\n", "softphone (window + engine)",
                program_used, share(program_used));
    std::printf("  %-30s %6ld ticks  %6.2f %% of a core\n", "  window, in the tray", window_used,
                share(window_used));
    std::printf("  %-30s %6ld ticks  %6.2f %% of a core\n", "  engine process", engine_used,
                share(engine_used));
    std::printf("  %-30s %6ld ticks  %6.2f %% of a core\n", "linphonec", lc_used, share(lc_used));
    std::printf("  softphone / linphonec: %.2f\n",
                lc_used > 0 ? double(program_used) / double(lc_used) : 0.0);
    std::printf("  the softphone's threads that used any:\n");
    for (const auto& [pid, before_map] :
         {std::pair{program.pid(), threads_before}, std::pair{engine, engine_threads_before}}) {
        for (const auto& [tid, after] : thread_ticks(pid)) {
            const auto before = before_map.find(tid);
            const long used =
                after.second - (before == before_map.end() ? 0 : before->second.second);
            if (used > 0)
                std::printf("    %-16s %6ld ticks%s\n", qPrintable(after.first), used,
                            pid == engine ? "  (engine)" : "");
        }
    }
    std::printf("\n");
    std::fflush(stdout);

    std::vector<double> incoming_ms;
    const QString uri = QStringLiteral("sip:%1@%2:%3")
                            .arg(QString::fromLatin1(test::USER_A), reg.host)
                            .arg(reg.udp_port);
    for (int i = 0; i < calls; ++i) {
        x.drain();
        const qsizetype from = lc.out().size();
        QElapsedTimer t;
        t.start();
        lc.send(QStringLiteral("call ") + uri);
        const std::optional<bench::TopLevels::Mapped> came =
            x.wait_mapped(program.pid(), t, bench::WAIT_MS);
        if (!came) {
            std::fprintf(stderr, "the incoming call did not bring the window forward\n%s\n%s\n",
                         qPrintable(lc.out().mid(from)), qPrintable(program.output()));
            return 1;
        }
        incoming_ms.push_back(came->at_ms);
        if (!lc.terminate(from))
            return 1;
        bench::wait_for([] { return false; }, 500);
        x.close(came->window);
        if (!x.wait_unmapped(came->window, bench::WAIT_MS)) {
            std::fprintf(stderr, "the window did not go back into the tray\n");
            return 1;
        }
        bench::wait_for([] { return false; }, SETTLE_MS);
    }
    if (!incoming_ms.empty()) {
        const auto [lo, hi] = std::minmax_element(incoming_ms.begin(), incoming_ms.end());
        std::printf("Incoming call, from \"call\" written on linphonec's stdin to the hidden "
                    "window mapped with the call, %zu calls:\n  median %.1f ms, min %.1f ms, "
                    "max %.1f ms\n",
                    incoming_ms.size(), bench::median(incoming_ms), *lo, *hi);
    }
    XCloseDisplay(dpy);
    return 0;
}
