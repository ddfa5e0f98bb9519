// The presence client against the stand-in feed over real TLS: what it sends, what it reports,
// how it waits between attempts, how it stops, and what a certificate it must not trust gets.

#include "app/server/blf_message.h"
#include "app/server/blf_worker.h"
#include "support/pbx_web.h"
#include "support/proc_memory.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QtTest>

using namespace nivo;
using ::test::PbxWeb;

namespace {

const QString TOKEN = QStringLiteral("tok-ana");
constexpr int WAIT_MS = 20000;
// Tests shrink the back-off: a "second" of waiting lasts this many milliseconds.
constexpr int FAST_UNIT_MS = 20;
// How long, in "seconds", a connection stays up before the waits start over.
constexpr int STABLE_UNITS = 30;

long resident_kib() {
    return nivo::test::proc_kib(QStringLiteral("/proc/self/smaps_rollup"), "Rss");
}

// A snapshot of `count` extensions whose names carry `round`, so that every one differs.
QByteArray numbered_snapshot(int round, int count) {
    QJsonArray items;
    for (int i = 0; i < count; ++i)
        items.append(QJsonObject{{"extensao", QString::number(200 + i)},
                                 {"nome", QStringLiteral("Ramal %1/%2").arg(i).arg(round)},
                                 {"status", (i + round) % 2 ? "INUSE" : "NOT_INUSE"}});
    return PbxWeb::snapshot_message(items, PbxWeb::totals_of(items));
}

QJsonArray extensions() {
    return QJsonArray{
        QJsonObject{{"extensao", "201"}, {"nome", "Ana"}, {"status", "NOT_INUSE"}},
        QJsonObject{{"extensao", "202"}, {"nome", "Bruno"}, {"status", "INUSE"}},
        QJsonObject{{"extensao", 203}, {"nome", QJsonValue::Null}, {"status", "RINGING"}},
    };
}

// Everything one worker reported, in order, on this thread.
struct Reports : QObject {
    QList<bool> connected;
    QList<blf::Snapshot> snapshots;
    QStringList certs;
    QList<int> retries;
    int total() const {
        return static_cast<int>(connected.size() + snapshots.size() + certs.size() +
                                retries.size());
    }
    explicit Reports(BlfWorker& w) {
        connect(&w, &BlfWorker::connected_changed, this, [this](bool c) { connected << c; });
        connect(&w, &BlfWorker::blf_updated, this,
                [this](const blf::Snapshot& s) { snapshots.append(s); });
        connect(&w, &BlfWorker::cert_untrusted, this, [this](const QString& f) { certs << f; });
        connect(&w, &BlfWorker::retry_scheduled, this, [this](int s) { retries << s; });
    }
};

quint16 closed_port() {
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost))
        qFatal("no free port");
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

} // namespace

class TestBlfWorker : public QObject {
    Q_OBJECT
    std::unique_ptr<PbxWeb> _web;

    std::unique_ptr<BlfWorker> pinned_worker(const QString& token = TOKEN) {
        auto w = std::make_unique<BlfWorker>(QStringLiteral("127.0.0.1"), token,
                                             _web->openssl_fingerprint(), _web->port());
        w->set_backoff_unit_ms(FAST_UNIT_MS);
        return w;
    }

private slots:
    void init() {
        _web = std::make_unique<PbxWeb>();
        QVERIFY2(_web->start(), qPrintable(_web->error()));
        _web->add_token(TOKEN);
        _web->set_extensions(extensions(),
                             QJsonObject{{"livres", 1}, {"ocupados", 1}, {"tocando", 1}});
    }
    void cleanup() { _web.reset(); }

