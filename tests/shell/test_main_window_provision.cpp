// A first start provisioned from the web login, as the user goes through it: the form, the
// trust question, the saved account and the registration, against the stand-in web side, the
// real credential store and the real registrar.

#include "app/look/widgets.h"
#include "app/screens/dial_screen.h"
#include "app/screens/provision_screen.h"
#include "app/screens/settings_screen.h"
#include "app/server/text_limits.h"
#include "app/shell/main_window.h"
#include "app/store/config.h"
#include "app/store/keyring.h"
#include "support/app_fixture.h"
#include "support/pbx_web.h"
#include "support/test_env.h"
#include "support/trust_answers.h"

#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

using namespace nivo;
using PbxWeb = ::test::PbxWeb;

namespace {

constexpr int REGISTER_TIMEOUT_MS = 30000;
constexpr int PROVISION_TIMEOUT_MS = 30000;
// The web login is a different identity from the SIP account in the reply (USER_A), so a test can
// tell which of the two ended up in the saved configuration.
const QString LOGIN = QStringLiteral("ana");
const QString WEB_PASSWORD = QStringLiteral("web-senha-123");
const QString REFUSED = QStringLiteral("Certificado recusado — provisionamento cancelado.");

// Optional parts are left out of the JSON when empty, not sent as empty values. With {"opus",
// "alaw"} and "sipinfo" both keys are present; with only a port, the "sip" object holds just the
// username and the secret.
QJsonObject reply_for_user_a(int sip_port, const QJsonArray& codecs = {},
                             const QString& dtmf = QString()) {
    QJsonObject sip{{"username", nivo::test::USER_A}, {"secret", nivo::test::PASSWORD_A}};
    if (!codecs.isEmpty())
        sip.insert("codecs", codecs);
    if (!dtmf.isEmpty())
        sip.insert("dtmf_mode", dtmf);
    return QJsonObject{{"sip", sip},
                       {"extensao", QJsonObject{{"exten", "201"}, {"nome", "Ana Souza"}}},
                       {"servidor", QJsonObject{{"porta", sip_port}}},
                       {"token", "tok-ana"}};
}

// Searches the whole widget tree under `root` and returns the first widget of type T whose
// accessible name matches exactly, or null. Changing an accessible name in the screen therefore
// breaks these tests even if the visible label stays the same.
template <typename T> T* named(QWidget* root, const QString& accessible_name) {
    for (T* w : root->findChildren<T*>())
        if (w->accessibleName() == accessible_name)
            return w;
    return nullptr;
}

QPushButton* button_with_text(QWidget* root, const QString& text) {
    for (QPushButton* b : root->findChildren<QPushButton*>())
        if (b->text() == text)
            return b;
    return nullptr;
}

// Must match the dialog's wording to the letter, blank lines included, because the caller compares
// the whole text. `server` is the text typed in the form, not a host taken from the certificate.
QString expected_trust_text(const QString& server, const QString& fingerprint) {
    return QStringLiteral("O certificado de ") + server +
           QStringLiteral(" não é reconhecido (auto-assinado ou CA desconhecida).\n\n"
                          "Impressão digital SHA-256:\n") +
           fingerprint +
           QStringLiteral("\n\nConfirme com o administrador do PABX se esta impressão digital "
                          "está correta. Ao confiar, somente este certificado será aceito daqui "
                          "em diante.");
}

// Counts over the whole log, so the number only means something as a difference between two
// readings. An unreadable log gives -1, distinct from 0 for a log without such lines; if both
// readings fail, -1 > -1 is false and the caller's check fails.
int registers_logged(const QString& user) {
    QFile log(qEnvironmentVariable("NIVO_TEST_SIP_LOG"));
    if (!log.open(QIODevice::ReadOnly))
        return -1;
    return static_cast<int>(
        log.readAll().count(QStringLiteral("REGISTER %1 arrived via udp").arg(user).toUtf8()));
}

// The SDP of the last INVITE from `caller` to `callee` that kamailio relayed, or empty.
QString last_offer(const QString& caller, const QString& callee) {
    QFile log(qEnvironmentVariable("NIVO_TEST_SIP_LOG"));
    if (!log.open(QIODevice::ReadOnly))
        return {};
    // The file is read afresh on each call, which lets a caller poll this function while the proxy
    // is still writing.
    const QString text = QString::fromUtf8(log.readAll());
    // Searching from the end picks the newest call between the two numbers when the log holds
    // several.
    const qsizetype at =
        text.lastIndexOf(QStringLiteral("from %1 to %2 begins").arg(caller, callee));
    if (at < 0)
        return {};
    // A block whose end mark has not been written yet counts as no offer, so a polling caller
    // never gets half an SDP. The returned text starts at the "from ... begins" mark and stops
    // just before "SDP ends".
    const qsizetype end = text.indexOf(QStringLiteral("SDP ends"), at);
    return end < 0 ? QString() : text.mid(at, end - at);
}

} // namespace

