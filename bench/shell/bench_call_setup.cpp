// Call set-up time through the window, next to Linphone's console client placing the same call,
// and the resident memory of the process around a long run of calls.
//
//   tests/support/with_peers build-bench/bench/bench_call_setup [timed_calls] [memory_calls]
//                                                               [engine]
//
// The far end is a baresip registered as 1002 that answers by itself. The window runs on a
// real engine registered as 1001; linphonec registers as 1005 on the same kamailio. With
// "engine" there is no window at all: the run of calls drives the engine alone, which tells
// what the engine keeps from what the window keeps. Prints figures; judges nothing.
#include "app/engine/host/sip_worker.h"
#include "app/program/malloc_tuning.h"
#include "app/screens/call_screen.h"
#include "app/screens/dial_screen.h"
#include "app/shell/main_window.h"
#include "app/store/config.h"
#include "desktop_bench.h"
#include "linphonec.h"
#include "support/baresip_peer.h"
#include "support/proc_memory.h"
#include "support/test_env.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <set>
#include <vector>

using namespace nivo;
using bench::Linphonec;
using bench::ms_since;
using bench::wait_for;
using bench::WAIT_MS;

namespace {

const QString CALLEE = QStringLiteral("1002");

struct Summary {
    double min = 0, median = 0, max = 0, first = 0;
};

Summary summarize(std::vector<double> v) {
    Summary s;
    if (v.empty())
        return s;
    s.first = v.front();
    std::sort(v.begin(), v.end());
    s.min = v.front();
    s.max = v.back();
    const size_t n = v.size();
    s.median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    return s;
}

void print_summary(const char* label, const std::vector<double>& v) {
    const Summary s = summarize(v);
    std::printf("  %-44s n=%3zu  min %7.1f  median %7.1f  max %7.1f  (first %.1f) ms\n", label,
                v.size(), s.min, s.median, s.max, s.first);
    std::fflush(stdout);
}

// Resident memory of a process, in KiB, from smaps_rollup: figures from status, lagging by
// megabytes right after memory went back, would show a false gain.
struct Memory {
    long vm_rss = 0;
    long rss_anon = 0;
    long rss_file = 0;      // file-backed and shared
    long vm_hwm = 0;        // peak, from status
    long pss = 0;           // shared pages divided among the processes that map them
    size_t heap_in_use = 0; // bytes, only for this process
};

Memory memory_of(const QString& proc_dir) {
    Memory m;
    const QString rollup = proc_dir + QStringLiteral("/smaps_rollup");
    m.vm_rss = test::proc_kib(rollup, "Rss");
    m.rss_anon = test::proc_kib(rollup, "Anonymous");
    m.rss_file = m.vm_rss - m.rss_anon;
    m.vm_hwm = test::proc_kib(proc_dir + QStringLiteral("/status"), "VmHWM");
    m.pss = test::proc_kib(rollup, "Pss");
    return m;
}

// The engine runs in a process of its own; the figures are the window's and the engine's
// together. Set once the engine is up.
const SipWorker* g_engine = nullptr;

Memory own_memory() {
    Memory m = memory_of(QStringLiteral("/proc/self"));
    m.heap_in_use = mallinfo2().uordblks;
    if (g_engine && g_engine->engine_pid() > 0) {
        const Memory e = memory_of(QStringLiteral("/proc/%1").arg(g_engine->engine_pid()));
        m.vm_rss += e.vm_rss;
        m.rss_anon += e.rss_anon;
        m.rss_file += e.rss_file;
        m.vm_hwm += e.vm_hwm;
        m.pss += e.pss;
    }
    return m;
}

double mib(double kib) {
    return kib / 1024.0;
}

void print_memory(const char* label, const Memory& m) {
    std::printf("  %-30s VmRSS %7.1f  RssAnon %7.1f  RssFile %6.1f  VmHWM %7.1f  Pss %7.1f  "
                "heap %6.1f MiB\n",
                label, mib(m.vm_rss), mib(m.rss_anon), mib(m.rss_file), mib(m.vm_hwm), mib(m.pss),
                m.heap_in_use / 1048576.0);
    std::fflush(stdout);
}

double heap_mib(const Memory& m) {
    return m.heap_in_use / 1048576.0;
}

// The memory after every CHECKPOINT_EVERY calls of a run, and what each stretch of calls added.
constexpr int CHECKPOINT_EVERY = 100;
// Growth is measured from this call on: the calls before it fill caches, pools and arenas that
// are then reused.
constexpr int WARM_CALLS = 100;
// A call's INVITE transactions outlive it by 64*T1 = 32 s over UDP (to absorb retransmitted
// answers) and keep the call's signalling state until then; the run's last calls are let go
// this long before the memory is read again.
constexpr int SETTLE_MS = 45000;

void print_checkpoint_header() {
    std::printf("  %6s  %8s %8s %8s   %s\n", "call", "VmRSS", "RssAnon", "heap",
                "since the previous line, per call: RssAnon, heap");
}

void print_checkpoint(int call, const Memory& m, const Memory& previous, int calls_between) {
    const double n = std::max(calls_between, 1);
    std::printf("  %6d  %8.1f %8.1f %8.1f   %+7.1f KiB  %+7.1f KiB\n", call, mib(m.vm_rss),
                mib(m.rss_anon), heap_mib(m), (m.rss_anon - previous.rss_anon) / n,
                (double(m.heap_in_use) - double(previous.heap_in_use)) / 1024.0 / n);
    std::fflush(stdout);
}

void print_growth(const char* label, const Memory& from, const Memory& to, int calls) {
    const double n = std::max(calls, 1);
    const double heap_kib = (double(to.heap_in_use) - double(from.heap_in_use)) / 1024.0;
    std::printf("  %-30s VmRSS %+7.2f  RssAnon %+7.2f  heap %+7.2f MiB  (per call: RssAnon "
                "%+6.1f KiB, heap %+6.1f KiB)\n",
                label, mib(to.vm_rss - from.vm_rss), mib(to.rss_anon - from.rss_anon),
                heap_kib / 1024.0, (to.rss_anon - from.rss_anon) / n, heap_kib / n);
    std::fflush(stdout);
}

// Runs `calls` calls through `call_once` and prints the memory at each checkpoint and the
// growth after the warm-up. Returns whether every call went through.
template <typename F> bool memory_run(const char* what, int calls, F call_once) {
    const Memory before = own_memory();
    std::optional<Memory> warm;
    std::optional<Memory> warm_settled;
    Memory previous = before;
    int previous_call = 0;
    QElapsedTimer run;
    run.start();
    std::printf("\n3. memory of this process and the engine process over %d calls %s (MiB)\n",
                calls, what);
    print_checkpoint_header();
    print_checkpoint(0, before, before, 1);
    for (int i = 1; i <= calls; ++i) {
        if (!call_once()) {
            std::fprintf(stderr, "call %d of the memory run failed\n", i);
            return false;
        }
        if (i % CHECKPOINT_EVERY == 0 || i == calls || i == WARM_CALLS) {
            const Memory now = own_memory();
            print_checkpoint(i, now, previous, i - previous_call);
            previous = now;
            previous_call = i;
            if (i == WARM_CALLS) {
                warm = now;
                // What the warm-up leaves once its calls' transactions have ended: the
                // yardstick for what the later calls leave.
                if (calls > WARM_CALLS) {
                    wait_for([] { return false; }, SETTLE_MS);
                    warm_settled = own_memory();
                    print_memory("45 s after the warm-up", *warm_settled);
                }
            }
        }
    }
    const Memory after = previous;
    std::printf("  %d calls in %.1f s\n", calls, run.elapsed() / 1000.0);
    print_memory("before the run", before);
    print_memory("after the run", after);
    print_growth("whole run", before, after, calls);
    if (warm && calls > WARM_CALLS) {
        const QByteArray label =
            QStringLiteral("call %1 to call %2").arg(WARM_CALLS).arg(calls).toLatin1();
        print_growth(label.constData(), *warm, after, calls - WARM_CALLS);
    }
    wait_for([] { return false; }, SETTLE_MS);
    const Memory settled = own_memory();
    print_memory("45 s after the last call", settled);
    print_growth("before the run to 45 s after", before, settled, calls);
    if (warm_settled) {
        // Both read 45 s after a call, when no transaction of one is left: what calls
        // WARM_CALLS+1 to `calls` left behind for good.
        const QByteArray label =
            QStringLiteral("settled, call %1 to call %2").arg(WARM_CALLS).arg(calls).toLatin1();
        print_growth(label.constData(), *warm_settled, settled, calls - WARM_CALLS);
    }
    // How much of the resident memory malloc could then hand back to the system.
    malloc_trim(0);
    print_memory("then malloc_trim(0)", own_memory());
    return true;
}

// ---------------------------------------------------------------------------------------------
// The window

// Dials through the window the way the user does and watches the engine's reports.
class WindowDialer {
public:
    // Milestones of one call, in ms from the click.
    struct Timing {
        double click_returned = 0; // what the click handler does at once (screen, ringback, queue)
        double calling = 0;        // the engine's first report, "CALLING"
        double confirmed = 0;      // "CONFIRMED"
    };