    // The token once, then a login and the snapshot, and every later snapshot whole.
    void logs_in_and_follows_the_snapshots() {
        auto w = pinned_worker();
        Reports r(*w);
        w->start();
        QTRY_COMPARE_WITH_TIMEOUT(r.connected, QList<bool>{true}, WAIT_MS);
        QTRY_COMPARE_WITH_TIMEOUT(r.snapshots.size(), 1, WAIT_MS);
        // Read as the PBX sent them: 203 came as a number, without a name.
        const QList<blf::Extension> read = {
            {"201", "Ana", "livre"}, {"202", "Bruno", "ocupado"}, {"203", "", "tocando"}};
        QCOMPARE(r.snapshots.at(0).extensions, read);
        QCOMPARE(r.snapshots.at(0).totals.tocando, 1);
        QCOMPARE(_web->feed_tokens_received(), QStringList{R"({"token": "tok-ana"})"});

        _web->set_ext_status(QStringLiteral("201"), QStringLiteral("INUSE"));
        QTRY_COMPARE_WITH_TIMEOUT(r.snapshots.size(), 2, WAIT_MS);
        QCOMPARE(r.snapshots.at(1).extensions.at(0).group, QStringLiteral("ocupado"));
        QCOMPARE(r.snapshots.at(1).totals.livres, 0);
        // Nothing but the token was ever sent, and one connection served it all.
        QTest::qWait(200);
        QCOMPARE(_web->feed_tokens_received().size(), 1);
        QCOMPARE(_web->feed_connections_total(), 1);
        QCOMPARE(r.connected, QList<bool>{true});
    }

    // An open connection is not a login.
    void connected_only_when_the_server_says_login() {
        _web->set_feed_silent(true);
        auto w = pinned_worker();
        Reports r(*w);
        w->start();
        QTRY_COMPARE_WITH_TIMEOUT(_web->feed_tokens_received().size(), 1, WAIT_MS);
        QTest::qWait(300);
        QVERIFY(r.connected.isEmpty());
    }

    void junk_changes_nothing_and_keeps_the_connection() {
        auto w = pinned_worker();
        Reports r(*w);
        w->start();
        QTRY_COMPARE_WITH_TIMEOUT(r.snapshots.size(), 1, WAIT_MS);
        for (const QByteArray& junk :
             {QByteArray("not json"), QByteArray("[1, 2]"), QByteArray("\"blf\""),
              QByteArray(R"({"event": "presence", "message": []})"),
              QByteArray(R"({"message": [], "total": {}})"), QByteArray(R"({"event": 1})"),
              QByteArray("{\"event\": \"blf\", \"message\": [")})
            _web->send_raw_to_feed(junk);
        // A snapshot without totals, and one whose list is not a list, still replace the panel
        // (each waited for: a snapshot that a newer one overtakes is never shown).
        _web->send_raw_to_feed(R"({"event": "blf", "message": [{"extensao": "9"}]})");
        QTRY_COMPARE_WITH_TIMEOUT(r.snapshots.size(), 2, WAIT_MS);
        _web->send_raw_to_feed(R"({"event": "blf", "message": "x", "total": {"livres": 4}})");
        QTRY_COMPARE_WITH_TIMEOUT(r.snapshots.size(), 3, WAIT_MS);
        const QList<blf::Extension> one_item = {{"9", "", "unknown"}};
        QCOMPARE(r.snapshots.at(1).extensions, one_item);
        QCOMPARE(r.snapshots.at(1).totals.livres + r.snapshots.at(1).totals.ocupados +
                     r.snapshots.at(1).totals.tocando,
                 0);
        QVERIFY(r.snapshots.at(2).extensions.isEmpty());
        QCOMPARE(r.snapshots.at(2).totals.livres, 4);
        // Still the same connection, still logged in.
        _web->set_ext_status(QStringLiteral("202"), QStringLiteral("NOT_INUSE"));
        QTRY_COMPARE_WITH_TIMEOUT(r.snapshots.size(), 4, WAIT_MS);
        QCOMPARE(_web->feed_connections_total(), 1);
        QCOMPARE(r.connected, QList<bool>{true});
    }