// Qt Test runs init() and cleanup() around every test function and every data row, so the home
// directory and the web server are not shared between rows.
class TestMainWindowProvision : public QObject {
    Q_OBJECT
    std::unique_ptr<QTemporaryDir> _home;
    std::unique_ptr<PbxWeb> _web;

    // Types the login into the first screen and presses "Provisionar", as a person does.
    void provision_from_the_form(MainWindow& w, const QString& server, const QString& login = LOGIN,
                                 const QString& password = WEB_PASSWORD) {
        ProvisionScreen* screen = w.provision_screen();
        // A check that fails inside this helper marks the test as failed but returns from the
        // helper only; the calling test goes on to its next line.
        QCOMPARE(w.stack()->currentWidget(), screen);
        QLineEdit* server_edit = named<QLineEdit>(screen, QStringLiteral("Servidor"));
        QLineEdit* user_edit = named<QLineEdit>(screen, QStringLiteral("Usuário"));
        QLineEdit* password_edit = named<QLineEdit>(screen, QStringLiteral("Senha"));
        QVERIFY(server_edit && user_edit && password_edit);
        // keyClicks() inserts into whatever the field already holds, and the fields can be filled:
        // the server may come from the configuration, and a failed attempt leaves the typed text
        // in place. Without clear() a second attempt would type after the old text.
        server_edit->clear();
        QTest::keyClicks(server_edit, server);
        user_edit->clear();
        QTest::keyClicks(user_edit, login);
        password_edit->clear();
        QTest::keyClicks(password_edit, password);
        QPushButton* go = button_with_text(screen, QStringLiteral("Provisionar"));
        // A click on a disabled button is silently ignored, which would only surface later as a
        // timeout, so the state is checked first.
        QVERIFY(go && go->isEnabled());
        QTest::mouseClick(go, Qt::LeftButton);
    }

    // The error label is recognised by the colour in its style sheet. The placeholder text keeps
    // "no such label" apart from a label that is there but empty.
    static QString feedback(MainWindow& w) {
        for (QLabel* l : w.provision_screen()->findChildren<QLabel*>())
            if (l->styleSheet().contains(QLatin1String("#ef4444")))
                return l->text();
        return QStringLiteral("<no feedback label>");
    }

    // An enabled button stands for "no attempt running". A missing button gives false, so a wait
    // on this cannot succeed by accident.
    static bool idle(MainWindow& w) {
        QPushButton* go = button_with_text(w.provision_screen(), QStringLiteral("Provisionar"));
        return go && go->isEnabled();
    }

private slots:
    void init() {
        _home = nivo::test::private_home();
        _web = std::make_unique<PbxWeb>();
        // If this fails, Qt Test skips the test function, so no test runs against a server that
        // did not start.
        QVERIFY2(_web->start(), qPrintable(_web->error()));
        PbxWeb::User ana;
        ana.password = WEB_PASSWORD;
        // Tests that do not need the registrar also run without one, and then the reply still has
        // to carry a usable SIP port: 5060 stands in when no UDP port is known.
        ana.reply = reply_for_user_a(
            nivo::test::registrar().udp_port > 0 ? nivo::test::registrar().udp_port : 5060,
            QJsonArray{"opus", "alaw"}, QStringLiteral("sipinfo"));
        // This is the default account. Tests that add the same login again rely on their later
        // reply being the one served.
        _web->add_user(LOGIN, ana);
    }
    // Runs after a failed test too, so a configuration saved by one test is cleared before the
    // next one starts.
    void cleanup() {
        _web.reset();
        if (nivo::test::keyring_available())
            clear_config();
    }

