/*
 * Drives a real ProvisionScreen through clicks, keys and direct calls, and checks what it shows
 * and which signals it sends. The tests reach the widgets by walking the page's layout into a
 * Form, which must pass complete() before its pointers are used. expect_busy() then holds the one
 * description of the idle and busy states that several tests share. Each test builds its own
 * screen, so no state passes from one to the next, and data-driven tests run once for every row of
 * their _data partner. The custom main() picks a drawing platform before Qt starts.
 */
#include "app/screens/provision_screen.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QVBoxLayout>
#include <QtTest>

using nivo::ProvisionScreen;

namespace {

// The parts of the page, read from its layout so that their order is checked on the way.
struct Form {
    // Borrowed pointers: the widgets belong to the screen, so a Form is good only while that
    // screen lives. A null marks a part that was not found or has another type.
    QLabel* title = nullptr;
    QLabel* subtitle = nullptr;
    QVBoxLayout* fields = nullptr;
    QLineEdit* server = nullptr;
    QLineEdit* user = nullptr;
    QLineEdit* password = nullptr;
    QLabel* feedback = nullptr;
    QPushButton* provision = nullptr;
    QPushButton* manual = nullptr;
};

// Reads the parts by position: 0 title, 1 subtitle, 2 gap, 3 field rows, 4 feedback, 5 provision
// button, 6 manual button, 7 stretch. Adding or moving an item on the page means changing these
// indexes, the count below and the indexes that page_layout() uses itself.
Form form_of(ProvisionScreen& screen) {
    Form f;
    auto* layout = qobject_cast<QVBoxLayout*>(screen.layout());
    // itemAt() gives null for an index out of range, so the count is checked before any item is
    // dereferenced. A page with seven items returns the Form with all its pointers null, and
    // complete() then fails the test.
    if (!layout || layout->count() != 8)
        return f;
    f.title = qobject_cast<QLabel*>(layout->itemAt(0)->widget());
    f.subtitle = qobject_cast<QLabel*>(layout->itemAt(1)->widget());
    f.fields = qobject_cast<QVBoxLayout*>(layout->itemAt(3)->layout());
    f.feedback = qobject_cast<QLabel*>(layout->itemAt(4)->widget());
    f.provision = qobject_cast<QPushButton*>(layout->itemAt(5)->widget());
    f.manual = qobject_cast<QPushButton*>(layout->itemAt(6)->widget());
    if (f.fields && f.fields->count() == 3) {
        // A row counts only when it is a layout of exactly two items, caption first and line edit
        // second; with a third item the field stays null.
        auto field_at = [&](int i) {
            QLayout* row = f.fields->itemAt(i)->layout();
            return row && row->count() == 2 ? qobject_cast<QLineEdit*>(row->itemAt(1)->widget())
                                            : nullptr;
        };
        f.server = field_at(0);
        f.user = field_at(1);
        f.password = field_at(2);
    }
    return f;
}

// form_of() returns a value and so cannot use QVERIFY itself, which leaves a function with a plain
// return; each test asks this instead and stops before touching a null pointer.
bool complete(const Form& f) {
    return f.title && f.subtitle && f.fields && f.server && f.user && f.password && f.feedback &&
           f.provision && f.manual;
}

// Checks the whole state in one call: expect_busy(f, true) wants the provision button disabled and
// reading "Provisionando..." and the three fields disabled. By default a failed check leaves only
// this helper, so the statements after the call still run in the test.
void expect_busy(const Form& f, bool busy) {
    QCOMPARE(f.provision->isEnabled(), !busy);
    QCOMPARE(f.provision->text(),
             busy ? QStringLiteral("Provisionando...") : QStringLiteral("Provisionar"));
    for (QLineEdit* field : {f.server, f.user, f.password})
        QCOMPARE(field->isEnabled(), !busy);
    // Checked in both states without !busy: the way to manual configuration stays open while a
    // request is pending.
    QVERIFY(f.manual->isEnabled());
}

} // namespace