    // A feed that had been up for a while and drops reports false and comes back two
    // "seconds" later, logged in again.
    void dropped_connection_comes_back_after_two_seconds() {
        auto w = pinned_worker();
        Reports r(*w);
        w->start();
        QTRY_COMPARE_WITH_TIMEOUT(r.connected, QList<bool>{true}, WAIT_MS);
        for (int round = 0; round < 2; ++round) {
            // Up as long as the longest wait: the waits start over.
            QTest::qWait(STABLE_UNITS * FAST_UNIT_MS + 100);
            _web->drop_feed_connections();
            QTRY_COMPARE_WITH_TIMEOUT(r.connected.size(), 2 + 2 * round, WAIT_MS);
            QCOMPARE(r.connected.last(), false);
            QTRY_COMPARE_WITH_TIMEOUT(r.connected.size(), 3 + 2 * round, WAIT_MS);
            QCOMPARE(r.connected.last(), true);
        }
        QCOMPARE(r.retries, (QList<int>{2, 2}));
        QCOMPARE(_web->feed_connections_total(), 3);
    }

    // Unreachable: a false after every attempt, and waits that double up to thirty seconds.
    // A server that takes the connection and ends it at once (refusing the token, or right
    // after its login) is waited for the same way, so the token does not go out every two
    // seconds for ever.
    void waits_between_attempts_data() {
        QTest::addColumn<QString>("server");
        QTest::addColumn<QList<int>>("waits");
        QTest::newRow("refused every time") << "closed" << QList<int>{2, 4, 8, 16, 30, 30, 30};
        QTest::newRow("token refused every time") << "token" << QList<int>{2, 4, 8, 16, 30, 30, 30};
        QTest::newRow("closed right after the login")
            << "login" << QList<int>{2, 4, 8, 16, 30, 30, 30};
    }
    void waits_between_attempts() {
        QFETCH(QString, server);
        QFETCH(QList<int>, waits);
        const bool reachable = server != QLatin1String("closed");
        _web->set_feed_close_after_login(server == QLatin1String("login"));
        BlfWorker w(QStringLiteral("127.0.0.1"),
                    server == QLatin1String("login") ? TOKEN : QStringLiteral("tok-wrong"),
                    _web->openssl_fingerprint(), reachable ? _web->port() : closed_port());
        w.set_backoff_unit_ms(5);
        Reports r(w);
        w.start();
        QTRY_VERIFY_WITH_TIMEOUT(r.retries.size() >= waits.size(), WAIT_MS);
        w.stop();
        QVERIFY(w.wait(5000));
        QCOMPARE(r.retries.mid(0, waits.size()), waits);
        // Logged in each time only where the server sent its login.
        QCOMPARE(r.connected.contains(true), server == QLatin1String("login"));
        QVERIFY(r.connected.count(false) >= waits.size());
        QVERIFY(r.certs.isEmpty());
        if (reachable)
            QVERIFY(_web->feed_tokens_received().size() >= waits.size());
    }

    // Messages longer than any snapshot end the connection before they are held in memory,
    // whether announced in one frame or sent in pieces; one at the limit is read. The worker
    // then comes back as after any drop.
    void oversized_messages_end_the_connection_data() {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<qint64>("frame");
        QTest::addColumn<bool>("read");
        const qint64 limit = blf::MAX_MESSAGE_BYTES;
        QTest::newRow("at the limit, one frame") << limit << limit << true;
        QTest::newRow("a byte more, one frame") << limit + 1 << limit + 1 << false;
        QTest::newRow("a byte more, in frames of 1 MiB") << limit + 1 << qint64(1 << 20) << false;
        QTest::newRow("500 MB in one frame") << qint64(500000000) << qint64(500000000) << false;
        QTest::newRow("500 MB in frames of 64 KiB")
            << qint64(500000000) << qint64(1 << 16) << false;
    }
    void oversized_messages_end_the_connection() {
        QFETCH(qint64, bytes);
        QFETCH(qint64, frame);
        QFETCH(bool, read);
        auto w = pinned_worker();
        Reports r(*w);
        w->start();
        QTRY_COMPARE_WITH_TIMEOUT(r.snapshots.size(), 1, WAIT_MS);
        const long before = resident_kib();
        // A snapshot of one extension, then blanks: valid JSON to the last byte.
        _web->stream_message_to_feed(bytes, frame,
                                     R"({"event": "blf", "message": [{"extensao": "9"}]})");
        if (read) {
            QTRY_COMPARE_WITH_TIMEOUT(r.snapshots.size(), 2, WAIT_MS);
            QCOMPARE(r.snapshots.last().extensions.size(), 1);
            QCOMPARE(r.connected, QList<bool>{true});
            return;
        }
        QTRY_COMPARE_WITH_TIMEOUT(r.connected, (QList<bool>{true, false}), WAIT_MS);
        const long grown_kib = resident_kib() - before;
        qInfo("%lld of %lld bytes went out, resident memory grew by %ld KiB",
              static_cast<long long>(_web->feed_bytes_streamed()), static_cast<long long>(bytes),
              grown_kib);
        QCOMPARE(r.snapshots.size(), 1);
        // Cut off long before the whole: what the stand-in wrote meanwhile also fills the
        // loopback's socket buffers and its own write loop (seen up to 2.5 times the limit).
        QVERIFY2(_web->feed_bytes_streamed() < 8 * blf::MAX_MESSAGE_BYTES,
                 qPrintable(QString::number(_web->feed_bytes_streamed())));
        QVERIFY2(grown_kib < 96 * 1024, qPrintable(QString::number(grown_kib)));
        QTRY_COMPARE_WITH_TIMEOUT(r.connected, (QList<bool>{true, false, true}), WAIT_MS);
    }