    void first_start_provisions_trusts_and_registers() {
        NIVO_REQUIRE_PEER(nivo::test::keyring_available() && nivo::test::registrar().udp_port > 0,
                          "the Secret Service and the kamailio registrar");
        // Read before the window exists. Taken any later, the baseline could already include the
        // registration the test is waiting for.
        const int registers_before = registers_logged(nivo::test::USER_A);
        nivo::test::App app(true);
        MainWindow& w = *app.window;
        // Created before the form is sent, so that it is in place to answer when the trust
        // question opens.
        nivo::test::TrustAnswers answers(nivo::test::TrustAnswers::Answer::Trust);
        provision_from_the_form(w, _web->server_text());

        // One wait covers both stages, provisioning and then registration, so the two limits are
        // added: up to 60 s, ending as soon as the text matches.
        QTRY_COMPARE_WITH_TIMEOUT(w.status_text(), QStringLiteral("Conectado"),
                                  PROVISION_TIMEOUT_MS + REGISTER_TIMEOUT_MS);
        QCOMPARE(app.current(), w.dial_screen());
        QCOMPARE(w.extension_text(), QStringLiteral("Ramal 201"));
        // Any increase will do, not exactly one: a registrar that challenges a REGISTER makes the
        // client send it again with credentials.
        QVERIFY(registers_logged(nivo::test::USER_A) > registers_before);

        // The question, asked once, named what the user typed and showed the fingerprint.
        QCOMPARE(answers.asked, 1);
        QCOMPARE(answers.title, QStringLiteral("Certificado não confiável"));
        QCOMPARE(answers.text,
                 expected_trust_text(_web->server_text(), _web->openssl_fingerprint()));
        QCOMPARE(answers.buttons, (QStringList{"Confiar neste servidor", "Cancelar"}));
        QVERIFY(!answers.icon_shown);
        QVERIFY(!answers.has_default);

        // Only the pinned second attempt carried the login.
        QCOMPARE(_web->requests(), 1);
        // A connection without a request path ended before any HTTP request. Such a connection
        // must have delivered no data at all, which shows that the login was not sent while the
        // certificate was still in question.
        for (const PbxWeb::Connection& c : _web->connections())
            if (c.request_path.isEmpty())
                QVERIFY(c.received.isEmpty());

        const PabxConfig cfg = load_config();
        // The reply names no host, so the SIP server is the address of the web server. The two
        // ports are kept apart: `port` comes from "porta" in the reply, `web_port` from the
        // address typed in the form.
        QCOMPARE(cfg.server, QStringLiteral("127.0.0.1"));
        QCOMPARE(cfg.port, nivo::test::registrar().udp_port);
        QCOMPARE(cfg.transport, QStringLiteral("udp"));
        QCOMPARE(cfg.username, QString::fromLatin1(nivo::test::USER_A));
        QCOMPARE(cfg.password, QString::fromLatin1(nivo::test::PASSWORD_A));
        QCOMPARE(cfg.sip_exten, QStringLiteral("201"));
        QCOMPARE(cfg.sip_nome, QStringLiteral("Ana Souza"));
        QCOMPARE(cfg.nivo_token, QStringLiteral("tok-ana"));
        QCOMPARE(cfg.tls_fingerprint, _web->openssl_fingerprint());
        QCOMPARE(cfg.web_port, static_cast<int>(_web->port()));
        // The short names of the PBX are stored as full codec ids in the same order: "opus"
        // becomes "opus/48000/2" and "alaw" becomes "PCMA/8000/1". In the same way "sipinfo" is
        // stored as "info".
        QCOMPARE(cfg.codecs, (QStringList{"opus/48000/2", "PCMA/8000/1"}));
        QCOMPARE(cfg.dtmf_mode, QStringLiteral("info"));
        QVERIFY(!cfg.srtp_mandatory);

        // The web login is kept nowhere.
        QFile file(_config_path());
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray text = file.readAll();
        QVERIFY(!text.contains(WEB_PASSWORD.toUtf8()));
        // The quotes are part of the search, so only a complete JSON string equal to the login
        // matches. The token "tok-ana" also ends in those letters and would trip a search for the
        // bare word.
        QVERIFY(!text.contains("\"ana\""));
        QCOMPARE(keyring::read_secret(QLatin1String(KEYRING_SERVICE), LOGIN), QString());
    }

