// How the presence feed's messages are read when they are larger than a panel can be: the
// number of extensions and the length of each one's texts, on snapshots written the way the
// PBX writes them (the stand-in's snapshot_message).

#include "app/server/blf_message.h"
#include "app/server/text_limits.h"
#include "support/pbx_web.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QtTest>

using namespace nivo;
using ::test::PbxWeb;

namespace {

// `count` extensions from 1000 on, as an office names them.
QJsonArray office(int count) {
    QJsonArray items;
    for (int i = 0; i < count; ++i)
        items.append(QJsonObject{{"extensao", QString::number(1000 + i)},
                                 {"nome", QStringLiteral("Ramal %1 — Atendimento Técnico").arg(i)},
                                 {"status", i % 3 ? "NOT_INUSE" : "INUSE"}});
    return items;
}

} // namespace

class TestBlfMessage : public QObject {
    Q_OBJECT

private slots:
    // The panel shows the first MAX_EXTENSIONS in the server's order; the rest of a larger
    // snapshot is left out, and the totals stay the server's.
    void snapshot_keeps_the_first_extensions_data() {
        QTest::addColumn<int>("sent");
        QTest::addColumn<int>("shown");
        QTest::newRow("at the limit") << int(blf::MAX_EXTENSIONS) << int(blf::MAX_EXTENSIONS);
        QTest::newRow("one more") << int(blf::MAX_EXTENSIONS) + 1 << int(blf::MAX_EXTENSIONS);
        QTest::newRow("fifty thousand") << 50000 << int(blf::MAX_EXTENSIONS);
    }
    void snapshot_keeps_the_first_extensions() {
        QFETCH(int, sent);
        QFETCH(int, shown);
        const QByteArray text =
            PbxWeb::snapshot_message(office(sent), QJsonObject{{"livres", sent}});
        const blf::Message m = blf::parse_message(text);
        QCOMPARE(m.kind, blf::Message::Kind::Snapshot);
        QCOMPARE(m.snapshot.extensions.size(), shown);
        QCOMPARE(m.snapshot.extensions.first().extension, QStringLiteral("1000"));
        QCOMPARE(m.snapshot.extensions.last().extension, QString::number(1000 + shown - 1));
        QCOMPARE(m.snapshot.totals.livres, sent);
    }

    // The largest snapshot the panel shows, as the PBX writes it (names with accents in \u
    // escapes), is far inside the largest message the feed takes.
    void the_largest_snapshot_fits_a_message() {
        const QByteArray text =
            PbxWeb::snapshot_message(office(int(blf::MAX_EXTENSIONS)), PbxWeb::totals_of({}));
        qInfo("a snapshot of %lld extensions is %lld bytes",
              static_cast<long long>(blf::MAX_EXTENSIONS), static_cast<long long>(text.size()));
        QVERIFY2(text.size() * 4 < blf::MAX_MESSAGE_BYTES,
                 qPrintable(QString::number(text.size())));
    }

    void extension_texts_are_held_to_their_lengths_data() {
        QTest::addColumn<QJsonValue>("extensao");
        QTest::addColumn<QJsonValue>("nome");
        QTest::addColumn<QString>("extension");
        QTest::addColumn<QString>("name");
        const QString ext32(limits::EXTENSION_CHARS, QLatin1Char('7'));
        QTest::newRow("at the limits")
            << QJsonValue(ext32) << QJsonValue(QString(limits::NAME_CHARS, QLatin1Char('n')))
            << ext32 << QString(limits::NAME_CHARS, QLatin1Char('n'));
        // Nothing to dial, rather than a cut number that rings somebody else.
        QTest::newRow("extension too long")
            << QJsonValue(ext32 + "7") << QJsonValue("Ana") << QString() << "Ana";
        QTest::newRow("megabyte name")
            << QJsonValue("201") << QJsonValue(QString(1 << 20, QLatin1Char('n'))) << "201"
            << QString(limits::NAME_CHARS - 1, QLatin1Char('n')) + QChar(0x2026);
        QTest::newRow("name on three lines")
            << QJsonValue("201") << QJsonValue("Ana\nSouza\nVendas") << "201"
            << "Ana Souza Vendas";
    }
    void extension_texts_are_held_to_their_lengths() {
        QFETCH(QJsonValue, extensao);
        QFETCH(QJsonValue, nome);
        QFETCH(QString, extension);
        QFETCH(QString, name);
        const blf::Snapshot s = blf::read_snapshot(
            {QJsonObject{{"extensao", extensao}, {"nome", nome}, {"status", "RINGING"}}}, {});
        QCOMPARE(s.extensions.size(), 1);
        QCOMPARE(s.extensions.first().extension, extension);
        QCOMPARE(s.extensions.first().name, name);
        QCOMPARE(s.extensions.first().group, QStringLiteral("tocando"));
    }
};

QTEST_GUILESS_MAIN(TestBlfMessage)
#include "test_blf_message.moc"