    // A flood of snapshots, as fast as the feed's thread reads them: the window's thread gets
    // the latest at most once a frame, the ones overtaken are dropped on the feed's side, and
    // the last one sent is the one shown when the flood stops.
    void a_flood_reaches_the_window_a_frame_at_a_time() {
        auto w = pinned_worker();
        Reports r(*w);
        w->start();
        QTRY_COMPARE_WITH_TIMEOUT(r.snapshots.size(), 1, WAIT_MS);
        QList<QByteArray> flood;
        for (int round = 0; round < 50; ++round)
            flood << numbered_snapshot(round, 40);
        QElapsedTimer clock;
        clock.start();
        _web->start_feed_flood(flood);
        QTest::qWait(3000);
        _web->stop_feed_flood();
        const qint64 flooded_ms = clock.elapsed();
        const blf::Snapshot last = blf::parse_message(_web->feed_flood_last()).snapshot;
        QTRY_VERIFY_WITH_TIMEOUT(w->snapshots_read() == _web->feed_flood_sent() + 1, WAIT_MS);
        // Every one read was either shown or dropped: none is left on its way (the flood repeats
        // its messages, so the last one's text alone could be an earlier one's).
        QTRY_COMPARE_WITH_TIMEOUT(r.snapshots.size() + w->snapshots_dropped(), w->snapshots_read(),
                                  WAIT_MS);
        QCOMPARE(r.snapshots.last().extensions, last.extensions);
        const qint64 delivered = r.snapshots.size();
        qInfo("%lld snapshots sent in %lld ms, %lld handed to the window, %lld dropped",
              static_cast<long long>(_web->feed_flood_sent()), static_cast<long long>(flooded_ms),
              static_cast<long long>(delivered), static_cast<long long>(w->snapshots_dropped()));
        QVERIFY(_web->feed_flood_sent() > 10 * delivered);
        // No more than one a frame, from the first to the last.
        QVERIFY2(delivered <= clock.elapsed() / BlfWorker::FRAME_MS + 2,
                 qPrintable(QString::number(delivered)));
        QCOMPARE(r.connected, QList<bool>{true});
    }