    // The PBX asks for wideband audio first: its "g722" reaches the offer as payload type 9
    // ahead of "alaw"'s 8, and the settings list shows G.722 ticked first, by the name the
    // PBX's codec names map to.
    void provisioned_g722_leads_the_offer() {
        NIVO_REQUIRE_PEER(nivo::test::keyring_available() && nivo::test::registrar().udp_port > 0,
                          "the Secret Service and the kamailio registrar");
        PbxWeb::User ana;
        ana.password = WEB_PASSWORD;
        // Takes the place of the reply from init(), with "g722" where "opus" was and no DTMF mode.
        ana.reply = reply_for_user_a(nivo::test::registrar().udp_port, QJsonArray{"g722", "alaw"});
        _web->add_user(LOGIN, ana);
        nivo::test::App app(true);
        MainWindow& w = *app.window;
        nivo::test::TrustAnswers answers(nivo::test::TrustAnswers::Answer::Trust);
        provision_from_the_form(w, _web->server_text());
        QTRY_COMPARE_WITH_TIMEOUT(w.status_text(), QStringLiteral("Conectado"),
                                  PROVISION_TIMEOUT_MS + REGISTER_TIMEOUT_MS);
        QCOMPARE(load_config().codecs, (QStringList{"G722/16000/1", "PCMA/8000/1"}));

        // A number nobody has: the proxy logs the offer before it finds no one to send it to.
        const QString callee = QStringLiteral("2722");
        auto* display = w.dial_screen()->findChild<QLineEdit*>();
        QPushButton* dial = button_with_text(w.dial_screen(), QStringLiteral("Ligar"));
        QVERIFY(display && dial);
        QTest::keyClicks(display, callee);
        QTest::mouseClick(dial, Qt::LeftButton);
        QString offer;
        // The assignment sits inside the polled condition, so each round reads the log again and
        // `offer` ends up holding the text that passed. No other test here dials 2722, so an offer
        // from another test cannot match.
        QTRY_VERIFY_WITH_TIMEOUT(!(offer = last_offer(nivo::test::USER_A, callee)).isEmpty(),
                                 REGISTER_TIMEOUT_MS);
        // "S?" accepts both plain and secure RTP profiles. From "m=audio 40000 RTP/AVP 9 8 101"
        // the group captures "9 8 101", the payload types in order of preference.
        const QRegularExpressionMatch m =
            QRegularExpression(QStringLiteral("m=audio \\d+ RTP/S?AVP ([0-9 ]+)")).match(offer);
        QVERIFY2(m.hasMatch(), qPrintable(offer));
        // Only the first two entries are compared, because further payload types, such as the one
        // for telephone events, may follow the audio codecs.
        QCOMPARE(m.captured(1).split(QLatin1Char(' ')).mid(0, 2), (QStringList{"9", "8"}));
        // The call to the unknown number has to end and give the dial screen back before the
        // settings are opened; otherwise the next steps would run in the middle of a call.
        QTRY_COMPARE_WITH_TIMEOUT(w.stack()->currentWidget(), w.dial_screen(), REGISTER_TIMEOUT_MS);

        QTest::mouseClick(w.settings_button(), Qt::LeftButton);
        QCOMPARE(w.stack()->currentWidget(), w.settings_screen());
        auto* list = w.settings_screen()->findChild<QListWidget*>();
        QVERIFY(list);
        // The list may fill after the screen appears, and item() returns null for a row that does
        // not exist, so the two rows read below must be there first.
        QTRY_VERIFY_WITH_TIMEOUT(list->count() >= 2, REGISTER_TIMEOUT_MS);
        QCOMPARE(list->item(0)->text(), QStringLiteral("G722/16000/1"));
        QCOMPARE(list->item(0)->checkState(), Qt::Checked);
        QCOMPARE(list->item(1)->text(), QStringLiteral("PCMA/8000/1"));
        QCOMPARE(list->item(1)->checkState(), Qt::Checked);
        // The remaining codecs are still listed but not ticked: the choice of the PBX is
        // exclusive, not just a new order.
        for (int i = 2; i < list->count(); ++i)
            QCOMPARE(list->item(i)->checkState(), Qt::Unchecked);
    }

