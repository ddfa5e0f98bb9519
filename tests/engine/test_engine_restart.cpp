// How long the window waits before it starts a dead engine process again.
#include "app/engine/host/engine_restart.h"

#include <QtTest>

using nivo::RestartBackoff;

class TestEngineRestart : public QObject {
    Q_OBJECT
private slots:
    // Each row: how long each process ran before it died, and the waits that follow.
    void waits_data() {
        QTest::addColumn<QList<qint64>>("ran_ms");
        QTest::addColumn<QList<qint64>>("waits_ms");
        const qint64 second = 1000;
        const qint64 minute = 60 * second;
        QTest::newRow("dies at once, again and again")
            << QList<qint64>{0, 0, 0, 0, 0} << QList<qint64>{1000, 5000, 30000, 120000, 120000};
        QTest::newRow("a few minutes up does not reset")
            << QList<qint64>{30 * second, 9 * minute, 2 * minute}
            << QList<qint64>{1000, 5000, 30000};
        QTest::newRow("ten minutes up starts over")
            << QList<qint64>{0, 0, 10 * minute, 0} << QList<qint64>{1000, 5000, 1000, 5000};
        QTest::newRow("long and healthy each time")
            << QList<qint64>{60 * minute, 60 * minute} << QList<qint64>{1000, 1000};
    }
    void waits() {
        QFETCH(QList<qint64>, ran_ms);
        QFETCH(QList<qint64>, waits_ms);
        RestartBackoff backoff;
        QList<qint64> got;
        for (qint64 ran : ran_ms)
            got << backoff.after_death(ran);
        QCOMPARE(got, waits_ms);
    }
};

QTEST_GUILESS_MAIN(TestEngineRestart)
#include "test_engine_restart.moc"
