// The extension panel as the window runs it: when the feed runs and with what, the panel's
// sizes, the trust question for the feed's certificate, and what a click on an extension does
// on each screen. Against the stand-in feed, the real credential store and, for the calls, the
// real registrar and a peer.

#include "app/look/sounds.h"
#include "app/screens/blf_panel.h"
#include "app/screens/call_screen.h"
#include "app/screens/consult_screen.h"
#include "app/screens/dial_screen.h"
#include "app/screens/dtmf_screen.h"
#include "app/screens/incoming_screen.h"
#include "app/screens/settings_screen.h"
#include "app/screens/transfer_screen.h"
#include "app/server/blf_message.h"
#include "app/server/blf_worker.h"
#include "app/shell/main_window.h"
#include "app/store/config.h"
#include "app/store/config_store.h"
#include "support/app_fixture.h"
#include "support/command_log.h"
#include "support/engine_fixture.h"
#include "support/pbx_web.h"
#include "support/pbx_web_thread.h"
#include "support/peer_phone.h"
#include "support/proc_memory.h"
#include "support/test_env.h"
#include "support/trust_answers.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRegularExpression>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QtTest>

using namespace nivo;
using PbxWeb = ::test::PbxWeb;
using nivo::test::TrustAnswers;

namespace {

constexpr int WAIT_MS = 20000;
const QString TOKEN = QStringLiteral("tok-1001");

QJsonArray extensions() {
    return QJsonArray{
        QJsonObject{{"extensao", "1001"}, {"nome", "Ana"}, {"status", "NOT_INUSE"}},
        QJsonObject{{"extensao", "1002"}, {"nome", "Bruno"}, {"status", "NOT_INUSE"}},
        QJsonObject{{"extensao", "1004"}, {"nome", "Davi"}, {"status", "INUSE"}},
    };
}

QPushButton* ramal_button(MainWindow& w, const QString& exten) {
    for (QPushButton* b : w.blf_panel()->visible_buttons())
        if (b->text().startsWith(exten + QLatin1Char('\n')))
            return b;
    return nullptr;
}

// A window on an engine that never runs: its commands only queue, and the log shows them.
struct Window {
    SipWorker worker;
    nivo::test::CommandLog log{worker};
    MainWindow window{&worker};
    QWidget* current() const { return window.stack()->currentWidget(); }
    // A placed call's first report answers the window's last request, as the engine's does.
    void state(int id, const char* name, const QString& uri = QStringLiteral("sip:201@pbx")) {
        const CallStage stage = call_stage_from_name(QString::fromLatin1(name));
        emit worker.call_state_changed(id, stage, uri, QString(),
                                       stage == CallStage::Calling ? log.last_request() : 0);
    }
    // An answered incoming call: the call screen shows it as the active call.
    void answered_call(int id) {
        const QString uri = QStringLiteral("sip:201@pbx");
        emit worker.incoming_call(id, uri);
        emit window.incoming_screen()->accepted();
        state(id, "CONNECTING", uri);
        state(id, "CONFIRMED", uri);
    }
};

// The window registered on the harness's registrar, its panel open and showing 1002.
void open_registered_panel(MainWindow& mw) {
    mw.show();
    QTRY_COMPARE_WITH_TIMEOUT(mw.status_text(), QStringLiteral("Conectado"), WAIT_MS);
    QTRY_VERIFY_WITH_TIMEOUT(!mw.blf_button()->isHidden(), WAIT_MS);
    QTest::mouseClick(mw.blf_button(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(ramal_button(mw, QStringLiteral("1002")), WAIT_MS);
}

// `count` extensions from 2000 on whose names carry `round`, so that every snapshot differs,
// as the PBX writes them.
QByteArray numbered_snapshot(int round, int count) {
    QJsonArray items;
    for (int i = 0; i < count; ++i)
        items.append(
            QJsonObject{{"extensao", QString::number(2000 + i)},
                        {"nome", QStringLiteral("Colega %1 · rodada %2").arg(i).arg(round)},
                        {"status", (i + round) % 3 ? "NOT_INUSE" : "INUSE"}});
    return PbxWeb::snapshot_message(items, PbxWeb::totals_of(items));
}

} // namespace

class TestMainWindowBlf : public QObject {
    Q_OBJECT
    std::unique_ptr<QTemporaryDir> _home;
    std::unique_ptr<PbxWeb> _web;

    // An account with a token for the feed, pinned to the stand-in unless told otherwise.
    PabxConfig account(bool pinned = true) const {
        PabxConfig cfg;
        cfg.server = QStringLiteral("127.0.0.1");
        cfg.port = nivo::test::registrar().udp_port > 0 ? nivo::test::registrar().udp_port : 1;
        cfg.username = QString::fromLatin1(nivo::test::USER_A);
        cfg.password = QString::fromLatin1(nivo::test::PASSWORD_A);
        cfg.sip_exten = QStringLiteral("1001");
        cfg.nivo_token = TOKEN;
        cfg.web_port = _web->port();
        if (pinned)
            cfg.tls_fingerprint = _web->openssl_fingerprint();
        return cfg;
    }

private slots:
    void init() {
        NIVO_REQUIRE_PEER(nivo::test::keyring_available(), "the Secret Service");
        _home = nivo::test::private_home();
        _web = std::make_unique<PbxWeb>();
        QVERIFY2(_web->start(), qPrintable(_web->error()));
        _web->add_token(TOKEN);
        _web->set_extensions(extensions(),
                             QJsonObject{{"livres", 2}, {"ocupados", 1}, {"tocando", 0}});
    }
    void cleanup() {
        _web.reset();
        if (nivo::test::keyring_available())
            clear_config();
    }

    // No token, no switch or no server: no button, no client, nothing reaches the feed.
    void feed_runs_only_when_configured_data() {
        QTest::addColumn<QString>("missing");
        QTest::newRow("token") << "token";
        QTest::newRow("switch off") << "switch";
        QTest::newRow("server") << "server";
    }
    void feed_runs_only_when_configured() {
        QFETCH(QString, missing);
        PabxConfig cfg = account();
        if (missing == QLatin1String("token"))
            cfg.nivo_token.clear();
        else if (missing == QLatin1String("switch"))
            cfg.blf_enabled = false;
        else
            cfg.server.clear();
        save_config(cfg);
        Window w;
        QTest::qWait(500);
        QVERIFY(w.window.blf_button()->isHidden());
        QCOMPARE(w.window.blf_worker(), nullptr);
        QCOMPARE(_web->feed_connections_total(), 0);
    }

    // Available: the button shows, the feed fills the panel while it is closed, and the panel
    // opens to the right at 620 wide, resizable in width only, and closes back to 300.
    void feed_fills_the_panel_and_the_button_opens_it() {
        save_config(account());
        Window w;
        MainWindow& mw = w.window;
        QTRY_VERIFY_WITH_TIMEOUT(!mw.blf_button()->isHidden(), WAIT_MS);
        // Shown, the icon-only button carries its grid.
        QCOMPARE(mw.blf_button()->icon().availableSizes(), QList<QSize>{QSize(17, 17)});
        QVERIFY(mw.blf_panel()->isHidden());
        QTRY_VERIFY_WITH_TIMEOUT(ramal_button(mw, QStringLiteral("1004")), WAIT_MS);
        QCOMPARE(_web->feed_tokens_received(), QStringList{R"({"token": "tok-1001"})"});
        // The own extension is marked and cannot be dialled.
        QVERIFY(!ramal_button(mw, QStringLiteral("1001"))->isEnabled());
        QVERIFY(ramal_button(mw, QStringLiteral("1002"))->isEnabled());

        mw.show();
        QCOMPARE(mw.size(), QSize(300, 500));
        QTest::mouseClick(mw.blf_button(), Qt::LeftButton);
        QVERIFY(mw.blf_panel()->isVisible());
        QCOMPARE(mw.size(), QSize(620, 500));
        QCOMPARE(mw.minimumWidth(), 620);
        QCOMPARE(mw.maximumWidth(), QWIDGETSIZE_MAX);
        QCOMPARE(mw.minimumHeight(), 500);
        QCOMPARE(mw.maximumHeight(), 500);
        QTest::mouseClick(mw.blf_button(), Qt::LeftButton);
        QVERIFY(mw.blf_panel()->isHidden());
        QCOMPARE(mw.size(), QSize(300, 500));
        QCOMPARE(mw.minimumSize(), mw.maximumSize());

        // Opening the settings closes the panel first.
        QTest::mouseClick(mw.blf_button(), Qt::LeftButton);
        QVERIFY(mw.blf_panel()->isVisible());
        QTest::mouseClick(mw.settings_button(), Qt::LeftButton);
        QVERIFY(mw.blf_panel()->isHidden());
        QVERIFY(mw.blf_button()->isHidden());
        QCOMPARE(mw.width(), 560);
    }

    // Saving: a change of what the feed was started with restarts it; anything else leaves it.
    void saving_restarts_the_feed_only_when_it_must() {
        save_config(account());
        Window w;
        MainWindow& mw = w.window;
        QTRY_COMPARE_WITH_TIMEOUT(_web->feed_logins(), 1, WAIT_MS);
        const BlfWorker* first = mw.blf_worker();
        QVERIFY(first);

        PabxConfig cfg = account();
        cfg.audio_input = QStringLiteral("Microfone USB");
        QVERIFY(!mw.config_store()->update([&cfg](PabxConfig& c) { c = cfg; }));
        QTest::qWait(500);
        QCOMPARE(mw.blf_worker(), first);
        QCOMPARE(_web->feed_connections_total(), 1);

        cfg.nivo_token = QStringLiteral("tok-novo");
        _web->add_token(cfg.nivo_token);
        QVERIFY(!mw.config_store()->update([&cfg](PabxConfig& c) { c = cfg; }));
        QTRY_COMPARE_WITH_TIMEOUT(_web->feed_logins(), 2, WAIT_MS);
        QVERIFY(mw.blf_worker() && mw.blf_worker()->token == cfg.nivo_token);

        cfg.blf_enabled = false;
        QVERIFY(!mw.config_store()->update([&cfg](PabxConfig& c) { c = cfg; }));
        QTRY_COMPARE_WITH_TIMEOUT(mw.blf_worker(), nullptr, WAIT_MS);
        QVERIFY(mw.blf_button()->isHidden());
    }

    // The feed's certificate, trusted: pinned, and a new client connects with the pin.
    // Refused: nothing stored, the client keeps failing and does not ask again.
    void feed_certificate_trust_data() {
        QTest::addColumn<bool>("trust");
        QTest::newRow("trusted") << true;
        QTest::newRow("refused") << false;
    }
    void feed_certificate_trust() {
        QFETCH(bool, trust);
        save_config(account(false));
        TrustAnswers answers(trust ? TrustAnswers::Answer::Trust : TrustAnswers::Answer::Cancel);
        Window w;
        MainWindow& mw = w.window;
        QTRY_COMPARE_WITH_TIMEOUT(answers.asked, 1, WAIT_MS);
        QVERIFY(answers.text.contains(_web->openssl_fingerprint()));
        QVERIFY(answers.text.contains(QStringLiteral("O certificado de 127.0.0.1 ")));
        if (trust) {
            QTRY_COMPARE_WITH_TIMEOUT(_web->feed_logins(), 1, WAIT_MS);
            QCOMPARE(load_config_file().tls_fingerprint, _web->openssl_fingerprint());
            QCOMPARE(mw.blf_worker()->pin, _web->openssl_fingerprint());
            QTRY_VERIFY_WITH_TIMEOUT(ramal_button(mw, QStringLiteral("1002")), WAIT_MS);
        } else {
            QTest::qWait(3000);
            QCOMPARE(answers.asked, 1);
            QCOMPARE(load_config_file().tls_fingerprint, QString());
            QCOMPARE(_web->feed_logins(), 0);
            QVERIFY(_web->all_received().isEmpty());
            QVERIFY(mw.blf_worker());
        }
    }

    // What a click on an extension does depends on the screen.
    void ramal_click_by_screen_data() {
        QTest::addColumn<QString>("screen");
        QTest::addColumn<QString>("command");
        QTest::newRow("call screen: consultation") << "call"
                                                   << "assisted_start:7,1002";
        QTest::newRow("transfer screen: target only") << "transfer"
                                                      << "";
        QTest::newRow("dtmf screen: nothing") << "dtmf"
                                              << "";
        QTest::newRow("about screen: nothing") << "about"
                                               << "";
        QTest::newRow("provision screen: nothing") << "provision"
                                                   << "";
    }
    void ramal_click_by_screen() {
        QFETCH(QString, screen);
        QFETCH(QString, command);
        if (screen != QLatin1String("provision"))
            save_config(account());
        Window w;
        MainWindow& mw = w.window;
        if (screen == QLatin1String("about")) {
            QTest::mouseClick(mw.about_button(), Qt::LeftButton);
        } else if (screen != QLatin1String("provision")) {
            w.answered_call(7);
            QCOMPARE(w.current(), static_cast<QWidget*>(mw.call_screen()));
            if (screen == QLatin1String("transfer"))
                emit mw.call_screen()->transfer_requested();
            else if (screen == QLatin1String("dtmf"))
                emit mw.call_screen()->dtmf_requested();
        }
        QWidget* before = w.current();
        w.log.clear();
        emit mw.blf_panel()->ramal_clicked(QStringLiteral("1002"));
        QTest::qWait(100);
        if (command.isEmpty()) {
            QVERIFY2(!w.log.names().contains(QStringLiteral("make_call")),
                     qPrintable(w.log.lines().join(' ')));
            QCOMPARE(w.current(), before);
        } else {
            QVERIFY2(w.log.lines().contains(command), qPrintable(w.log.lines().join(' ')));
            QCOMPARE(w.current(), static_cast<QWidget*>(mw.consult_screen()));
        }
        if (screen == QLatin1String("transfer"))
            QCOMPARE(mw.transfer_screen()->findChild<QLineEdit*>()->text(), QStringLiteral("1002"));
    }

    // Not registered: the dial screen says so instead of dialling.
    void ramal_click_unregistered_explains() {
        save_config(account());
        Window w;
        w.log.clear();
        emit w.window.blf_panel()->ramal_clicked(QStringLiteral("1002"));
        QVERIFY(!w.log.names().contains(QStringLiteral("make_call")));
        QCOMPARE(w.current(), static_cast<QWidget*>(w.window.dial_screen()));
        bool shown = false;
        for (QLabel* l : w.window.dial_screen()->findChildren<QLabel*>())
            shown = shown || l->text() == QStringLiteral("Sem registro SIP. Conecte-se primeiro.");
        QVERIFY(shown);
    }

    // A ringing extension's menu, from the keyboard, offers "Capturar": the window dials the
    // PBX's pickup code and the extension, which the registrar sees arrive. An extension that
    // does not ring offers nothing to pick up.
    void capturar_dials_the_pickup_code_and_the_extension() {
        NIVO_REQUIRE_PEER(nivo::test::registrar().udp_port > 0, "the kamailio registrar");
        _web->set_extensions(
            QJsonArray{QJsonObject{{"extensao", "1002"}, {"nome", "Bruno"}, {"status", "RINGING"}},
                       QJsonObject{{"extensao", "1004"}, {"nome", "Davi"}, {"status", "INUSE"}}},
            QJsonObject{{"livres", 0}, {"ocupados", 1}, {"tocando", 1}});
        save_config(account());
        nivo::test::App app(true);
        MainWindow& mw = *app.window;
        open_registered_panel(mw);
        if (QTest::currentTestFailed())
            return;

        const auto menu_of = [&mw](const QString& exten) -> QMenu* {
            QPushButton* button = ramal_button(mw, exten);
            button->setFocus();
            QContextMenuEvent by_keyboard(QContextMenuEvent::Keyboard, QPoint(4, 4),
                                          button->mapToGlobal(QPoint(4, 4)));
            QApplication::sendEvent(button, &by_keyboard);
            QMenu* menu = nullptr;
            (void)QTest::qWaitFor(
                [&] {
                    menu = mw.blf_panel()->findChild<QMenu*>(QStringLiteral("ramalMenu"));
                    return menu && menu->isVisible();
                },
                1000);
            return menu && menu->isVisible() ? menu : nullptr;
        };
        QVERIFY(!menu_of(QStringLiteral("1004")));
        QMenu* menu = menu_of(QStringLiteral("1002"));
        QVERIFY(menu);
        QCOMPARE(menu->actions().size(), 1);
        QCOMPARE(menu->actions().first()->text(), QStringLiteral("Capturar"));
        const qsizetype mark = nivo::test::registrar_log().size();
        menu->actions().first()->trigger();
        QTRY_VERIFY2_WITH_TIMEOUT(nivo::test::registrar_log().mid(mark).contains("SDP of INVITE "),
                                  nivo::test::registrar_log().mid(mark).constData(), WAIT_MS);
        const QByteArray log = nivo::test::registrar_log().mid(mark);
        QVERIFY2(
            QRegularExpression(QStringLiteral("SDP of INVITE \\S+ from 1001 to \\*\\*1002 begins"))
                .match(QString::fromUtf8(log))
                .hasMatch(),
            log.constData());
    }

    // What a hostile feed throws at the window with the panel open, while a call comes in:
    // snapshots as fast as the feed's thread can read them, small or as large as a panel
    // shows, or one message of half a gigabyte. The call rings and is answered all the same,
    // the window's memory stays where it was, and after a flood the panel shows the last
    // snapshot sent. (Before, small snapshots piled up in the window's queue: it stopped
    // answering for minutes and grew without bound; a 500 MB message took 2.1 GB.)
    void a_call_is_answered_during_a_hostile_feed_data() {
        QTest::addColumn<QString>("feed");
        QTest::addColumn<long>("most_growth_kib");
        QTest::newRow("flood of small snapshots") << "small" << 64L * 1024;
        QTest::newRow("flood of 10,000-extension snapshots") << "large" << 128L * 1024;
        QTest::newRow("one 500 MB message") << "huge" << 64L * 1024;
    }
    void a_call_is_answered_during_a_hostile_feed() {
        NIVO_REQUIRE_PEER(nivo::test::registrar().udp_port > 0, "the kamailio registrar");
        QFETCH(QString, feed);
        QFETCH(long, most_growth_kib);
        ::test::PbxWebThread web;
        QString error;
        const bool started = web.run([&error](PbxWeb& w) {
            const bool ok = w.start();
            error = w.error();
            w.add_token(TOKEN);
            w.set_extensions(extensions(), PbxWeb::totals_of(extensions()));
            return ok;
        });
        QVERIFY2(started, qPrintable(error));
        PabxConfig cfg = account();
        cfg.web_port = web.run([](PbxWeb& w) { return int(w.port()); });
        cfg.tls_fingerprint = web.run([](PbxWeb& w) { return w.openssl_fingerprint(); });
        save_config(cfg);
        nivo::test::PeerPhone caller(QString::fromLatin1(nivo::test::USER_B),
                                     QString::fromLatin1(nivo::test::PASSWORD_B),
                                     nivo::test::PeerPhone::Answer::Never);
        nivo::test::App app(true);
        MainWindow& mw = *app.window;
        open_registered_panel(mw);
        if (QTest::currentTestFailed())
            return;
        QTRY_VERIFY_WITH_TIMEOUT(caller.registered(), WAIT_MS);
        // Made before the count starts: what the stand-in holds is not the window's.
        QList<QByteArray> flood;
        if (feed != QLatin1String("huge"))
            for (int round = 0; round < (feed == QLatin1String("small") ? 20 : 4); ++round)
                flood << numbered_snapshot(
                    round, feed == QLatin1String("small") ? 40 : int(blf::MAX_EXTENSIONS));
        QTest::qWait(1000);
        const long before_kib = nivo::test::resident_kib();

        // The window's thread, seen from inside: the longest it went without running a timer.
        QElapsedTimer since_tick;
        qint64 longest_gap_ms = 0;
        QTimer tick;
        connect(&tick, &QTimer::timeout, this,
                [&] { longest_gap_ms = std::max(longest_gap_ms, since_tick.restart()); });
        int delivered = 0;
        connect(mw.blf_worker(), &BlfWorker::blf_updated, this, [&] { ++delivered; });
        nivo::test::PeakResident peak;
        if (feed == QLatin1String("huge")) {
            web.run([](PbxWeb& w) {
                w.stream_message_to_feed(500000000, 500000000,
                                         R"({"event": "blf", "message": [{"extensao": "9"}]})");
            });
        } else {
            web.run([&flood](PbxWeb& w) { w.start_feed_flood(flood); });
        }
        since_tick.start();
        tick.start(10);
        QTest::qWait(1000);

        QElapsedTimer ringing;
        ringing.start();
        caller.call(QString::fromLatin1(nivo::test::USER_A));
        QTRY_COMPARE_WITH_TIMEOUT(app.current(), static_cast<QWidget*>(mw.incoming_screen()),
                                  WAIT_MS);
        const qint64 shown_ms = ringing.elapsed();
        QVERIFY(mw.ringtone().playing());
        mw.incoming_screen()->findChild<QPushButton*>(QStringLiteral("acceptBtn"))->click();
        QTRY_VERIFY_WITH_TIMEOUT(caller.has_state(QStringLiteral("StreamsRunning")), WAIT_MS);
        const qint64 answered_ms = ringing.elapsed();
        QTRY_COMPARE_WITH_TIMEOUT(app.current(), static_cast<QWidget*>(mw.call_screen()), WAIT_MS);
        caller.hangup();
        QTRY_COMPARE_WITH_TIMEOUT(app.current(), static_cast<QWidget*>(mw.dial_screen()), WAIT_MS);

        web.run([](PbxWeb& w) { w.stop_feed_flood(); });
        tick.stop();
        peak.stop();
        const long growth_kib = peak.peak_kib() - before_kib;
        const qint64 sent = web.run([](PbxWeb& w) { return w.feed_flood_sent(); });
        const qint64 streamed = web.run([](PbxWeb& w) { return w.feed_bytes_streamed(); });
        qInfo("%s: %lld snapshots sent (%lld read, %lld dropped, %d shown), %lld bytes streamed; "
              "incoming screen after %lld ms, answered after %lld ms; longest pause of the "
              "window's thread %lld ms; resident memory %ld KiB before, peak %ld KiB (+%ld KiB)",
              qPrintable(feed), static_cast<long long>(sent),
              static_cast<long long>(mw.blf_worker() ? mw.blf_worker()->snapshots_read() : -1),
              static_cast<long long>(mw.blf_worker() ? mw.blf_worker()->snapshots_dropped() : -1),
              delivered, static_cast<long long>(streamed), static_cast<long long>(shown_ms),
              static_cast<long long>(answered_ms), static_cast<long long>(longest_gap_ms),
              before_kib, peak.peak_kib(), growth_kib);
        QVERIFY2(growth_kib < most_growth_kib, qPrintable(QString::number(growth_kib)));

        if (feed == QLatin1String("huge")) {
            // The connection ended on it, and the feed came back.
            QTRY_VERIFY_WITH_TIMEOUT(web.run([](PbxWeb& w) { return w.feed_logins(); }) >= 2,
                                     60000);
            QVERIFY(streamed < 2 * blf::MAX_MESSAGE_BYTES);
            return;
        }
        QVERIFY(sent > 20);
        const blf::Snapshot last =
            blf::parse_message(web.run([](PbxWeb& w) { return w.feed_flood_last(); })).snapshot;
        const QString first_shown =
            last.extensions.first().extension + QLatin1Char('\n') + last.extensions.first().name;
        QTRY_VERIFY_WITH_TIMEOUT(!mw.blf_panel()->visible_buttons().isEmpty() &&
                                     mw.blf_panel()->visible_buttons().first()->text() ==
                                         first_shown,
                                 WAIT_MS);
    }

    // End to end: a click on a free extension in the open panel rings that extension's phone.
    void ramal_click_rings_the_extension() {
        NIVO_REQUIRE_PEER(nivo::test::registrar().udp_port > 0, "the kamailio registrar");
        nivo::test::PeerPhone peer(QString::fromLatin1(nivo::test::USER_B),
                                   QString::fromLatin1(nivo::test::PASSWORD_B),
                                   nivo::test::PeerPhone::Answer::Never);
        QTRY_VERIFY_WITH_TIMEOUT(peer.registered(), WAIT_MS);
        save_config(account());
        nivo::test::App app(true);
        MainWindow& mw = *app.window;
        open_registered_panel(mw);
        if (QTest::currentTestFailed())
            return;
        QTest::mouseClick(ramal_button(mw, QStringLiteral("1002")), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(peer.calls_received, 1, WAIT_MS);
        QCOMPARE(app.current(), static_cast<QWidget*>(mw.call_screen()));
    }
};

QTEST_MAIN(TestMainWindowBlf)
#include "test_main_window_blf.moc"