    void refusing_the_certificate_stores_nothing_data() {
        QTest::addColumn<int>("answer");
        // The enum travels through the data table as an int, a type QFETCH handles without
        // registration, and is cast back in the test.
        QTest::newRow("Cancelar") << static_cast<int>(nivo::test::TrustAnswers::Answer::Cancel);
        QTest::newRow("Escape key") << static_cast<int>(nivo::test::TrustAnswers::Answer::Escape);
        QTest::newRow("Enter does not trust")
            << static_cast<int>(nivo::test::TrustAnswers::Answer::EnterThenCancel);
    }
    void refusing_the_certificate_stores_nothing() {
        QFETCH(int, answer);
        nivo::test::App app(false);
        MainWindow& w = *app.window;
        nivo::test::TrustAnswers answers(static_cast<nivo::test::TrustAnswers::Answer>(answer));
        provision_from_the_form(w, _web->server_text());
        QTRY_COMPARE_WITH_TIMEOUT(feedback(w), REFUSED, PROVISION_TIMEOUT_MS);
        QCOMPARE(answers.asked, 1);
        // Only the Enter row sets up this check: pressing Enter must leave the question open, so
        // that trusting takes a deliberate press of its button.
        if (static_cast<nivo::test::TrustAnswers::Answer>(answer) ==
            nivo::test::TrustAnswers::Answer::EnterThenCancel)
            QVERIFY(answers.open_after_enter);
        QVERIFY(idle(w));
        QCOMPARE(app.current(), w.provision_screen());
        QVERIFY(!QFile::exists(_config_path()));
        // Refusing must end the attempt before a single byte of the login reaches the server, in
        // addition to leaving no configuration file behind.
        QVERIFY(_web->all_received().isEmpty());
        // The fields stay as typed for another try.
        QCOMPARE(named<QLineEdit>(w.provision_screen(), QStringLiteral("Servidor"))->text(),
                 _web->server_text());
    }

