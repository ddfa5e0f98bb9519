// What a hostile PBX web side costs the real window: its resident memory, the longest the
// window's thread went without running a timer, and how long a call that comes in meanwhile
// takes to ring on screen and to be answered (the caller sees the answer).
//
//   tests/support/with_peers build/bench/bench_hostile_pbx [seconds] [case...]
//
// Cases: "small" (a flood of 40-extension snapshots, as fast as the feed is read), "large" (of
// 10,000-extension snapshots), "huge" (one 500 MB message), each with the panel open and a call
// coming in after a second of it; "body" (a provisioning answer of 1 GiB, with no length, while
// the form waits) and "text" (an error answer carrying 20 MB of text). The stand-in runs on a
// thread of its own, as the PBX on a machine of its own. A case whose memory grows past 3 GiB is
// cut off there, and one whose call has not rung after 60 s says so. The caller and the
// stand-in are in this process: a window's thread that stops answering also stops the caller
// placing its call, and then only the sampler speaks, every 10 s, of how long that thread has
// run no timer; the stand-in's own copies of the 20 MB answer count in "text". Prints figures;
// judges nothing.
#include "app/look/sounds.h"
#include "app/screens/blf_panel.h"
#include "app/screens/incoming_screen.h"
#include "app/screens/provision_screen.h"
#include "app/server/blf_worker.h"
#include "app/shell/main_window.h"
#include "app/store/config.h"
#include "support/app_fixture.h"
#include "support/pbx_web.h"
#include "support/pbx_web_thread.h"
#include "support/peer_phone.h"
#include "support/proc_memory.h"
#include "support/test_env.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <cstdio>
#include <functional>
#include <thread>

using namespace nivo;
using ::test::PbxWeb;
using ::test::PbxWebThread;

namespace {

constexpr int CALL_WAIT_MS = 60000;
constexpr long CUT_OFF_KIB = 3L * 1024 * 1024;
const QString TOKEN = QStringLiteral("tok-1001");

QByteArray numbered_snapshot(int round, int count) {
    QJsonArray items;
    for (int i = 0; i < count; ++i)
        items.append(
            QJsonObject{{"extensao", QString::number(2000 + i)},
                        {"nome", QStringLiteral("Colega %1 · rodada %2").arg(i).arg(round)},
                        {"status", (i + round) % 3 ? "NOT_INUSE" : "INUSE"}});
    return PbxWeb::snapshot_message(items, PbxWeb::totals_of(items));
}

bool wait_until(const std::function<bool()>& done, int ms) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > ms)
            return false;
        QTest::qWait(5);
    }
    return true;
}

// The window's thread seen from inside, and the process's memory from outside it.
struct Watch {
    QElapsedTimer since_tick;
    qint64 longest_gap_ms = 0;
    QTimer tick;
    long before_kib = nivo::test::resident_kib();
    std::atomic<long> peak_kib{before_kib};
    std::atomic<bool> stop{false};
    std::function<void()> cut_off;
    std::atomic<bool> cut{false};
    QElapsedTimer since_start;
    std::atomic<qint64> cut_at_ms{-1};
    // When the window's thread last ran the tick, in ms of since_start: the sampler reads it to
    // tell a window that stopped answering, which can then say nothing itself.
    std::atomic<qint64> last_tick_ms{0};
    std::thread sampler;