    WindowDialer(SipWorker& worker, MainWindow& window) : _window(window) {
        _display = window.dial_screen()->findChild<QLineEdit*>(QStringLiteral("displayField"));
        _call_btn = window.dial_screen()->findChild<QPushButton*>(QStringLiteral("callBtn"));
        _hangup_btn = window.call_screen()->findChild<QPushButton*>(QStringLiteral("hangupBtn"));
        // Connected after the window's own handlers, so when a report reaches us the window
        // has already acted on it.
        QObject::connect(&worker, &SipWorker::call_state_changed, &_receiver,
                         [this](int id, CallStage stage, const QString&, const QString&, int) {
                             if (stage == CallStage::Calling && !_calling_ms) {
                                 _calling_ms = ms_since(_clock);
                             } else if (stage == CallStage::Confirmed && !_confirmed_ms) {
                                 _confirmed_ms = ms_since(_clock);
                                 _confirmed_id = id;
                             } else if (stage == CallStage::Disconnected) {
                                 _ended.insert(id);
                             }
                         });
        QObject::connect(&worker, &SipWorker::call_failed, &_receiver,
                         [this](int, const QString& message) { _failure = message; });
    }

    bool widgets_found() const { return _display && _call_btn && _hangup_btn; }

    // One call from "Ligar" to the dial screen again; its milestones, or nothing.
    std::optional<Timing> call_once() {
        _calling_ms.reset();
        _confirmed_ms.reset();
        _failure.clear();
        QTest::keyClicks(_display, CALLEE);
        _clock.start();
        _call_btn->click();
        const double returned = ms_since(_clock);
        if (!wait_for([&] { return _confirmed_ms.has_value() || !_failure.isEmpty(); }, WAIT_MS) ||
            !_confirmed_ms) {
            std::fprintf(stderr, "window call not confirmed: %s\n", qPrintable(_failure));
            return std::nullopt;
        }
        const Timing timing{returned, _calling_ms.value_or(-1), *_confirmed_ms};
        const int id = _confirmed_id;
        _hangup_btn->click();
        if (!wait_for(
                [&] {
                    return _ended.count(id) && _window.stack()->currentWidget() ==
                                                   static_cast<QWidget*>(_window.dial_screen());
                },
                WAIT_MS)) {
            std::fprintf(stderr, "window call %d did not end\n", id);
            return std::nullopt;
        }
        return timing;
    }

private:
    MainWindow& _window;
    QObject _receiver;
    QLineEdit* _display = nullptr;
    QPushButton* _call_btn = nullptr;
    QPushButton* _hangup_btn = nullptr;
    QElapsedTimer _clock;
    std::optional<double> _calling_ms;
    std::optional<double> _confirmed_ms;
    int _confirmed_id = -1;
    std::set<int> _ended;
    QString _failure;
};

// ---------------------------------------------------------------------------------------------
// The engine alone

// Places and ends calls straight through the engine's commands, with no window listening.
class EngineDialer {
public:
    explicit EngineDialer(SipWorker& worker) : _worker(worker) {
        QObject::connect(&worker, &SipWorker::call_state_changed, &_receiver,
                         [this](int id, CallStage stage, const QString&, const QString&, int) {
                             if (stage == CallStage::Confirmed)
                                 _confirmed = id;
                             else if (stage == CallStage::Disconnected)
                                 _ended.insert(id);
                         });
        QObject::connect(&worker, &SipWorker::call_failed, &_receiver,
                         [this](int, const QString& message) { _failure = message; });
    }