    // Each failure ends with the message shown and the button usable again.
    void failures_leave_the_form_usable_data() {
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("pinned_elsewhere");
        QTest::addColumn<QString>("message");
        QTest::newRow("wrong login") << "errada" << false << "Usuário ou senha inválidos.";
        QTest::newRow("certificate changed since pinning")
            << WEB_PASSWORD << true
            << QStringLiteral("Falha de conexão: O certificado do servidor mudou desde que foi "
                              "marcado como confiável. Remova a configuração e provisione de "
                              "novo se a troca for legítima.");
    }
    void failures_leave_the_form_usable() {
        QFETCH(QString, password);
        QFETCH(bool, pinned_elsewhere);
        QFETCH(QString, message);
        PabxConfig pinned;
        // The fingerprint is read and saved before the certificate is switched, so in the second
        // row the pin belongs to the old certificate. With the order reversed the pin would match
        // and no error would appear.
        pinned.tls_fingerprint = _web->openssl_fingerprint();
        save_config(pinned);
        if (pinned_elsewhere)
            QVERIFY(_web->switch_certificate());
        nivo::test::App app(false);
        MainWindow& w = *app.window;
        nivo::test::TrustAnswers answers(nivo::test::TrustAnswers::Answer::Trust);
        provision_from_the_form(w, _web->server_text(), LOGIN, password);
        // Checked straight after the click: the button must be off while the attempt runs. This
        // also gives meaning to the later idle() check, which would otherwise pass on a form that
        // never started.
        QVERIFY(!idle(w));
        QTRY_COMPARE_WITH_TIMEOUT(feedback(w), message, PROVISION_TIMEOUT_MS);
        QVERIFY(idle(w));
        // A pinned server is never offered for trust again.
        QCOMPARE(answers.asked, 0);
        // Compares the complete configuration, so a failed attempt may not change any field, the
        // pin included.
        QCOMPARE(load_config_file(), pinned);
        if (pinned_elsewhere)
            QVERIFY(_web->all_received().isEmpty());
        // Another try after fixing the typing goes through at once.
        if (!pinned_elsewhere) {
            // Works in the same window: the helper clears the fields and types the right password.
            // The pin still matches, so no trust question comes in between.
            provision_from_the_form(w, _web->server_text());
            QTRY_COMPARE_WITH_TIMEOUT(app.current(), static_cast<QWidget*>(w.dial_screen()),
                                      PROVISION_TIMEOUT_MS);
        }
    }

    // A server's error text of 50,000 characters: the form shows what fits under it, three
    // lines ending in "…", keeps its button in view, and leaves the rest to the tool tip, which
    // the reader of the answer held to 500 characters. (Before, the whole text went into the
    // label: it took the window 30 s to lay out and ran over the form.)
    void a_long_server_text_stays_inside_the_form() {
        // No TrustAnswers object exists in this test, so the certificate is pinned beforehand to
        // keep the trust question from opening.
        PabxConfig pinned;
        pinned.tls_fingerprint = _web->openssl_fingerprint();
        save_config_file(pinned);
        PbxWeb::Canned canned;
        canned.status = 401;
        QString text;
        // The counter makes each sentence different, so finding "ramal 0." at the start of the
        // label proves that the beginning of the text was kept.
        for (int i = 0; text.size() < 50000; ++i)
            text += QStringLiteral("Acesso negado ao ramal %1. ").arg(i);
        canned.body = QJsonDocument(QJsonObject{{"detail", text}}).toJson(QJsonDocument::Compact);
        // The form is filled in with the valid login; the 401 comes from this canned answer.
        _web->set_canned(canned);
        nivo::test::App app(false);
        MainWindow& w = *app.window;
        // The window is really shown here because the checks below measure widths and positions,
        // which are only settled once the layout has run.
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        provision_from_the_form(w, _web->server_text());
        QTRY_VERIFY_WITH_TIMEOUT(idle(w), PROVISION_TIMEOUT_MS);
        QLabel* line = nullptr;
        for (QLabel* l : w.provision_screen()->findChildren<QLabel*>())
            if (l->styleSheet().contains(QLatin1String("#ef4444")))
                line = l;
        QVERIFY(line);
        QVERIFY2(line->text().startsWith(QStringLiteral("Acesso negado ao ramal 0.")),
                 qPrintable(line->text()));
        // Two line breaks at most means three lines at most.
        QVERIFY2(line->text().count(QLatin1Char('\n')) <= 2, qPrintable(line->text()));
        QVERIFY2(line->text().endsWith(QChar(0x2026)), qPrintable(line->text()));
        QCOMPARE(w.provision_screen()->error().size(), limits::SERVER_MESSAGE_CHARS);
        // The tool tip holds the text HTML-escaped, so markup in a server's message is displayed
        // as characters and not interpreted. The accessible description below takes it unescaped.
        QVERIFY(line->toolTip().contains(w.provision_screen()->error().toHtmlEscaped()));
        QCOMPARE(line->accessibleDescription(), w.provision_screen()->error());
        // Every line is within the label, and the form's button within the window.
        for (const QString& shown : line->text().split(QLatin1Char('\n')))
            QVERIFY2(line->fontMetrics().horizontalAdvance(shown) <= line->contentsRect().width(),
                     qPrintable(shown));
        QPushButton* go = button_with_text(w.provision_screen(), QStringLiteral("Provisionar"));
        // The button's corner is translated into window coordinates, the system w.rect() uses, so
        // that the two rectangles can be compared.
        const QRect in_window(go->mapTo(&w, QPoint(0, 0)), go->size());
        QVERIFY2(w.rect().contains(in_window), qPrintable(QStringLiteral("%1,%2 %3x%4")
                                                              .arg(in_window.x())
                                                              .arg(in_window.y())
                                                              .arg(in_window.width())
                                                              .arg(in_window.height())));
        // Without this the check above could also pass on a window that had grown to make room for
        // the text.
        QCOMPARE(w.size(), QSize(300, 500));
        // A short message fits and shows whole, with no tool tip.
        w.provision_screen()->set_error(QStringLiteral("Erro no servidor."));
        QCOMPARE(line->text(), QStringLiteral("Erro no servidor."));
        // Also shows that set_error() clears the tool tip left by the long message before it.
        QVERIFY(line->toolTip().isEmpty());
    }