class TestProvisionScreen : public QObject {
    Q_OBJECT

private slots:
    void page_layout();
    void provision_click_data();
    void provision_click();
    void valid_click_clears_old_error_before_asking();
    void busy_state_and_no_second_request();
    void enter_in_a_field_does_not_provision();
    void manual_config_in_both_states();
    void prefill_server_data();
    void prefill_server();
};

void TestProvisionScreen::page_layout() {
    ProvisionScreen screen;
    auto* layout = qobject_cast<QVBoxLayout*>(screen.layout());
    QVERIFY(layout);
    const Form f = form_of(screen);
    QVERIFY(complete(f));

    QCOMPARE(f.title->text(), QStringLiteral("Configure o NIVO DEZUD"));
    QCOMPARE(f.title->alignment(), Qt::AlignCenter);
    QCOMPARE(f.title->styleSheet(), QStringLiteral("font-size: 15px; font-weight: 600;"));
    QCOMPARE(f.subtitle->text(), QStringLiteral("Usuário e senha não serão armazenados."));
    QCOMPARE(f.subtitle->alignment(), Qt::AlignCenter);
    QCOMPARE(f.subtitle->styleSheet(), QStringLiteral("color: #888; font-size: 11px;"));
    QSpacerItem* gap = layout->itemAt(2)->spacerItem();
    QVERIFY(gap);
    QCOMPARE(gap->sizeHint().height(), 8);

    QStringList captions;
    for (int i = 0; i < 3; ++i)
        captions
            << qobject_cast<QLabel*>(f.fields->itemAt(i)->layout()->itemAt(0)->widget())->text();
    QCOMPARE(captions, QStringList({"Servidor", "Usuário", "Senha"}));
    QVERIFY(!f.server->placeholderText().isEmpty());
    QCOMPARE(f.user->placeholderText(), QStringLiteral("Usuário de acesso"));
    QVERIFY(f.password->placeholderText().isEmpty());
    QCOMPARE(f.password->echoMode(), QLineEdit::Password);
    QCOMPARE(f.server->echoMode(), QLineEdit::Normal);

    QVERIFY(f.feedback->text().isEmpty());
    QVERIFY(f.feedback->wordWrap());
    QCOMPARE(f.feedback->alignment(), Qt::AlignCenter);
    QCOMPARE(f.feedback->styleSheet(), QStringLiteral("color: #ef4444; font-size: 12px;"));

    QCOMPARE(f.provision->text(), QStringLiteral("Provisionar"));
    QCOMPARE(f.provision->objectName(), QStringLiteral("callBtn"));
    QVERIFY(f.provision->minimumHeight() >= 40);
    // An empty alignment lets the layout stretch the button over the full width, whereas
    // AlignHCenter, wanted for the manual button below, keeps a widget at its own size.
    QCOMPARE(layout->itemAt(5)->alignment(), Qt::Alignment());

    QCOMPARE(f.manual->text(), QStringLiteral("Configuração manual"));
    QCOMPARE(f.manual->objectName(), QStringLiteral("backBtn"));
    QCOMPARE(layout->itemAt(6)->alignment(), Qt::AlignHCenter);

    QSpacerItem* stretch = layout->itemAt(7)->spacerItem();
    QVERIFY(stretch);
    QVERIFY(stretch->expandingDirections() & Qt::Vertical);
    expect_busy(f, false);
}

