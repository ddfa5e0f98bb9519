// How long the softphone is off the PBX when its SIP engine process dies: the window, on a
// real engine registered as 1001 on the harness's kamailio, has its engine process killed
// (SIGKILL), and the time is taken until the window's strip says "Conectado" again (the new
// engine's 200 to its REGISTER, as the window's thread receives it). Each round is a first
// death (the back-off's first wait, 1 s); the rest is the new process's start, its library's
// and its registration.
//
//   tests/support/with_peers build/bench/bench_engine_restart [rounds]
//
// Prints figures; judges nothing.
#include "app/engine/host/engine_restart.h"
#include "app/engine/host/sip_worker.h"
#include "app/shell/main_window.h"
#include "desktop_bench.h"
#include "linphonec.h"
#include "support/test_env.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <vector>

using namespace nivo;

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int rounds = app.arguments().size() > 1 ? app.arguments().value(1).toInt() : 10;
    if (test::registrar().host.isEmpty() || !test::keyring_available()) {
        std::fprintf(stderr, "run under tests/support/with_peers (needs kamailio and a keyring)\n");
        return 2;
    }
    QTemporaryDir home;
    qputenv("XDG_CONFIG_HOME", home.filePath(QStringLiteral("config")).toUtf8());
    qputenv("XDG_DATA_HOME", home.filePath(QStringLiteral("data")).toUtf8());
    bench::save_first_account();

    SipWorker worker;
    MainWindow window(&worker);
    window.show();
    worker.start();
    const QString connected = QStringLiteral("Conectado");
    if (!bench::wait_for([&] { return window.status_text() == connected; }, bench::WAIT_MS)) {
        std::fprintf(stderr, "the window did not register\n");
        return 1;
    }
    QElapsedTimer clock;
    qint64 restarted_at = -1;
    QObject::connect(&window, &MainWindow::engine_restarted, &window,
                     [&] { restarted_at = clock.elapsed(); });

    std::vector<double> dead_to_registered, start_to_registered;
    for (int i = 0; i < rounds; ++i) {
        window.set_restart_backoff(RestartBackoff());
        restarted_at = -1;
        clock.start();
        ::kill(static_cast<pid_t>(worker.engine_pid()), SIGKILL);
        if (!bench::wait_for([&] { return window.status_text() != connected; }, bench::WAIT_MS) ||
            !bench::wait_for([&] { return window.status_text() == connected; }, bench::WAIT_MS)) {
            std::fprintf(stderr, "round %d: not registered again\n", i + 1);
            return 1;
        }
        dead_to_registered.push_back(double(clock.elapsed()));
        start_to_registered.push_back(double(clock.elapsed() - restarted_at));
    }
    std::printf("Engine process killed (SIGKILL) while registered, %d rounds, each a first "
                "death:\n",
                rounds);
    std::printf("  killed -> \"Conectado\" again         median %7.1f ms  (min %.1f, max %.1f)\n",
                bench::median(dead_to_registered),
                *std::min_element(dead_to_registered.begin(), dead_to_registered.end()),
                *std::max_element(dead_to_registered.begin(), dead_to_registered.end()));
    std::printf("  of which new process -> \"Conectado\"  median %7.1f ms\n",
                bench::median(start_to_registered));
    RestartBackoff first;
    std::printf("  (the rest is the back-off's first wait, %lld ms)\n",
                static_cast<long long>(first.after_death(0)));
    window._stop_engine(QDeadlineTimer(2000));
    return 0;
}