    // An answer whose extension is 30,000 digits and whose name is a page: the account is
    // provisioned, without a number anybody would dial as the extension and with the name cut
    // to a line, and the saved file stays the size of a configuration.
    void oversized_fields_are_not_saved() {
        NIVO_REQUIRE_PEER(nivo::test::keyring_available(), "the Secret Service");
        PabxConfig pinned;
        pinned.tls_fingerprint = _web->openssl_fingerprint();
        save_config_file(pinned);
        QJsonObject reply = reply_for_user_a(5060);
        // insert() replaces the whole "extensao" object of the default reply, so the normal number
        // and name are gone.
        reply.insert("extensao", QJsonObject{{"exten", QString(30000, QLatin1Char('9'))},
                                             {"nome", QString(20000, QLatin1Char('n'))}});
        PbxWeb::User ana;
        ana.password = WEB_PASSWORD;
        ana.reply = reply;
        _web->add_user(LOGIN, ana);
        nivo::test::App app(false);
        MainWindow& w = *app.window;
        provision_from_the_form(w, _web->server_text());
        QTRY_COMPARE_WITH_TIMEOUT(app.current(), static_cast<QWidget*>(w.dial_screen()),
                                  PROVISION_TIMEOUT_MS);
        const PabxConfig cfg = load_config_file();
        // The two fields are treated differently: a number cut short would be some other number,
        // so it is dropped altogether, while a shortened name is still useful and is cut to the
        // limit.
        QCOMPARE(cfg.sip_exten, QString());
        QCOMPARE(cfg.sip_nome.size(), limits::NAME_CHARS);
        // With no extension saved, the window shows the SIP username instead, without the "Ramal"
        // prefix.
        QCOMPARE(w.extension_text(), QString::fromLatin1(nivo::test::USER_A));
        QVERIFY2(QFileInfo(_config_path()).size() < 4096,
                 qPrintable(QString::number(QFileInfo(_config_path()).size())));
    }