    bool call_once() {
        _confirmed.reset();
        _failure.clear();
        _worker.make_call(CALLEE);
        if (!wait_for([&] { return _confirmed.has_value() || !_failure.isEmpty(); }, WAIT_MS) ||
            !_confirmed) {
            std::fprintf(stderr, "engine call not confirmed: %s\n", qPrintable(_failure));
            return false;
        }
        const int id = *_confirmed;
        _worker.hangup_call(id);
        if (!wait_for([&] { return _ended.count(id) > 0; }, WAIT_MS)) {
            std::fprintf(stderr, "engine call %d did not end\n", id);
            return false;
        }
        _ended.erase(id);
        return true;
    }

private:
    SipWorker& _worker;
    QObject _receiver;
    std::optional<int> _confirmed;
    std::set<int> _ended;
    QString _failure;
};

} // namespace

int main(int argc, char** argv) {
    // The program runs with the malloc settings its launcher gives it (nivo_zarav_launcher.cpp);
    // so does this process, which runs the program's window and engine.
    if (!qEnvironmentVariableIsSet("NIVO_BENCH_TUNED")) {
        const QByteArray user = qgetenv("GLIBC_TUNABLES");
        qputenv("GLIBC_TUNABLES",
                (user.isEmpty() ? QByteArray() : user + ':') + QByteArray(MALLOC_TUNABLE));
        qputenv("NIVO_BENCH_TUNED", "1");
        ::execv("/proc/self/exe", argv);
        std::perror("bench_call_setup: re-exec");
        return 2;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int timed_calls = args.size() > 1 ? args.value(1).toInt() : 20;
    const int memory_calls = args.size() > 2 ? args.value(2).toInt() : 1000;
    const bool engine_only = args.value(3) == QLatin1String("engine");
    const test::SipRegistrar reg = test::registrar();
    if (reg.host.isEmpty() || !test::keyring_available()) {
        std::fprintf(stderr, "run under tests/support/with_peers (needs kamailio and a keyring)\n");
        return 2;
    }
    QElapsedTimer wall;
    wall.start();

    std::printf(
        "Call set-up against an auto-answering baresip (1002), UDP, loopback kamailio.\n"
        "1. window: QElapsedTimer from the \"Ligar\" click to the engine's \"CONFIRMED\"\n"
        "   (media running) as the window's thread receives it; then \"Encerrar\" and wait\n"
        "   for \"DISCONNECTED\" and the dial screen. Under it, steps on the way, each taken\n"
        "   when the window's thread sees it.\n"
        "2. linphonec: from writing \"call sip:1002@...\" on its stdin to its line\n"
        "   \"Call N with ... connected.\" (200 OK) and to \"Media streams established\"\n"
        "   (media running, the engine's \"CONFIRMED\"); then \"terminate\" and wait for\n"
        "   \"ended\".\n"
        "3. memory of this process and the engine process, added up, over a run of calls\n"
        "   through the window, every %d calls, and its growth after the first %d; the\n"
        "   run pauses %d s after that warm-up and again after the last call, so that no\n"
        "   call's transactions are left when the two settled readings are compared; then\n"
        "   once malloc_trim(0) returned what it can;\n"
        "   VmRSS/RssAnon/RssFile/Pss = Rss, Anonymous, the rest and Pss from smaps_rollup,\n"
        "   VmHWM from status, each the sum of this process's and the engine process's;\n"
        "   heap = bytes this process's malloc has handed out (mallinfo2).\n\n",
        CHECKPOINT_EVERY, WARM_CALLS, SETTLE_MS / 1000);
    std::fflush(stdout);

    test::BaresipPeer peer(CALLEE, QStringLiteral("senha") + CALLEE);
    const PabxConfig cfg = bench::save_first_account();

    SipWorker worker;
    worker.start();
    g_engine = &worker;
    int status = 0;
    if (engine_only) {
        worker.connect_account(cfg);
        EngineDialer dialer(worker);
        if (!wait_for([&] { return worker.last_registration().is_active(); }, WAIT_MS) ||
            !wait_for([&] { return peer.registered(); }, WAIT_MS)) {
            std::fprintf(stderr, "engine or peer did not register\n");
            status = 1;
        }
        print_memory("registered, before any call", own_memory());
        if (status == 0 && !memory_run("through the engine alone, no window", memory_calls, [&] {
                // baresip prints a few lines for every call, which would pile up unread in this
                // process (0.7 KiB a call) and be counted as the program's.
                peer.forget_log();
                return dialer.call_once();
            }))
            status = 1;
    } else {
        MainWindow window(&worker);
        window.show();
        WindowDialer dialer(worker, window);
        if (!dialer.widgets_found()) {
            std::fprintf(stderr, "displayField, callBtn or hangupBtn not found\n");
            status = 1;
        } else if (!wait_for([&] { return worker.last_registration().is_active(); }, WAIT_MS) ||
                   !wait_for([&] { return peer.registered(); }, WAIT_MS)) {
            std::fprintf(stderr, "window or peer did not register\n");
            status = 1;
        }
        const Memory registered = own_memory();

        // 1. The window.
        std::vector<double> returned_ms, calling_ms, confirmed_ms;
        for (int i = 0; status == 0 && i < timed_calls; ++i) {
            const auto t = dialer.call_once();
            if (!t) {
                status = 1;
            } else {
                returned_ms.push_back(t->click_returned);
                calling_ms.push_back(t->calling);
                confirmed_ms.push_back(t->confirmed);
            }
        }
        if (status == 0) {
            std::printf("1. window, \"Ligar\" -> \"CONFIRMED\"\n");
            print_summary("click to CONFIRMED", confirmed_ms);
            std::printf("  on the way:\n");
            print_summary("click() returned", returned_ms);
            print_summary("click to \"CALLING\"", calling_ms);
        }

        // 2. linphonec, while the window sits registered and idle.
        if (status == 0) {
            Linphonec lc(QStringLiteral("1005"), QStringLiteral("senha1005"));
            const QString uri =
                QStringLiteral("sip:%1@%2:%3").arg(CALLEE, reg.host).arg(reg.udp_port);
            if (!lc.wait_registered(WAIT_MS)) {
                std::fprintf(stderr, "linphonec did not register:\n%s\n", qPrintable(lc.out()));
                status = 1;
            }
            const Memory lc_before = memory_of(QStringLiteral("/proc/%1").arg(lc.pid()));
            std::vector<double> connected_ms, streams_ms;
            for (int i = 0; status == 0 && i < timed_calls; ++i) {
                const auto t = lc.call_once(uri);
                if (!t) {
                    status = 1;
                } else {
                    connected_ms.push_back(t->connected);
                    streams_ms.push_back(t->streams);
                }
            }
            if (status == 0) {
                const Memory lc_after = memory_of(QStringLiteral("/proc/%1").arg(lc.pid()));
                std::printf("\n2. linphonec (linphone-cli 5.1), \"call %s\"\n", qPrintable(uri));
                print_summary("stdin to \"connected.\"", connected_ms);
                print_summary("stdin to \"Media streams established\"", streams_ms);
                std::printf("  linphonec's own VmRSS: %.1f MiB after registering, %.1f MiB after "
                            "its %d calls\n",
                            mib(lc_before.vm_rss), mib(lc_after.vm_rss), timed_calls);
            }
        }

        // 3. Memory over a long run of calls through the window.
        if (status == 0 && memory_calls > 0) {
            print_memory("registered, before any call", registered);
            if (!memory_run("through the window", memory_calls, [&] {
                    peer.forget_log();
                    return dialer.call_once().has_value();
                }))
                status = 1;
        }
    }
    worker.shutdown();
    worker.wait(QDeadlineTimer(10000));
    std::printf("\ntotal wall time %.1f s\n", wall.elapsed() / 1000.0);
    return status;
}
