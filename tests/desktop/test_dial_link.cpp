// What a clicked sip:, sips:, tel: or callto: link puts in the dial field, and what it must not:
// links come from web pages, so anything odd is refused whole.

#include "app/desktop/dial_link.h"

#include <QtTest>

#include <optional>

using nivo::number_from_link;

// Feeds links to number_from_link and compares what comes back with the expected dial string, an
// empty optional standing for a refusal. Qt Test fills the table from number_from_link_data, then
// runs number_from_link once per row; longest_number_passes stands apart and checks the length
// limit from the accepted side. The macro makes the optional a Qt meta-type, so that it can be a
// column of that table.
Q_DECLARE_METATYPE(std::optional<QString>)

class TestDialLink : public QObject {
    Q_OBJECT
private slots:
    // Qt Test pairs this with the slot of the same name without "_data"; column names and types
    // must match the QFETCH lines there.
    void number_from_link_data() {
        QTest::addColumn<QString>("link");
        QTest::addColumn<std::optional<QString>>("number");
        const std::optional<QString> none;
        auto number = [](const char* text) {
            return std::optional<QString>(QString::fromUtf8(text));
        };

        // What desktops hand over.
        QTest::newRow("sip with host") << "sip:201@pbx.example" << number("201");
        QTest::newRow("sip without host") << "sip:201" << number("201");
        QTest::newRow("sips with parameters") << "sips:201@pbx;transport=tls" << number("201");
        QTest::newRow("sip with port and headers")
            << "sip:201@pbx.example:5060?subject=oi" << number("201");
        // Parameters can also sit inside the user part, before the "@"; they are dropped while the
        // leading plus stays.
        QTest::newRow("sip user parameters")
            << "sip:+551133334444;phone-context=pbx@pbx;user=phone" << number("+551133334444");
        // Dots, dashes and underscores belong to a sip user name and are kept, whereas tel drops
        // its separators.
        QTest::newRow("sip named user") << "sip:ana.silva_2-b@pbx" << number("ana.silva_2-b");
        QTest::newRow("sip feature code") << "sip:*97#@pbx" << number("*97#");
        QTest::newRow("scheme in capitals") << "SIP:201@pbx" << number("201");
        QTest::newRow("surrounding blanks") << "  tel:201 " << number("201");
        QTest::newRow("tel with spaces") << "tel:+55 11 3333-4444" << number("+551133334444");
        QTest::newRow("tel with every separator")
            << "tel:+55.(11).3333-4444" << number("+551133334444");
        QTest::newRow("tel percent-encoded spaces")
            << "tel:+55%2011%203333-4444" << number("+551133334444");
        // The context is discarded, not put in front: the result is 33334444, without +5511.
        QTest::newRow("tel with parameters")
            << "tel:3333-4444;phone-context=+5511" << number("33334444");
        QTest::newRow("tel feature code") << "tel:*97#" << number("*97#");
        QTest::newRow("callto") << "callto:201" << number("201");
        QTest::newRow("callto with slashes") << "callto://201" << number("201");
        QTest::newRow("callto with trailing slash") << "callto://201/" << number("201");
        QTest::newRow("callto typed number")
            << "callto:+55 (11) 3333-4444" << number("+551133334444");
        QTest::newRow("sip percent-encoded user") << "sip:%32%30%31@pbx" << number("201");
        // %2A is "*" and %23 is "#", so the decoded user is *97#.
        QTest::newRow("sip percent-encoded hash") << "sip:%2A97%23@pbx" << number("*97#");

        // Refused whole, leaving the dial field as it is.
        QTest::newRow("empty") << "" << none;
        QTest::newRow("no scheme") << "201" << none;
        QTest::newRow("other scheme") << "https://example.com/201" << none;
        QTest::newRow("javascript") << "javascript:alert(1)" << none;
        QTest::newRow("file") << "file:///etc/passwd" << none;
        QTest::newRow("sip empty user") << "sip:@pbx.example" << none;
        QTest::newRow("sip nothing") << "sip:" << none;
        QTest::newRow("tel nothing") << "tel:" << none;
        QTest::newRow("tel only separators") << "tel:-- ().." << none;
        QTest::newRow("tel only plus") << "tel:+" << none;
        QTest::newRow("sip only separators") << "sip:..--@pbx" << none;
        QTest::newRow("tel letters") << "tel:201abc" << none;
        // A plus is accepted only in front of the number.
        QTest::newRow("tel plus inside") << "tel:55+201" << none;
        QTest::newRow("sip space in user") << "sip:20 1@pbx" << none;
        QTest::newRow("sip markup") << "sip:<b>201</b>@pbx" << none;
        QTest::newRow("sip quote") << "sip:201'--@pbx" << none;
        QTest::newRow("newline") << "sip:201\n@pbx" << none;
        QTest::newRow("encoded newline") << "tel:201%0A202" << none;
        QTest::newRow("encoded nul") << "sip:201%00@pbx" << none;
        QTest::newRow("escape character") << QStringLiteral("tel:201\x1b[2J") << none;
        QTest::newRow("right-to-left override") << QStringLiteral("tel:201\u202E") << none;
        // %40 decodes to "@", which must not pass as part of the user.
        QTest::newRow("encoded at sign") << "sip:201%40evil@pbx" << none;
        // %25 is "%", so one decoding gives %32%30; a second would turn that into 20.
        QTest::newRow("double encoding") << "sip:%2532%2530@pbx" << none;
        QTest::newRow("broken escape") << "tel:201%2" << none;
        QTest::newRow("bad escape") << "tel:201%zz" << none;
        // 0xC3 opens a two-byte sequence, but 0x28 cannot continue it.
        QTest::newRow("encoded invalid utf-8") << "sip:%C3%28@pbx" << none;
        // These are Arabic-Indic digits, which Unicode-aware checks such as QChar::isDigit accept.
        QTest::newRow("non-ascii digits") << QStringLiteral("tel:\u0662\u0660\u0661") << none;
        QTest::newRow("non-ascii letters") << QStringLiteral("sip:jo\u00E3o@pbx") << none;
        // 51 digits, one more than longest_number_passes lets through.
        QTest::newRow("number longer than the dial field")
            << QStringLiteral("tel:") + QString(51, QLatin1Char('1')) << none;
        // The user is a plain 201, so the refusal here comes from the rest of the link.
        QTest::newRow("very long link")
            << QStringLiteral("sip:201@") + QString(100000, QLatin1Char('a')) << none;
        QTest::newRow("very long number")
            << QStringLiteral("tel:") + QString(100000, QLatin1Char('1')) << none;
    }
    void number_from_link() {
        QFETCH(QString, link);
        QFETCH(std::optional<QString>, number);
        // The leading :: is needed because this slot's own name hides the function under test.
        QCOMPARE(::number_from_link(link), number);
    }

    // The longest number the dial field holds still comes through whole.
    void longest_number_passes() {
        const QString digits(50, QLatin1Char('7'));
        QCOMPARE(::number_from_link(QStringLiteral("tel:") + digits), std::optional(digits));
    }
};

// No application object is created, so tests added here cannot rely on one.
QTEST_APPLESS_MAIN(TestDialLink)
#include "test_dial_link.moc"