    // What the user chose before provisioning survives it; what the PBX decides replaces the
    // rest, and what it leaves empty keeps the old value.
    void result_becomes_the_configuration() {
        NIVO_REQUIRE_PEER(nivo::test::keyring_available(), "the Secret Service");
        PbxWeb::User bare;
        bare.password = QStringLiteral("pw");
        // The smallest reply used here: no port, codecs, DTMF mode, extension or token, so the
        // checks below show what happens to each of them when the PBX is silent.
        bare.reply = QJsonObject{{"sip", QJsonObject{{"username", "2002"}, {"secret", "s2"}}}};
        _web->add_user(QStringLiteral("bare"), bare);

        PabxConfig before;
        before.transport = QStringLiteral("tls");
        before.port = 5061;
        before.srtp_mandatory = true;
        before.audio_input = QStringLiteral("Microfone USB");
        before.audio_output = QStringLiteral("Fone USB");
        before.blf_enabled = false;
        before.tls_fingerprint = _web->openssl_fingerprint();
        before.codecs = QStringList{"PCMU/8000/1"};
        before.dtmf_mode = QStringLiteral("inband");
        save_config(before);

        nivo::test::App app(false);
        MainWindow& w = *app.window;
        provision_from_the_form(
            w, QStringLiteral(" https://") + _web->server_text() + QStringLiteral("/ "),
            QStringLiteral("bare"), QStringLiteral("pw"));
        QTRY_COMPARE_WITH_TIMEOUT(app.current(), static_cast<QWidget*>(w.dial_screen()),
                                  PROVISION_TIMEOUT_MS);
        QCOMPARE(w.status_text(), QStringLiteral("Conectando..."));
        QCOMPARE(w.extension_text(), QStringLiteral("2002"));

        const PabxConfig cfg = load_config();
        QCOMPARE(cfg.server, QStringLiteral("127.0.0.1"));
        // Port, transport and SRTP do not keep their old values although the reply does not
        // mention them: 5061, "tls" and mandatory become 5060, "udp" and optional. Codecs and DTMF
        // mode, equally absent from the reply, are kept.
        QCOMPARE(cfg.port, 5060);
        QCOMPARE(cfg.transport, QStringLiteral("udp"));
        QVERIFY(!cfg.srtp_mandatory);
        QCOMPARE(cfg.username, QStringLiteral("2002"));
        QCOMPARE(cfg.password, QStringLiteral("s2"));
        QCOMPARE(cfg.audio_input, before.audio_input);
        QCOMPARE(cfg.audio_output, before.audio_output);
        QCOMPARE(cfg.blf_enabled, false);
        QCOMPARE(cfg.tls_fingerprint, before.tls_fingerprint);
        QCOMPARE(cfg.codecs, before.codecs);
        QCOMPARE(cfg.dtmf_mode, before.dtmf_mode);
        QCOMPARE(cfg.nivo_token, QString());
        QCOMPARE(cfg.web_port, static_cast<int>(_web->port()));

        // Saving from the settings page keeps the web side's port.
        QTest::mouseClick(w.settings_button(), Qt::LeftButton);
        QCOMPARE(app.current(), static_cast<QWidget*>(w.settings_screen()));
        QPushButton* save = nullptr;
        for (QPushButton* b : w.settings_screen()->findChildren<QPushButton*>())
            if (b->text() == QStringLiteral("Salvar"))
                save = b;
        QVERIFY(save);
        QTest::mouseClick(save, Qt::LeftButton);
        QCOMPARE(load_config_file().web_port, static_cast<int>(_web->port()));
    }

    // A configuration with a web port but no account yet offers the server as it was typed.
    void unconfigured_start_prefills_the_server_with_its_port() {
        // There is no username, so the window offers the provisioning form. Host and web port are
        // stored separately and joined again for the field: "pbx.exemplo.com" and 8443 give
        // "pbx.exemplo.com:8443".
        PabxConfig cfg;
        cfg.server = QStringLiteral("pbx.exemplo.com");
        cfg.web_port = 8443;
        save_config(cfg);
        nivo::test::App app(false);
        QCOMPARE(
            named<QLineEdit>(app.window->provision_screen(), QStringLiteral("Servidor"))->text(),
            QStringLiteral("pbx.exemplo.com:8443"));
    }
};

// Generates main() with the application object that widgets need. The class with Q_OBJECT is
// defined in a .cpp file, so the moc output has to be included after it.
QTEST_MAIN(TestMainWindowProvision)
#include "test_main_window_provision.moc"
