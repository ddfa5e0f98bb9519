// Call set-up time through the window, next to Linphone's console client placing the same call,
// and the resident memory of the process around a long run of calls.
//
//   tests/support/with_peers build-bench/bench/bench_call_setup [timed_calls] [memory_calls]
//
// The far end is a baresip registered as 1002 that answers by itself. The window runs on a
// real engine registered as 1001; linphonec registers as 1005 on the same kamailio. Prints
// figures; judges nothing.
#include "app/config.h"
#include "app/sip_worker.h"
#include "app/ui/main_window.h"
#include "app/ui/screens/call_screen.h"
#include "app/ui/screens/dial_screen.h"
#include "support/baresip_peer.h"
#include "support/test_env.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <set>
#include <vector>

using namespace nivo;

namespace {

// Limit for a single wait, not for a whole call: WindowDialer::call_once() waits once for the
// answer and once for the end, so one call can take about 40 s before it is given up.
constexpr int WAIT_MS = 20000;
// Used for three things that have to agree: the account the peer registers, the digits typed into
// the window and the address linphonec calls.
const QString CALLEE = QStringLiteral("1002");

// Runs the event loop until `done` or the deadline; returns whether `done` became true. The
// loop sleeps until an event arrives, so a signal or process output is seen without delay.
template <typename F> bool wait_for(F done, int ms) {
    QElapsedTimer t;
    t.start();
    // WaitForMoreEvents blocks until something arrives, so on a quiet loop the deadline would not
    // be looked at. This repeating timer wakes the loop about every 10 ms to test it.
    QTimer wake;
    wake.start(10);
    while (!done()) {
        // Asks once more at the deadline, so a condition that came true just after the loop's own
        // test still counts as met.
        if (t.hasExpired(ms))
            return done();
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// Goes through nanoseconds to keep the fraction that elapsed() would drop: 1,500,000 ns gives 1.5.
double ms_since(const QElapsedTimer& t) {
    return t.nsecsElapsed() / 1e6;
}

// Figures of one series in milliseconds. `first` is the first sample in call order, which shows
// what the first call costs beside the later ones.
struct Summary {
    double min = 0, median = 0, max = 0, first = 0;
};

// Takes a copy, because sorting would lose the caller's call order. For {9, 4, 6, 5} the first is
// 9, the min 4, the max 9 and the median (5 + 6) / 2 = 5.5. An empty series gives zeros.
Summary summarize(std::vector<double> v) {
    Summary s;
    if (v.empty())
        return s;
    // Has to be read before the sort, after which the front is the minimum.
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
    // Standard output is buffered in blocks when it goes to a file or a pipe; flushing shows each
    // figure as soon as it is known.
    std::fflush(stdout);
}

// Fields of a /proc/<pid>/status file, in KiB.
struct Memory {
    long vm_rss = 0;
    long rss_anon = 0;
    long rss_file = 0;
    // The peak of VmRSS so far, so it stays up when memory is given back.
    long vm_hwm = 0;
    size_t heap_in_use = 0; // bytes, only for this process
};

// Finds one line of the status text; the multiline option lets ^ match at the start of each line.
// "VmRSS:   10240 kB" gives 10240, and a name that is not there gives 0, because an empty capture
// converts to 0.
long status_field(const QString& text, const char* name) {
    const QRegularExpression re(QStringLiteral("^%1:\\s+(\\d+) kB").arg(QLatin1String(name)),
                                QRegularExpression::MultilineOption);
    return re.match(text).captured(1).toLong();
}

// Leaves the fields at zero when the file can't be opened, for instance because the process has
// ended. heap_in_use stays 0 here, since the status file doesn't hold it.
Memory memory_of(const QString& status_path) {
    QFile f(status_path);
    Memory m;
    if (!f.open(QIODevice::ReadOnly))
        return m;
    const QString text = QString::fromLatin1(f.readAll());
    m.vm_rss = status_field(text, "VmRSS");
    m.rss_anon = status_field(text, "RssAnon");
    m.rss_file = status_field(text, "RssFile");
    m.vm_hwm = status_field(text, "VmHWM");
    return m;
}

Memory own_memory() {
    Memory m = memory_of(QStringLiteral("/proc/self/status"));
    // mallinfo2() only knows the allocator of the calling process, so this field can't be filled
    // for linphonec.
    m.heap_in_use = mallinfo2().uordblks;
    return m;
}

double mib(double kib) {
    return kib / 1024.0;
}

// The /proc fields are in KiB and go through mib(); the heap figure is in bytes and is divided by
// 1024 * 1024 instead.
void print_memory(const char* label, const Memory& m) {
    std::printf("  %-30s VmRSS %7.1f  RssAnon %7.1f  RssFile %6.1f  VmHWM %7.1f  heap %6.1f MiB\n",
                label, mib(m.vm_rss), mib(m.rss_anon), mib(m.rss_file), mib(m.vm_hwm),
                m.heap_in_use / 1048576.0);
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

    // Looks the widgets up by object name, so renaming one of them in the window leaves a null
    // pointer here. The connections use _receiver as their context: the handlers run in its
    // thread, and they are dropped when the dialer is destroyed.
    WindowDialer(SipWorker& worker, MainWindow& window) : _window(window) {
        _display = window.dial_screen->findChild<QLineEdit*>(QStringLiteral("displayField"));
        _call_btn = window.dial_screen->findChild<QPushButton*>(QStringLiteral("callBtn"));
        _hangup_btn = window.call_screen->findChild<QPushButton*>(QStringLiteral("hangupBtn"));
        // Connected after the window's own handlers, so when a report reaches us the window
        // has already acted on it.
        QObject::connect(&worker, &SipWorker::call_state_changed, &_receiver,
                         [this](int id, const QString& state, const QString&, const QString&) {
                             // Only the first report of each kind is kept for a call; a repeated
                             // state doesn't move the milestone.
                             if (state == QLatin1String("CALLING") && !_calling_ms) {
                                 _calling_ms = ms_since(_clock);
                             } else if (state == QLatin1String("CONFIRMED") && !_confirmed_ms) {
                                 _confirmed_ms = ms_since(_clock);
                                 _confirmed_id = id;
                             } else if (state == QLatin1String("DISCONNECTED")) {
                                 // Kept by call id, so the wait after hanging up looks for its own
                                 // call and can't be satisfied by a late report about an earlier
                                 // one.
                                 _ended.insert(id);
                             }
                         });
        QObject::connect(&worker, &SipWorker::call_failed, &_receiver,
                         [this](const QString& message) { _failure = message; });
    }

    // Has to be true before call_once(), which uses the three pointers without testing them.
    bool widgets_found() const { return _display && _call_btn && _hangup_btn; }

    // One call from "Ligar" to the dial screen again; its milestones, or nothing.
    std::optional<Timing> call_once() {
        // Without this reset, the wait below would end at once on the previous call's values.
        // _ended can stay, because it is looked up by id.
        _calling_ms.reset();
        _confirmed_ms.reset();
        _failure.clear();
        // Typed before the clock starts, so it isn't measured. The keys are added to what the
        // field already holds, so it has to be empty when a call begins.
        QTest::keyClicks(_display, CALLEE);
        _clock.start();
        _call_btn->click();
        // click() returns only after the directly connected handlers have run, so this is how long
        // the click keeps the window's thread busy.
        const double returned = ms_since(_clock);
        // A failure message ends the wait early rather than letting it run for 20 s. The second
        // test then tells an answered call from a failed one; after a plain timeout the printed
        // message is empty.
        if (!wait_for([&] { return _confirmed_ms.has_value() || !_failure.isEmpty(); }, WAIT_MS) ||
            !_confirmed_ms) {
            std::fprintf(stderr, "window call not confirmed: %s\n", qPrintable(_failure));
            return std::nullopt;
        }
        // Taken before hanging up, so the end of the call isn't part of it. -1 marks a call
        // confirmed without a "CALLING" report having been seen.
        const Timing timing{returned, _calling_ms.value_or(-1), *_confirmed_ms};
        const int id = _confirmed_id;
        _hangup_btn->click();
        // Needs both the engine's report and the dial screen: the next call types into that
        // screen, so it must not start while the call screen is still showing.
        if (!wait_for(
                [&] {
                    return _ended.count(id) && _window.stack()->currentWidget() ==
                                                   static_cast<QWidget*>(_window.dial_screen);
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
    // Only meaningful while _confirmed_ms has a value.
    int _confirmed_id = -1;
    std::set<int> _ended;
    QString _failure;
};

// ---------------------------------------------------------------------------------------------
// linphonec

// Linphone's console client driven through its standard input, with a configuration of its own
// in a temporary folder.
class Linphonec {
public:
    // Writes the configuration first and starts the client on it afterwards. It returns without
    // waiting for the client to come up; wait_registered() does that.
    Linphonec(const QString& user, const QString& password) {
        const test::SipRegistrar reg = test::registrar();
        _rc = _dir.filePath(QStringLiteral("linphonerc"));
        QFile rc(_rc);
        if (rc.open(QIODevice::WriteOnly)) {
            rc.write(rc_text(user, password, reg).toUtf8());
            // Closing writes out the buffered text before the client opens the file.
            rc.close();
        }
        _process.start(QStringLiteral("linphonec"), {QStringLiteral("-c"), _rc});
    }

    // Asks the client to quit and gives it 5 s, then kills it and waits up to 3 s more, so that no
    // client is left running next to what is measured afterwards.
    ~Linphonec() {
        if (_process.state() == QProcess::NotRunning)
            return;
        send(QStringLiteral("quit"));
        if (!_process.waitForFinished(5000)) {
            _process.kill();
            _process.waitForFinished(3000);
        }
    }

    // Without a database folder it can open, the client never leaves its start-up state and
    // never registers; "null" keeps everything in memory, as the engine does.
    static QString rc_text(const QString& user, const QString& password,
                           const test::SipRegistrar& reg) {
        // %1 is the host, %2 the port, %3 the user and %4 the password, so for user 1005 the
        // identity becomes sip:1005@host. A sip_port of -1 lets the client take a random UDP port,
        // which avoids a clash with the engine on the same machine; 0 turns TCP and TLS off.
        return QStringLiteral("[sip]\n"
                              "sip_port=-1\n"
                              "sip_tcp_port=0\n"
                              "sip_tls_port=0\n"
                              "default_proxy=0\n"
                              "\n"
                              "[proxy_0]\n"
                              "reg_proxy=<sip:%1:%2;transport=udp>\n"
                              "reg_identity=sip:%3@%1\n"
                              "reg_expires=3600\n"
                              "reg_sendregister=1\n"
                              "\n"
                              "[auth_info_0]\n"
                              "username=%3\n"
                              "passwd=%4\n"
                              "\n"
                              "[storage]\n"
                              "uri=null\n"
                              "call_logs_db_uri=null\n"
                              "zrtp_secrets_db_uri=null\n"
                              "friends_db_uri=null\n")
            .arg(reg.host)
            .arg(reg.udp_port)
            .arg(user, password);
    }

    qint64 pid() const { return _process.processId(); }

    // The client reads whole lines, hence the line feed. The write is only queued and goes out as
    // the event loop runs, which the waits that follow take care of.
    void send(const QString& line) { _process.write((line + QLatin1Char('\n')).toUtf8()); }

    // Everything it printed on standard output so far.
    const QString& out() {
        // Text is only ever appended, so a size taken earlier remains a valid starting point for
        // later searches. The returned reference is to this growing buffer.
        _out += QString::fromUtf8(_process.readAllStandardOutput());
        _process.readAllStandardError(); // the library's own error lines; not needed
        return _out;
    }

    // Searches only from position `from`, taken before the command was sent; otherwise a line left
    // by an earlier call would match at once.
    bool wait_output(const QRegularExpression& re, qsizetype from, int ms) {
        return wait_for([&] { return re.match(out(), from).hasMatch(); }, ms);
    }

    // The client prints nothing by itself when it registers, so it is asked.
    bool wait_registered(int ms) {
        // Each round asks, waits up to 2 s for either form of answer and accepts only the one with
        // an identity. An answer with "registered=" ends the wait, not the loop, and the question
        // is put again. The deadline is tested between rounds, so the method can run about 2 s
        // over.
        QElapsedTimer t;
        t.start();
        const QRegularExpression ok(QStringLiteral("registered, identity="));
        while (!t.hasExpired(ms)) {
            const qsizetype from = out().size();
            send(QStringLiteral("status register"));
            if (wait_output(QRegularExpression(QStringLiteral("registered[=,]")), from, 2000) &&
                ok.match(out(), from).hasMatch())
                return true;
            // A condition that never holds makes this a 100 ms pause during which the event loop
            // still runs.
            wait_for([] { return false; }, 100);
        }
        return false;
    }

    struct Timing {
        double connected = 0; // the 200 OK arrived ("... connected.")
        double streams = 0;   // the media runs ("Media streams established ...")
    };

    std::optional<Timing> call_once(const QString& uri) {
        static const QRegularExpression connected(
            QStringLiteral("Call \\d+ with \\S+ connected\\."));
        static const QRegularExpression streams(QStringLiteral("Media streams established with"));
        // An end counts as a failure here, because this pattern is only used while the media is
        // still awaited.
        static const QRegularExpression failed(QStringLiteral("Call \\d+ with \\S+ error\\.|"
                                                              "Call \\d+ with \\S+ ended"));
        static const QRegularExpression ended(QStringLiteral("Call \\d+ with \\S+ ended"));
        // Marks where this call's output begins; the output of earlier calls lies before it.
        const qsizetype from = out().size();
        QElapsedTimer t;
        t.start();
        send(QStringLiteral("call ") + uri);
        std::optional<double> connected_ms;
        const bool ok = wait_for(
            [&] {
                const QString& text = out();
                // Stamped on the first sight of the line. When both lines arrive in one read, the
                // two milestones come out nearly equal.
                if (!connected_ms && connected.match(text, from).hasMatch())
                    connected_ms = ms_since(t);
                // Also stops on a failure line, so a refused call doesn't use up the whole limit.
                return streams.match(text, from).hasMatch() || failed.match(text, from).hasMatch();
            },
            WAIT_MS);
        // The wait also succeeds on a failure, so the media line has to be looked for again to
        // know which of the two ended it.
        if (!ok || !streams.match(out(), from).hasMatch()) {
            std::fprintf(stderr, "linphonec call failed:\n%s\n", qPrintable(out().mid(from)));
            return std::nullopt;
        }
        Timing timing{connected_ms.value_or(-1), ms_since(t)};
        // A new mark for the hang-up, while `from` is kept so that an error can print the whole
        // call.
        const qsizetype end_from = out().size();
        send(QStringLiteral("terminate"));
        if (!wait_output(ended, end_from, WAIT_MS)) {
            std::fprintf(stderr, "linphonec call did not end:\n%s\n", qPrintable(out().mid(from)));
            return std::nullopt;
        }
        return timing;
    }

private:
    // Declared before the process and so destroyed after it: the folder with the configuration
    // exists for as long as the client can run.
    QTemporaryDir _dir;
    QString _rc;
    QProcess _process;
    QString _out;
};

} // namespace

int main(int argc, char** argv) {
    // Has to come before QApplication, which picks its platform plugin when it is built. A value
    // already set is respected, so the window can also be shown on a real display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    // Text that isn't a number converts to 0: no timed calls then, with summaries of n=0, or no
    // memory run.
    const int timed_calls = args.size() > 1 ? args.value(1).toInt() : 20;
    const int memory_calls = args.size() > 2 ? args.value(2).toInt() : 100;
    const test::SipRegistrar reg = test::registrar();
    // Exit status 2 means the surroundings are not there; 1, below, means that a registration or a
    // call failed.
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
        "3. memory of this process (window + engine, one process) before and after a run\n"
        "   of calls through the window; VmRSS/RssAnon/RssFile/VmHWM from\n"
        "   /proc/self/status, heap = bytes malloc has handed out (mallinfo2).\n\n");
    std::fflush(stdout);

    test::BaresipPeer peer(CALLEE, QStringLiteral("senha") + CALLEE);
    PabxConfig cfg;
    cfg.server = reg.host;
    cfg.port = reg.udp_port;
    cfg.username = QString::fromLatin1(test::USER_A);
    cfg.password = QString::fromLatin1(test::PASSWORD_A);
    cfg.sip_exten = cfg.username;
    cfg.blf_enabled = false;
    // Nothing below hands cfg to the worker or the window, so the account has to be in the store
    // before they are built.
    save_config(cfg);

    SipWorker worker;
    worker.start();
    // Once this is 1, the remaining parts are skipped, but control still reaches the shutdown at
    // the end.
    int status = 0;
    {
        // The enclosing block destroys the dialer and the window before the worker is shut down,
        // so both are gone while the worker they refer to still exists.
        MainWindow window(&worker);
        window.show();
        WindowDialer dialer(worker, window);
        // The registrations are awaited only if the widgets were found, first the window's and
        // then the peer's, each with its own limit.
        if (!dialer.widgets_found()) {
            std::fprintf(stderr, "displayField, callBtn or hangupBtn not found\n");
            status = 1;
        } else if (!wait_for([&] { return worker.last_registration().is_active; }, WAIT_MS) ||
                   !wait_for([&] { return peer.registered(); }, WAIT_MS)) {
            std::fprintf(stderr, "window or peer did not register\n");
            status = 1;
        }
        // The baseline before any call; it is printed only in part 3.
        const Memory registered = own_memory();

        // 1. The window.
        std::vector<double> returned_ms, calling_ms, confirmed_ms;
        // Stops at the first call that fails. The three series are filled together, so the same
        // index means the same call in each.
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
            // Lives only in this block: its destructor ends the client before the memory run of
            // part 3 begins.
            Linphonec lc(QStringLiteral("1005"), QStringLiteral("senha1005"));
            const QString uri =
                QStringLiteral("sip:%1@%2:%3").arg(CALLEE, reg.host).arg(reg.udp_port);
            if (!lc.wait_registered(WAIT_MS)) {
                std::fprintf(stderr, "linphonec did not register:\n%s\n", qPrintable(lc.out()));
                status = 1;
            }
            // Read after registering, so the client's start-up is already included and the later
            // difference comes from the calls.
            const Memory lc_before = memory_of(QStringLiteral("/proc/%1/status").arg(lc.pid()));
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
                // Has to be read while the client is still running; its status file goes away with
                // it.
                const Memory lc_after = memory_of(QStringLiteral("/proc/%1/status").arg(lc.pid()));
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
            // A second baseline, taken after the timed calls, so what the first calls allocate
            // once and keep isn't charged to this run.
            const Memory before = own_memory();
            QElapsedTimer run;
            run.start();
            for (int i = 0; status == 0 && i < memory_calls; ++i)
                if (!dialer.call_once())
                    status = 1;
            // call_once() returns only after the call has ended and the dial screen is back, so no
            // confirmed call is still up here.
            const Memory after = own_memory();
            if (status == 0) {
                std::printf("\n3. memory of this process, %d calls through the window (%.1f s)\n",
                            memory_calls, run.elapsed() / 1000.0);
                print_memory("registered, before any call", registered);
                print_memory("before the run", before);
                print_memory("after the run", after);
                // Multiplying by 1024 turns MiB back into KiB: growth of 2048 KiB over 100 calls
                // prints +20.5 KiB per call. The heap sizes are unsigned, so they are made double
                // before subtracting, or a shrinking heap would wrap to a huge number.
                std::printf("  difference: VmRSS %+.2f MiB, RssAnon %+.2f MiB, heap %+.2f MiB "
                            "(%+.1f KiB per call)\n",
                            mib(after.vm_rss - before.vm_rss),
                            mib(after.rss_anon - before.rss_anon),
                            (double(after.heap_in_use) - double(before.heap_in_use)) / 1048576.0,
                            mib(after.vm_rss - before.vm_rss) * 1024.0 / memory_calls);
            }
        }
    }
    // The worker's thread has to finish before the worker is destroyed at the end of main, so it
    // is asked to stop and then given up to 10 s.
    worker.shutdown();
    worker.wait(QDeadlineTimer(10000));
    std::printf("\ntotal wall time %.1f s\n", wall.elapsed() / 1000.0);
    return status;
}
