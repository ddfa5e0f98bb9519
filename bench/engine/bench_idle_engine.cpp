// Idle cost of the registered engine, next to a bare liblinphone core iterated every 20 ms.
//
//   tests/support/with_peers build/bench/bench_idle_engine [seconds]
//
// Each case runs in a child process of its own: it registers on the harness's kamailio, then
// idles for the measured window. The child reports the CPU time it used during the window and
// its peak resident set size. Prints figures; judges nothing.
#include "app/engine/host/sip_worker.h"
#include "app/store/config.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QThread>
#include <QTimer>

#include <linphone++/linphone.hh>

#include <sys/resource.h>

#include <cstdio>

namespace {

// User plus system time of the whole process, every thread included, so work done off the main
// thread counts too. Seconds and microseconds are summed apart: 1 s and 500000 µs give 1.5.
double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Linux gives ru_maxrss in KiB. It is a high-water mark since the process began, so start-up and
// registration are part of it, not just the idle window.
long peak_rss_kib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

QString host() {
    return qEnvironmentVariable("NIVO_TEST_SIP_HOST");
}
int udp_port() {
    return qEnvironmentVariableIntValue("NIVO_TEST_SIP_UDP_PORT");
}

// Runs the event loop until `done` or the deadline; returns whether `done` became true.
template <typename F> bool spin_until(F done, int ms) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // processEvents() returns at once when nothing is pending; without this pause the loop
        // would spin and its own CPU time would swamp the idle figure.
        QThread::msleep(5);
    }
    // Asked once more, so a condition met during the last pass still counts after the deadline.
    return done();
}

void idle_and_report(const char* label, int seconds) {
    const double before = cpu_seconds();
    QElapsedTimer wall;
    wall.start();
    // A condition that is never true makes this wait out the whole window while events keep being
    // served. The cost of the polling itself falls on both cases alike.
    spin_until([] { return false; }, seconds * 1000);
    const double used = cpu_seconds() - before;
    // Divides by the measured wall time, not the requested one: 0.3 s of CPU over 30 s prints 1.00
    // %. Several busy threads can take it above 100.
    std::printf("%-34s idle CPU %6.2f %% of one core over %d s, peak RSS %6.1f MiB\n", label,
                100.0 * used / (wall.elapsed() / 1000.0), seconds, peak_rss_kib() / 1024.0);
    std::fflush(stdout);
}

int run_engine(int seconds) {
    nivo::SipWorker worker;
    worker.start();
    nivo::PabxConfig cfg;
    cfg.server = host();
    cfg.port = udp_port();
    cfg.username = QStringLiteral("1004");
    cfg.password = QStringLiteral("senha1004");
    worker.connect_account(cfg);
    if (!spin_until([&] { return worker.last_registration().is_active(); }, 20000)) {
        std::fprintf(stderr, "engine did not register\n");
        return 1;
    }
    idle_and_report("engine (SipWorker, registered)", seconds);
    worker.shutdown();
    worker.wait();
    return 0;
}

int run_bare(int seconds) {
    auto factory = linphone::Factory::get();
    auto config = factory->createConfig("");
    // "null" keeps these databases in memory, so the figure holds no database file work.
    for (const char* key : {"uri", "call_logs_db_uri", "zrtp_secrets_db_uri", "friends_db_uri"})
        config->setString("storage", key, "null");
    auto core = factory->createCoreWithConfig(config, nullptr);
    auto t = factory->createTransports();
    // For liblinphone -1 picks a random port and 0 turns a transport off, leaving UDP alone.
    t->setUdpPort(-1);
    t->setTcpPort(0);
    t->setTlsPort(0);
    core->setTransports(t);
    core->start();
    auto params = core->createAccountParams();
    params->setIdentityAddress(
        factory->createAddress(QStringLiteral("sip:1005@%1").arg(host()).toStdString()));
    params->setServerAddress(factory->createAddress(
        QStringLiteral("sip:%1:%2;transport=udp").arg(host()).arg(udp_port()).toStdString()));
    params->enableRegister(true);
    core->addAuthInfo(factory->createAuthInfo("1005", "", "senha1005", "", "", ""));
    auto account = core->createAccount(params);
    core->addAccount(account);
    QTimer iterate;
    // The core does its network and timer work inside iterate(), so registration advances only
    // while spin_until turns the event loop that fires this timer.
    QObject::connect(&iterate, &QTimer::timeout, [&] { core->iterate(); });
    iterate.start(20);
    if (!spin_until([&] { return account->getState() == linphone::RegistrationState::Ok; },
                    20000)) {
        std::fprintf(stderr, "bare core did not register\n");
        return 1;
    }
    idle_and_report("bare liblinphone core, 20 ms", seconds);
    // The timer goes first, so no iterate() reaches a core that has been stopped.
    iterate.stop();
    core->stop();
    return 0;
}

} // namespace

// Plays both parts: started with --engine or --bare it measures that case, otherwise it is the
// parent that launches itself once for each mode.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (host().isEmpty()) {
        std::fprintf(stderr, "run under tests/support/with_peers (needs the registrar)\n");
        return 2;
    }
    if (args.value(1) == QLatin1String("--engine"))
        return run_engine(args.value(2).toInt());
    if (args.value(1) == QLatin1String("--bare"))
        return run_bare(args.value(2).toInt());

    const int seconds = args.size() > 1 ? args.value(1).toInt() : 30;
    std::printf("Idle cost, %d s window after registration (UDP, loopback kamailio)\n", seconds);
    // Pushes the heading out before a child writes to the same output; otherwise it could appear
    // after the results when stdout is buffered.
    std::fflush(stdout);
    int status = 0;
    for (const char* mode : {"--engine", "--bare"}) {
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedOutputChannel);
        child.setProgram(app.applicationFilePath());
        child.setArguments({QString::fromLatin1(mode), QString::number(seconds)});
        child.start();
        // No time limit, since the window can be of any length. Waiting here also keeps the two
        // cases from running at once and disturbing each other's figures.
        child.waitForFinished(-1);
        // A failure in either case survives: 1 from the first and 0 from the second still give 1.
        status |= child.exitCode();
    }
    return status;
}