    // Stopping ends the thread at once wherever it waits, and nothing is reported after it.
    void stop_ends_at_once_and_silently_data() {
        QTest::addColumn<QString>("where");
        QTest::newRow("waiting between attempts") << "backoff";
        QTest::newRow("in the TLS handshake") << "handshake";
        QTest::newRow("logged in") << "open";
        QTest::newRow("before start") << "unstarted";
    }
    void stop_ends_at_once_and_silently() {
        QFETCH(QString, where);
        if (where == QLatin1String("handshake"))
            _web->set_stall_handshake(true);
        BlfWorker w(QStringLiteral("127.0.0.1"), TOKEN, _web->openssl_fingerprint(),
                    where == QLatin1String("backoff") ? closed_port() : _web->port());
        Reports r(w);
        if (where == QLatin1String("backoff")) {
            w.start();
            QTRY_COMPARE_WITH_TIMEOUT(r.retries.size(), 1, WAIT_MS);
        } else if (where == QLatin1String("handshake")) {
            w.start();
            QTRY_VERIFY_WITH_TIMEOUT(!_web->connections().isEmpty(), WAIT_MS);
        } else if (where == QLatin1String("open")) {
            w.start();
            QTRY_COMPARE_WITH_TIMEOUT(r.connected, QList<bool>{true}, WAIT_MS);
        }
        const int before = r.total();
        QElapsedTimer clock;
        clock.start();
        w.stop();
        if (where == QLatin1String("unstarted"))
            w.start();
        // Well below the two seconds the window waits, and below any wait in progress.
        QVERIFY(w.wait(1500));
        QVERIFY2(clock.elapsed() < 1500, qPrintable(QString::number(clock.elapsed())));
        QTest::qWait(200);
        QCOMPARE(r.total(), before);
    }

    // First contact with a self-signed server: one report of its fingerprint, then failures
    // only, and the upgrade request (with its path) never leaves the machine.
    void self_signed_server_is_reported_once() {
        BlfWorker w(QStringLiteral("127.0.0.1"), TOKEN, QString(), _web->port());
        w.set_backoff_unit_ms(FAST_UNIT_MS);
        Reports r(w);
        w.start();
        QTRY_VERIFY_WITH_TIMEOUT(r.retries.size() >= 4, WAIT_MS);
        w.stop();
        QVERIFY(w.wait(5000));
        QCOMPARE(r.certs, QStringList{_web->openssl_fingerprint()});
        QVERIFY(!r.connected.contains(true));
        QVERIFY(r.connected.size() >= 4);
        QVERIFY2(_web->all_received().isEmpty(), _web->all_received().constData());
        QVERIFY(_web->feed_tokens_received().isEmpty());
    }

    // A pin that does not match never yields a report nor a byte of the request.
    void certificate_other_than_the_pin_gets_nothing_data() {
        QTest::addColumn<QString>("how");
        QTest::newRow("certificate replaced") << "switch";
        QTest::newRow("pin in lower case") << "lower";
    }
    void certificate_other_than_the_pin_gets_nothing() {
        QFETCH(QString, how);
        const QString pin = ::test::mismatched_pin(*_web, how);
        QVERIFY(!pin.isEmpty());
        BlfWorker w(QStringLiteral("127.0.0.1"), TOKEN, pin, _web->port());
        w.set_backoff_unit_ms(FAST_UNIT_MS);
        Reports r(w);
        w.start();
        QTRY_VERIFY_WITH_TIMEOUT(r.retries.size() >= 3, WAIT_MS);
        w.stop();
        QVERIFY(w.wait(5000));
        QVERIFY(r.certs.isEmpty());
        QVERIFY(!r.connected.contains(true));
        QVERIFY(r.connected.size() >= 3);
        // Every attempt saw the server's certificate and ended there, in the TLS handshake.
        QVERIFY(_web->connections().size() >= 3);
        for (const PbxWeb::Connection& c : _web->connections())
            QVERIFY(c.certificate_presented);
        QVERIFY2(_web->all_received().isEmpty(), _web->all_received().constData());
    }

    // A server that accepts TCP and then says nothing ends the attempt after ten seconds.
    void silent_server_times_out() {
        _web->set_stall_handshake(true);
        auto w = pinned_worker();
        Reports r(*w);
        QElapsedTimer clock;
        clock.start();
        w->start();
        QTRY_COMPARE_WITH_TIMEOUT(r.connected, QList<bool>{false}, 30000);
        QVERIFY2(clock.elapsed() >= 9000, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(r.retries, QList<int>{2});
    }
};

QTEST_GUILESS_MAIN(TestBlfWorker)
#include "test_blf_worker.moc"