// sent tells whether the click should lead to a request; sent_server and sent_user are the values
// after trimming and are left empty in the rows where nothing is sent.
void TestProvisionScreen::provision_click_data() {
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("sent");
    QTest::addColumn<QString>("sent_server");
    QTest::addColumn<QString>("sent_user");

    QTest::newRow("all filled") << "pbx.exemplo.com"
                                << "ana"
                                << "segredo" << true << "pbx.exemplo.com"
                                << "ana";
    // Only the first two values lose their outer blanks: "  pbx.exemplo.com\t" goes out as
    // "pbx.exemplo.com", but " s3 " keeps both spaces, since a blank can be part of a password.
    QTest::newRow("server and user trimmed") << "  pbx.exemplo.com\t"
                                             << " ana "
                                             << " s3 " << true << "pbx.exemplo.com"
                                             << "ana";
    QTest::newRow("blank password is a password") << "pbx"
                                                  << "ana"
                                                  << "   " << true << "pbx"
                                                  << "ana";
    QTest::newRow("blank server") << "   "
                                  << "ana"
                                  << "x" << false << ""
                                  << "";
    QTest::newRow("blank user") << "pbx"
                                << " \t "
                                << "x" << false << ""
                                << "";
    QTest::newRow("empty password") << "pbx"
                                    << "ana"
                                    << "" << false << ""
                                    << "";
    QTest::newRow("nothing") << ""
                             << ""
                             << "" << false << ""
                             << "";
}

void TestProvisionScreen::provision_click() {
    QFETCH(QString, server);
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(bool, sent);
    QFETCH(QString, sent_server);
    QFETCH(QString, sent_user);

    ProvisionScreen screen;
    const Form f = form_of(screen);
    QVERIFY(complete(f));
    // The spy records only what is emitted after its construction, so it has to exist before the
    // click.
    QSignalSpy spy(&screen, &ProvisionScreen::provision_requested);
    f.server->setText(server);
    f.user->setText(user);
    f.password->setText(password);

    QTest::mouseClick(f.provision, Qt::LeftButton);

    if (sent) {
        QCOMPARE(spy.size(), 1);
        QCOMPARE(spy.first().value(0).toString(), sent_server);
        QCOMPARE(spy.first().value(1).toString(), sent_user);
        QCOMPARE(spy.first().value(2).toString(), password);
        QVERIFY(f.feedback->text().isEmpty());
        expect_busy(f, true);
    } else {
        QCOMPARE(spy.size(), 0);
        QCOMPARE(f.feedback->text(), QStringLiteral("Preencha todos os campos."));
        expect_busy(f, false);
    }
    // The page never clears what the user typed.
    QCOMPARE(f.server->text(), server);
    QCOMPARE(f.user->text(), user);
    QCOMPARE(f.password->text(), password);
}

void TestProvisionScreen::valid_click_clears_old_error_before_asking() {
    ProvisionScreen screen;
    const Form f = form_of(screen);
    QVERIFY(complete(f));
    QTest::mouseClick(f.provision, Qt::LeftButton);
    QCOMPARE(f.feedback->text(), QStringLiteral("Preencha todos os campos."));

    f.server->setText(QStringLiteral("pbx"));
    f.user->setText(QStringLiteral("ana"));
    f.password->setText(QStringLiteral("x"));
    // Both start values would fail the final checks, so a signal that never comes cannot pass for
    // a correct one.
    QString feedback_when_asked = QStringLiteral("not asked");
    bool busy_when_asked = false;
    // The slot runs directly inside the emission, so it sees the page as a receiver does at that
    // moment. Checking after the click would not tell whether the error was cleared and the page
    // made busy before the signal or after it.
    connect(&screen, &ProvisionScreen::provision_requested, &screen, [&] {
        feedback_when_asked = f.feedback->text();
        busy_when_asked = !f.provision->isEnabled();
    });
    QTest::mouseClick(f.provision, Qt::LeftButton);

    QCOMPARE(feedback_when_asked, QString());
    QVERIFY(busy_when_asked);
}

void TestProvisionScreen::busy_state_and_no_second_request() {
    ProvisionScreen screen;
    const Form f = form_of(screen);
    QVERIFY(complete(f));
    f.server->setText(QStringLiteral("pbx"));
    f.user->setText(QStringLiteral("ana"));
    f.password->setText(QStringLiteral("x"));
    QSignalSpy spy(&screen, &ProvisionScreen::provision_requested);

    QTest::mouseClick(f.provision, Qt::LeftButton);
    QCOMPARE(spy.size(), 1);
    QTest::mouseClick(f.provision, Qt::LeftButton);
    QCOMPARE(spy.size(), 1);

    // The controller's answer: a failure message and back to idle, fields untouched.
    screen.set_busy(false);
    screen.set_error(QStringLiteral("Servidor não encontrado."));
    expect_busy(f, false);
    QCOMPARE(f.feedback->text(), QStringLiteral("Servidor não encontrado."));
    QCOMPARE(f.server->text(), QStringLiteral("pbx"));

    screen.set_busy(true);
    expect_busy(f, true);
    screen.set_error(QString());
    QVERIFY(f.feedback->text().isEmpty());
}