    explicit Watch(std::function<void()> on_cut_off) : cut_off(std::move(on_cut_off)) {
        QObject::connect(&tick, &QTimer::timeout, &tick, [this] {
            longest_gap_ms = std::max(longest_gap_ms, since_tick.restart());
            last_tick_ms.store(since_start.elapsed());
        });
        since_tick.start();
        tick.start(10);
        since_start.start();
        sampler = std::thread([this] {
            qint64 next_report_ms = 10000;
            while (!stop.load()) {
                const long now = nivo::test::resident_kib();
                if (now > peak_kib.load())
                    peak_kib.store(now);
                if (now - before_kib > CUT_OFF_KIB && !cut.exchange(true)) {
                    cut_at_ms.store(since_start.elapsed());
                    std::fprintf(stderr,
                                 "[bench] memory +%ld MiB after %lld ms, the flood stopped; the "
                                 "window's thread last ran a timer %lld ms ago\n",
                                 (now - before_kib) / 1024,
                                 static_cast<long long>(cut_at_ms.load()),
                                 static_cast<long long>(cut_at_ms.load() - last_tick_ms.load()));
                    cut_off();
                }
                const qint64 at = since_start.elapsed();
                if (at >= next_report_ms) {
                    next_report_ms += 10000;
                    std::fprintf(stderr,
                                 "[bench] %lld s: memory +%ld MiB, the window's thread last ran a "
                                 "timer %lld ms ago\n",
                                 static_cast<long long>(at / 1000), (now - before_kib) / 1024,
                                 static_cast<long long>(at - last_tick_ms.load()));
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    }
    ~Watch() { finish(); }
    void finish() {
        // A pause still under way counts too.
        if (tick.isActive())
            longest_gap_ms = std::max(longest_gap_ms, since_tick.elapsed());
        tick.stop();
        stop.store(true);
        if (sampler.joinable())
            sampler.join();
    }
    void print(const char* label) const {
        const QString cut_text =
            cut.load() ? QStringLiteral(" (cut off there, %1 ms in)").arg(cut_at_ms.load())
                       : QString();
        std::printf("  %-34s memory %ld MiB before, peak +%ld MiB%s; longest pause of the "
                    "window's thread %lld ms\n",
                    label, before_kib / 1024, (peak_kib.load() - before_kib) / 1024,
                    qPrintable(cut_text), static_cast<long long>(longest_gap_ms));
        std::fflush(stdout);
    }
};

bool start_web(PbxWebThread& web) {
    QString error;
    const bool ok = web.run([&error](PbxWeb& w) {
        const bool started = w.start();
        error = w.error();
        w.add_token(TOKEN);
        const QJsonArray office{
            QJsonObject{{"extensao", "1002"}, {"nome", "Bruno"}, {"status", "NOT_INUSE"}}};
        w.set_extensions(office, PbxWeb::totals_of(office));
        return started;
    });
    if (!ok)
        std::fprintf(stderr, "stand-in: %s\n", qPrintable(error));
    return ok;
}

// The window registered as 1001 with its panel open, a flood or a huge message on the feed,
// and 1002 calling after a second of it.
void feed_case(const QString& kind, int seconds) {
    const auto home = nivo::test::private_home();
    PbxWebThread web;
    if (!start_web(web))
        return;
    PabxConfig cfg = nivo::test::user_a_account();
    cfg.sip_exten = cfg.username;
    cfg.nivo_token = TOKEN;
    cfg.web_port = web.run([](PbxWeb& w) { return int(w.port()); });
    cfg.tls_fingerprint = web.run([](PbxWeb& w) { return w.openssl_fingerprint(); });
    save_config(cfg);
    nivo::test::PeerPhone caller(QString::fromLatin1(nivo::test::USER_B),
                                 QString::fromLatin1(nivo::test::PASSWORD_B),
                                 nivo::test::PeerPhone::Answer::Never);
    nivo::test::App app(true);
    MainWindow& mw = *app.window;
    mw.show();
    if (!wait_until(
            [&] {
                return mw.status_text() == QStringLiteral("Conectado") &&
                       !mw.blf_button()->isHidden() && caller.registered();
            },
            30000)) {
        std::printf("  %s: not registered\n", qPrintable(kind));
        return;
    }
    mw.blf_button()->click();
    QList<QByteArray> flood;
    if (kind != QLatin1String("huge"))
        for (int round = 0; round < (kind == QLatin1String("small") ? 20 : 4); ++round)
            flood << numbered_snapshot(round, kind == QLatin1String("small") ? 40 : 10000);
    QTest::qWait(1000);
    int shown = 0;
    QObject::connect(mw.blf_worker(), &BlfWorker::blf_updated, &mw, [&shown] { ++shown; });

    Watch watch([&web] { web.run([](PbxWeb& w) { w.stop_feed_flood(); }); });
    if (kind == QLatin1String("huge"))
        web.run([](PbxWeb& w) {
            w.stream_message_to_feed(500000000, 500000000,
                                     R"({"event": "blf", "message": [{"extensao": "9"}]})");
        });
    else
        web.run([&flood](PbxWeb& w) { w.start_feed_flood(flood); });
    QTest::qWait(1000);
    QElapsedTimer call;
    call.start();
    caller.call(QString::fromLatin1(nivo::test::USER_A));
    const bool rang =
        wait_until([&] { return app.current() == mw.incoming_screen(); }, CALL_WAIT_MS);
    const qint64 rang_ms = call.elapsed();
    bool answered = false;
    if (rang) {
        mw.incoming_screen()->findChild<QPushButton*>(QStringLiteral("acceptBtn"))->click();
        answered = wait_until([&] { return caller.has_state(QStringLiteral("StreamsRunning")); },
                              CALL_WAIT_MS);
    }
    const qint64 answered_ms = call.elapsed();
    caller.hangup();
    QTest::qWait(std::max(0, seconds * 1000 - static_cast<int>(call.elapsed())));
    web.run([](PbxWeb& w) { w.stop_feed_flood(); });
    watch.finish();
    const qint64 sent = web.run([](PbxWeb& w) { return w.feed_flood_sent(); });
    const qint64 streamed = web.run([](PbxWeb& w) { return w.feed_bytes_streamed(); });
    std::printf("%s: %lld snapshots sent, %d reached the window, %lld bytes streamed\n",
                qPrintable(kind), static_cast<long long>(sent), shown,
                static_cast<long long>(streamed));
    std::printf("  call: %s after %lld ms, %s after %lld ms\n",
                rang ? "rang on screen" : "had not rung", static_cast<long long>(rang_ms),
                answered ? "answered" : "not answered", static_cast<long long>(answered_ms));
    watch.print("window");
}

// The first screen waiting for a provisioning answer: of 1 GiB that comes without a length
// ("body"), or an error of 20 MB of text ("text").
void body_case(const QString& kind) {
    const auto home = nivo::test::private_home();
    PbxWebThread web;
    if (!start_web(web))
        return;
    PabxConfig pinned;
    pinned.tls_fingerprint = web.run([](PbxWeb& w) { return w.openssl_fingerprint(); });
    save_config_file(pinned);
    const bool text = kind == QLatin1String("text");
    web.run([text](PbxWeb& w) {
        if (text) {
            // A JSON object to its last byte: {"detail": "xxx…x"}
            PbxWeb::Canned canned;
            canned.status = 400;
            canned.body = "{\"detail\": \"" + QByteArray(20000000, 'x') + "\"}";
            w.set_canned(canned);
            return;
        }
        PbxWeb::Streamed streamed;
        streamed.prefix = R"({"sip": {"username": ")";
        streamed.body_bytes = 1024LL * 1024 * 1024;
        streamed.announce_length = false;
        w.set_streamed_reply(streamed);
    });
    nivo::test::App app(false);
    MainWindow& mw = *app.window;
    mw.show();
    ProvisionScreen* screen = mw.provision_screen();
    const QList<QLineEdit*> fields = screen->findChildren<QLineEdit*>();
    if (fields.size() < 3)
        return;
    fields[0]->setText(web.run([](PbxWeb& w) { return w.server_text(); }));
    fields[1]->setText(QStringLiteral("ana"));
    fields[2]->setText(QStringLiteral("senha"));
    QPushButton* go = nullptr;
    for (QPushButton* b : screen->findChildren<QPushButton*>())
        if (b->text() == QStringLiteral("Provisionar"))
            go = b;
    if (!go)
        return;
    Watch watch([&web] { web.run([](PbxWeb& w) { w.set_streamed_reply(std::nullopt); }); });
    QElapsedTimer clock;
    clock.start();
    go->click();
    const bool answered = wait_until(
        [&] { return go->isEnabled() && go->text() == QStringLiteral("Provisionar"); }, 120000);
    const qint64 ms = clock.elapsed();
    watch.finish();
    const qint64 sent = web.run([](PbxWeb& w) { return w.streamed_bytes_sent(); });
    QString message;
    for (QLabel* l : screen->findChildren<QLabel*>())
        if (l->styleSheet().contains(QLatin1String("#ef4444")))
            message = l->text();
    std::printf("%s: %lld bytes streamed; the form %s after %lld ms: \"%s\"\n", qPrintable(kind),
                static_cast<long long>(sent), answered ? "answered" : "still waiting",
                static_cast<long long>(ms), qPrintable(message.left(80)));
    watch.print("window");
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (!nivo::test::under_harness() || nivo::test::registrar().udp_port <= 0) {
        std::fprintf(stderr, "run through tests/support/with_peers\n");
        return 2;
    }
    const QStringList args = app.arguments().mid(1);
    int seconds = 5;
    QStringList cases;
    for (const QString& a : args) {
        bool number = false;
        const int n = a.toInt(&number);
        if (number)
            seconds = n;
        else
            cases << a;
    }
    if (cases.isEmpty())
        cases = {QStringLiteral("small"), QStringLiteral("large"), QStringLiteral("huge"),
                 QStringLiteral("body"), QStringLiteral("text")};
    for (const QString& c : cases) {
        if (c == QLatin1String("body") || c == QLatin1String("text"))
            body_case(c);
        else
            feed_case(c, seconds);
    }
    return 0;
}