void TestProvisionScreen::enter_in_a_field_does_not_provision() {
    ProvisionScreen screen;
    const Form f = form_of(screen);
    QVERIFY(complete(f));
    // The screen is shown and exposed so that setFocus() can act and the keys meet the page as in
    // use.
    screen.show();
    QVERIFY(QTest::qWaitForWindowExposed(&screen));
    f.server->setText(QStringLiteral("pbx"));
    f.user->setText(QStringLiteral("ana"));
    f.password->setText(QStringLiteral("x"));
    QSignalSpy spy(&screen, &ProvisionScreen::provision_requested);

    for (QLineEdit* field : {f.server, f.user, f.password}) {
        field->setFocus();
        // Return is the key of the main block and Enter that of the keypad; Qt has a separate code
        // for each, so both are sent.
        QTest::keyClick(field, Qt::Key_Return);
        QTest::keyClick(field, Qt::Key_Enter);
    }
    QCOMPARE(spy.size(), 0);
    expect_busy(f, false);
}

void TestProvisionScreen::manual_config_in_both_states() {
    ProvisionScreen screen;
    const Form f = form_of(screen);
    QVERIFY(complete(f));
    QSignalSpy manual(&screen, &ProvisionScreen::manual_config_requested);
    QSignalSpy provision(&screen, &ProvisionScreen::provision_requested);

    QTest::mouseClick(f.manual, Qt::LeftButton);
    QCOMPARE(manual.size(), 1);
    screen.set_busy(true);
    QTest::mouseClick(f.manual, Qt::LeftButton);
    QCOMPARE(manual.size(), 2);
    QCOMPARE(provision.size(), 0);
}

void TestProvisionScreen::prefill_server_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("prefill");
    QTest::addColumn<QString>("shown");

    QTest::newRow("empty field takes it") << ""
                                          << "pbx.exemplo.com"
                                          << "pbx.exemplo.com";
    QTest::newRow("typed text stays") << "meu.pbx"
                                      << "pbx.exemplo.com"
                                      << "meu.pbx";
    QTest::newRow("empty prefill changes nothing") << ""
                                                   << ""
                                                   << "";
    QTest::newRow("empty prefill keeps typed text") << "meu.pbx"
                                                    << ""
                                                    << "meu.pbx";
}

void TestProvisionScreen::prefill_server() {
    QFETCH(QString, typed);
    QFETCH(QString, prefill);
    QFETCH(QString, shown);

    ProvisionScreen screen;
    const Form f = form_of(screen);
    QVERIFY(complete(f));
    f.server->setText(typed);
    screen.prefill_server(prefill);
    QCOMPARE(f.server->text(), shown);
    QVERIFY(f.user->text().isEmpty());
    QVERIFY(f.password->text().isEmpty());

    // Once filled, a later prefill does not replace it.
    screen.prefill_server(QStringLiteral("outro.pbx"));
    // In the row where typed text and prefill are both empty the field is still free, so
    // "outro.pbx" is taken; in the other three, shown is kept.
    QCOMPARE(f.server->text(), shown.isEmpty() ? QStringLiteral("outro.pbx") : shown);
}

int main(int argc, char** argv) {
    // Widget tests draw offscreen unless told otherwise.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // The platform plugin is chosen while QApplication is constructed, so the variable has to be
    // set before this line.
    QApplication app(argc, argv);
    TestProvisionScreen test;
    // The result counts the failed tests, so the process exits with 0 only when all pass.
    return QTest::qExec(&test, argc, argv);
}

#include "test_provision_screen.moc"
