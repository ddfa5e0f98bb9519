/*
 * Drives the settings page the way a user does and compares the form, the configuration file, the
 * credential store and the commands sent to the engine. Most tests build a Page, whose engine
 * thread is not running, and play the engine's part by emitting the worker's signals by hand. The
 * store reads the file while the Page is built, so a test writes its configuration first, or calls
 * load() and then open() again. Secrets arrive later through the event loop, which is why several
 * tests wait for them before they start counting changes. A few tests use a running engine and a
 * registrar instead.
 */
#include "app/engine/host/sip_worker.h"
#include "app/look/style.h"
#include "app/screens/settings_screen.h"
#include "app/shell/settings_flow.h"
#include "app/store/config.h"
#include "app/store/config_store.h"
#include "app/store/keyring.h"
#include "support/command_log.h"
#include "support/engine_fixture.h"
#include "support/private_registrar.h"
#include "support/test_env.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTimer>
#include <QUdpSocket>
#include <QUuid>
#include <QVBoxLayout>
#include <QtTest>

#include <memory>

using namespace nivo;

namespace {

// Upper limit for the waits on a running engine's registration. They end as soon as the awaited
// state shows.
constexpr int REGISTER_TIMEOUT_MS = 30000;

// Colours of the status dot: grey for not connected, amber while registering, green for
// registered, red for errors. They are compared as text inside a style sheet, so another spelling
// of the same colour would not match.
const QString GREY = QStringLiteral("#94a3b8");
const QString AMBER = QStringLiteral("#f59e0b");
const QString GREEN = QStringLiteral("#22c55e");
const QString RED = QStringLiteral("#ef4444");

// A user name of its own for each test that touches the credential store, whose entries
// outlive a single test.
QString unique_user() {
    // The Id128 form is 32 hexadecimal digits without braces or dashes. Ten of them after the "u"
    // make a name of eleven characters.
    return QStringLiteral("u") + QUuid::createUuid().toString(QUuid::Id128).left(10);
}

// An account of a user of its own, saved with its secrets in the credential store.
PabxConfig saved_account(const QString& server, const QString& password, const QString& token) {
    // Fields not set here keep their defaults. The configuration is returned because the caller
    // has no other way to learn the generated user name.
    PabxConfig cfg;
    cfg.server = server;
    cfg.username = unique_user();
    cfg.password = password;
    cfg.nivo_token = token;
    save_config(cfg);
    return cfg;
}

// The file alone, as the program writes it, without going near the credential store.
void write_config_file(const PabxConfig& cfg) {
    // A failed check in this helper marks the test as failed but returns from the helper alone,
    // not from the test that called it.
    QFile f(_config_path());
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QVERIFY(f.write(config_file_text(cfg)) > 0);
}

// A configuration file that cannot be read.
bool write_damaged_config() {
    // The result is returned rather than checked here, so that the caller can wrap it in QVERIFY
    // and stop at once. unreadable_configuration_is_reported compares the file with this same
    // text, so the two must change together.
    QFile f(_config_path());
    if (!f.open(QIODevice::WriteOnly))
        return false;
    f.write("{ damaged");
    return true;
}

// A file that is missing or cannot be opened reads as empty. A test that wants to show the file
// untouched therefore writes one first.
QByteArray config_file_bytes() {
    QFile f(_config_path());
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Every field of a configuration in one text, so that a difference shows by name.
QString describe(const PabxConfig& cfg) {
    // The two secrets are added by hand so that a difference in them shows as well, whatever the
    // file's text holds.
    return QString::fromUtf8(config_file_text(cfg)) + QStringLiteral("\npassword=") + cfg.password +
           QStringLiteral("\nnivo_token=") + cfg.nivo_token;
}

// Searches the whole tree below root and returns the first widget of type T whose accessible name
// matches exactly, or null. The type is part of the search: a label that carries the same name is
// not mistaken for the field.
template <typename T> T* named(QWidget& root, const QString& name) {
    for (T* w : root.findChildren<T*>()) {
        if (w->accessibleName() == name)
            return w;
    }
    return nullptr;
}

QVBoxLayout* content_layout(SettingsScreen& screen) {
    // The codec list scrolls too, but QListWidget is not a QScrollArea, so this finds the area
    // around the page. Null is returned when the area, its widget or a vertical layout in it is
    // missing.
    auto* scroll = screen.findChild<QScrollArea*>();
    return scroll && scroll->widget() ? qobject_cast<QVBoxLayout*>(scroll->widget()->layout())
                                      : nullptr;
}

// Null comes back for a null layout, for an index past the end, and for an item that is a spacer
// or a nested layout. Calls can therefore be chained without a check at each step; the index must
// not be negative.
QWidget* widget_in(QLayout* layout, int index) {
    return layout && index < layout->count() ? layout->itemAt(index)->widget() : nullptr;
}

// The counterpart for nested layouts: an item that holds a widget or a spacer gives null. Together
// the two helpers walk down a path such as content, row 1, item 0.
QLayout* layout_in(QLayout* layout, int index) {
    return layout && index < layout->count() ? layout->itemAt(index)->layout() : nullptr;
}

// The widgets of the page, found the way a screen reader names them, or by their place.
struct Form {
    // These pointers are borrowed. The screen's widget tree owns the widgets, so a Form must not
    // be used after its screen is gone.
    QLineEdit* server;
    QSpinBox* port;
    QComboBox* transport;
    QLineEdit* username;
    QLineEdit* password;
    QLineEdit* token;
    QCheckBox* blf;
    QComboBox* input;
    QComboBox* output;
    QComboBox* ring;
    QCheckBox* autostart;
    QComboBox* dtmf;
    QCheckBox* srtp;
    QListWidget* codecs;
    QPushButton* up;
    QPushButton* down;
    QPushButton* back;
    QPushButton* remove;
    QLabel* dot;
    QLabel* status;
    QPushButton* toggle;
    QPushButton* save;

    // A lookup that finds nothing leaves a null pointer, which complete() reports. The dot, the
    // status, the toggle and the save button are found by their place in rows 1 and 2 of the
    // content layout: the toggle's accessible name changes between "Conectar" and "Desconectar",
    // so it would be no steady key.
    explicit Form(SettingsScreen& s)
        : server(named<QLineEdit>(s, QStringLiteral("Servidor"))),
          port(named<QSpinBox>(s, QStringLiteral("Porta"))),
          transport(named<QComboBox>(s, QStringLiteral("Transporte"))),
          username(named<QLineEdit>(s, QStringLiteral("Ramal"))),
          password(named<QLineEdit>(s, QStringLiteral("Senha"))),
          token(named<QLineEdit>(s, QStringLiteral("Token NIVO"))),
          blf(named<QCheckBox>(s, QStringLiteral("Exibir painel de ramais (BLF)"))),
          input(named<QComboBox>(s, QStringLiteral("Microfone"))),
          output(named<QComboBox>(s, QStringLiteral("Alto-falante"))),
          ring(named<QComboBox>(s, QStringLiteral("Toque em"))),
          autostart(named<QCheckBox>(s, QStringLiteral("Iniciar com o sistema"))),
          dtmf(named<QComboBox>(s, QStringLiteral("DTMF"))),
          srtp(named<QCheckBox>(s, QStringLiteral("Exigir criptografia de mídia (SRTP)"))),
          codecs(named<QListWidget>(s, QStringLiteral("Codecs"))),
          up(named<QPushButton>(s, QStringLiteral("Subir codec"))),
          down(named<QPushButton>(s, QStringLiteral("Descer codec"))),
          back(s.findChild<QPushButton*>(QStringLiteral("backBtn"))),
          remove(s.findChild<QPushButton*>(QStringLiteral("removeBtn"))),
          dot(qobject_cast<QLabel*>(widget_in(layout_in(content_layout(s), 1), 0))),
          status(qobject_cast<QLabel*>(widget_in(layout_in(content_layout(s), 1), 1))),
          toggle(qobject_cast<QPushButton*>(widget_in(layout_in(content_layout(s), 2), 0))),
          save(qobject_cast<QPushButton*>(widget_in(layout_in(content_layout(s), 2), 1))) {}

    // To be checked before anything else is done with the form, since the members are used below
    // without null checks. A pointer added to the struct has to be added to this list too, or a
    // failed lookup would crash a test instead of failing it.
    bool complete() const {
        const QList<const QObject*> all = {server, port,   transport, username, password,  token,
                                           blf,    input,  output,    ring,     autostart, dtmf,
                                           srtp,   codecs, up,        down,     back,      remove,
                                           dot,    status, toggle,    save};
        return !all.contains(nullptr);
    }

    // dot_is() compares the whole style sheet as text, so a new font size on the page has to be
    // repeated here even when the colour stays.
    QString dot_style_for(const QString& color) const {
        return QStringLiteral("color: %1; font-size: 14px;").arg(color);
    }
    bool dot_is(const QString& color) const { return dot->styleSheet() == dot_style_for(color); }

    // "PCMA/8000/1+" for a ticked row, "-" for an unticked one, top to bottom.
    QStringList codec_rows() const {
        // The tick becomes a suffix, so one list comparison covers names, order and ticks at once.
        QStringList rows;
        for (int i = 0; i < codecs->count(); ++i)
            rows << codecs->item(i)->text() + (codecs->item(i)->checkState() == Qt::Checked
                                                   ? QStringLiteral("+")
                                                   : QStringLiteral("-"));
        return rows;
    }
    QStringList items_of(const QComboBox* box) const {
        QStringList items;
        for (int i = 0; i < box->count(); ++i)
            items << box->itemText(i);
        return items;
    }
};

// Gives the braced list a type. A bare list in braces cannot stand to the right of <<, which is
// how the data rows below pass their codecs.
CodecPriorities engine_codecs(std::initializer_list<QPair<QString, int>> list) {
    return CodecPriorities(list);
}

// "C0/8000/1" to "C<count-1>/8000/1", each ranked one below the one before.
CodecPriorities numbered_codecs(int count, int top_priority) {
    // For example, numbered_codecs(6, 10) gives C0 to C5 with priorities 10 down to 5. A top
    // priority of at least count keeps them above zero; with nothing saved, a codec of priority 0
    // is listed unticked.
    CodecPriorities codecs;
    for (int i = 0; i < count; ++i)
        codecs << qMakePair(QStringLiteral("C%1/8000/1").arg(i), top_priority - i);
    return codecs;
}

// What saving the rows of Form::codec_rows() stores: the ticked codecs, in their order.
QStringList ticked_codecs(const QStringList& rows) {
    // "PCMA/8000/1+" gives "PCMA/8000/1", and "GSM/8000/1-" is left out.
    QStringList ticked;
    for (const QString& row : rows) {
        if (row.endsWith(QLatin1Char('+')))
            ticked << row.chopped(1);
    }
    return ticked;
}

// What the removal question looked like, and that it was there at all.
struct Question {
    // Stays false when no question appeared, which keeps a missing question apart from one with
    // wrong texts.
    bool seen = false;
    bool modal = false;
    QString title;
    QString text;
    QStringList buttons; // "text:role", sorted
};

// Answers the removal question once it shows: clicks the button labelled `answer`, or presses
// Escape when `answer` is empty.
void answer_removal(SettingsScreen& screen, const QString& answer, Question& question) {
    // To be called before the click that opens the question: the tests check the result right
    // after that click, so the answer has to be given while the click is still being handled. The
    // question struct is held by reference and must outlive the timer. The timer belongs to the
    // screen and goes with it if no question ever shows.
    auto* poll = new QTimer(&screen);
    poll->setInterval(10);
    QObject::connect(poll, &QTimer::timeout, &screen, [&screen, answer, &question, poll] {
        // The box is looked for among the screen's children. Until it exists and is visible, this
        // tick does nothing and the next one, 10 ms later, looks again.
        auto* box = screen.findChild<QMessageBox*>();
        if (!box || !box->isVisible())
            return;
        // Stopped before the answer is given, so that no second tick can record the buttons twice
        // or answer again. The timer is deleted later because this code runs inside its own
        // signal.
        poll->stop();
        poll->deleteLater();
        question.seen = true;
        question.modal = box->isModal();
        question.title = box->windowTitle();
        question.text = box->text();
        for (QAbstractButton* b : box->buttons())
            question.buttons << b->text() + QLatin1Char(':') + QString::number(box->buttonRole(b));
        // Sorted because the order in which a message box returns its buttons is not what is being
        // tested.
        question.buttons.sort();
        // Escape goes to the box itself. No button has an empty label, so the search below would
        // find nothing to click.
        if (answer.isEmpty()) {
            QTest::keyClick(box, Qt::Key_Escape);
            return;
        }
        // The answer has to be a button's exact label. With any other text nothing is clicked and
        // the question stays open.
        for (QAbstractButton* b : box->buttons()) {
            if (b->text() == answer)
                b->click();
        }
    });
    poll->start();
}

// Compares what answer_removal() recorded. A failure here returns from this helper alone, though
// the test still counts as failed.
void check_question(const Question& question) {
    QVERIFY(question.seen);
    QVERIFY(question.modal);
    QCOMPARE(question.title, QStringLiteral("Remover configuração"));
    QCOMPARE(question.text, QStringLiteral("Remove o ramal, a senha, o token NIVO e as "
                                           "preferências salvas deste computador. Continuar?"));
    // Each entry is a label and the number of its role, built and sorted just as the recorded ones
    // were. The roles matter because the box maps Escape to the button with the reject role.
    QStringList expected = {QStringLiteral("Remover:") +
                                QString::number(QMessageBox::DestructiveRole),
                            QStringLiteral("Cancelar:") + QString::number(QMessageBox::RejectRole)};
    expected.sort();
    QCOMPARE(question.buttons, expected);
}

// Layout items of a column, each as "title:TEXT", "field:CAPTION:CLASS", "check:TEXT" or
// "stretch"; a labelled field must carry its caption above it and its caption as its name.
QStringList describe_column(QLayout* column) {
    // Turns the column into text, so that a failed comparison names the first entry that differs
    // instead of giving a pointer.
    QStringList out;
    // A null column gives an empty list, which then fails against the expected one.
    for (int i = 0; column && i < column->count(); ++i) {
        QLayoutItem* item = column->itemAt(i);
        if (item->spacerItem()) {
            out << QStringLiteral("stretch");
        } else if (auto* label = qobject_cast<QLabel*>(item->widget())) {
            out << QStringLiteral("title:") + label->text();
        } else if (auto* check = qobject_cast<QCheckBox*>(item->widget())) {
            out << QStringLiteral("check:") + check->text();
        } else if (auto* row = qobject_cast<QVBoxLayout*>(item->layout())) {
            // A labelled field is a vertical layout of exactly two items, the caption and then the
            // field. Anything else is written as "bad row" and the walk goes on, so the remaining
            // rows still show up in the result.
            auto* caption = qobject_cast<QLabel*>(widget_in(row, 0));
            QWidget* field = widget_in(row, 1);
            if (!caption || !field || row->count() != 2) {
                out << QStringLiteral("bad row");
                continue;
            }
            QString name = field->accessibleName();
            // The codec row's field is the list with its buttons; the list carries the name.
            if (auto* list = field->findChild<QListWidget*>())
                name = list->accessibleName();
            // A spin box under the caption "Porta" gives "field:Porta:QSpinBox" when its
            // accessible name is also "Porta", and the same with " (unnamed)" added when it is
            // not. A wrong name thus fails the layout comparison too.
            out << QStringLiteral("field:%1:%2%3")
                       .arg(caption->text(), QString::fromLatin1(field->metaObject()->className()),
                            name == caption->text() ? QString() : QStringLiteral(" (unnamed)"));
        } else {
            out << QStringLiteral("other");
        }
    }
    return out;
}

// The configuration as the program holds it, read from the files the test wrote.
struct LoadedStore : ConfigStore {
    // Loading happens in the constructor, so the configuration has to be on disk before the object
    // is made. The secrets are not waited for here.
    LoadedStore() { load(); }
};

// The page on an engine whose thread is not started. The log comes before the screen, so that
// it also holds what the screen asks of the engine as it is built.
struct Page {
    // The members are built from top to bottom and destroyed the other way round. The flow keeps
    // pointers to the screen, the worker and the store, so it must come after these three; the
    // form searches the screen and must come after it as well.
    SipWorker worker;
    test::CommandLog log{worker};
    LoadedStore store;
    SettingsScreen screen;
    SettingsFlow flow{&screen, &worker, &store};
    Form form{screen};
    // As the window opens it.
    Page() { flow.open(); }
};

using test::RunningEngine;

} // namespace

class TestSettingsPage : public QObject {
    Q_OBJECT

private:
    // Keeps the current test's home alive. Replacing it in init() removes the one before.
    std::unique_ptr<QTemporaryDir> _home;

private slots:
    // Qt Test calls this before each test function and again before each of its data rows, so no
    // row finds a configuration file left by another.
    void init() { _home = nivo::test::private_home(); }

    void layout_and_widgets() {
        Page page;
        // The names are bound by position, so they must follow the order of Page's members. A
        // member added to Page has to be added to each of these bindings, or they no longer
        // compile.
        auto& [worker, log, store, screen, flow, form] = page;
        QVERIFY(form.complete());

        auto* outer = qobject_cast<QVBoxLayout*>(screen.layout());
        QVERIFY(outer);
        // Two parts: the header, which stays in place, and the scroll area, which takes the rest
        // of the page.
        QCOMPARE(outer->count(), 2);
        auto* header = qobject_cast<QHBoxLayout*>(layout_in(outer, 0));
        QVERIFY(header);
        QCOMPARE(header->count(), 3);
        QCOMPARE(widget_in(header, 0), form.back);
        QCOMPARE(form.back->text(), QStringLiteral("‹"));
        QCOMPARE(form.back->accessibleName(), QStringLiteral("Voltar"));
        auto* title = qobject_cast<QLabel*>(widget_in(header, 1));
        QVERIFY(title);
        QCOMPARE(title->objectName(), QStringLiteral("keypadTitle"));
        QCOMPARE(title->text(), QStringLiteral("Configurações"));
        QVERIFY(header->itemAt(2)->spacerItem());

        auto* scroll = qobject_cast<QScrollArea*>(widget_in(outer, 1));
        QVERIFY(scroll);
        QCOMPARE(scroll->frameShape(), QFrame::NoFrame);
        QVERIFY(scroll->widgetResizable());
        QCOMPARE(scroll->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);

        QVBoxLayout* content = content_layout(screen);
        QVERIFY(content);
        // In order: the two columns, the status row, the button row, the removal button and a
        // stretch. Form looks up its widgets by the first places in this list, so moving a row
        // breaks those lookups as well.
        QCOMPARE(content->count(), 5);
        auto* columns = qobject_cast<QHBoxLayout*>(layout_in(content, 0));
        QVERIFY(columns);
        QCOMPARE(columns->count(), 2);
        QCOMPARE(columns->stretch(0), columns->stretch(1));
        // Needed beside the comparison above, because two stretches of zero would be equal as well
        // and would not make the columns share the width.
        QVERIFY(columns->stretch(0) > 0);
        auto* left = qobject_cast<QVBoxLayout*>(layout_in(columns, 0));
        auto* right = qobject_cast<QVBoxLayout*>(layout_in(columns, 1));
        QVERIFY(left && right);
        QCOMPARE(
            describe_column(left),
            (QStringList{"title:Conta SIP", "field:Servidor:QLineEdit", "field:Porta:QSpinBox",
                         "field:Transporte:QComboBox", "field:Ramal:QLineEdit",
                         "field:Senha:QLineEdit", "field:Token NIVO:QLineEdit",
                         "check:Exibir painel de ramais (BLF)", "field:Código de captura:QLineEdit",
                         "check:Atender automaticamente\nchamadas de intercomunicação",
                         "check:Iniciar com o sistema", "stretch"}));
        // The codec field shows up as a plain QWidget, since what stands under the caption is the
        // box that holds the list and its two buttons.
        QCOMPARE(describe_column(right),
                 (QStringList{"title:Áudio e mídia", "field:Microfone:QComboBox",
                              "field:Alto-falante:QComboBox", "field:Toque em:QComboBox",
                              "field:DTMF:QComboBox", "check:Exigir criptografia de mídia (SRTP)",
                              "field:Codecs:QWidget", "stretch"}));
        for (QLayout* column : {static_cast<QLayout*>(left), static_cast<QLayout*>(right)}) {
            auto* section = qobject_cast<QLabel*>(widget_in(column, 0));
            QCOMPARE(section->styleSheet(),
                     QStringLiteral("font-size: 12px; font-weight: 600; color: #444;"));
        }
        for (QWidget* field :
             QList<QWidget*>{form.server, form.port, form.transport, form.username, form.password,
                             form.token, form.input, form.output, form.dtmf})
            QCOMPARE(field->minimumHeight(), 32);

        // Zero lies outside the range, so a configuration without a port cannot be shown as it is;
        // loads_saved_configuration covers what appears instead.
        QCOMPARE(form.port->minimum(), 1);
        QCOMPARE(form.port->maximum(), 65535);
        QCOMPARE(form.items_of(form.transport), (QStringList{"UDP", "TCP", "TLS"}));
        // The text is what the user reads, the item data is what gets saved. Both are checked by
        // index so that a label cannot drift away from its value.
        for (int i = 0; i < 3; ++i)
            QCOMPARE(form.transport->itemData(i).toString(),
                     QStringList({"udp", "tcp", "tls"}).at(i));
        QCOMPARE(form.password->echoMode(), QLineEdit::Password);
        QCOMPARE(form.token->echoMode(), QLineEdit::Password);
        QCOMPARE(form.token->placeholderText(),
                 QStringLiteral("Token de acesso do NIVO (para o BLF)"));
        QCOMPARE(form.items_of(form.dtmf),
                 (QStringList{"RFC 4733/2833 (RTP) — padrão", "SIP INFO", "In-band (áudio)"}));
        // The same pairing for DTMF: entry 0 stores "rfc2833", entry 1 "info" and entry 2
        // "inband". Other tests pick these modes by index and rely on this order.
        for (int i = 0; i < 3; ++i)
            QCOMPARE(form.dtmf->itemData(i).toString(),
                     QStringList({"rfc2833", "info", "inband"}).at(i));
        QCOMPARE(form.srtp->toolTip(),
                 QStringLiteral("Desmarcado: usa SRTP quando o PABX oferecer (recomendado).\n"
                                "Marcado: recusa chamadas sem criptografia de mídia."));

        // The codec list with its two buttons stacked at the top on its right.
        QCOMPARE(form.codecs->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        QCOMPARE(form.up->text(), QStringLiteral("▲"));
        QCOMPARE(form.down->text(), QStringLiteral("▼"));
        for (QPushButton* move : {form.up, form.down}) {
            QCOMPARE(move->minimumWidth(), 28);
            QCOMPARE(move->maximumWidth(), 28);
            // The buttons and the list share one parent, the box whose layout is examined next.
            QCOMPARE(move->parentWidget(), form.codecs->parentWidget());
        }
        auto* codec_row = qobject_cast<QHBoxLayout*>(form.codecs->parentWidget()->layout());
        QVERIFY(codec_row);
        QCOMPARE(widget_in(codec_row, 0), form.codecs);
        QLayout* moves = layout_in(codec_row, 1);
        QCOMPARE(widget_in(moves, 0), form.up);
        QCOMPARE(widget_in(moves, 1), form.down);
        QVERIFY(moves->itemAt(2)->spacerItem());

        auto* status_row = layout_in(content, 1);
        QCOMPARE(status_row->count(), 3);
        QCOMPARE(form.dot->text(), QStringLiteral("●"));
        // The engine of this page has never registered, so the page has to open in the resting
        // state.
        QVERIFY(form.dot_is(GREY));
        QCOMPARE(form.status->text(), QStringLiteral("Desconectado"));
        QVERIFY(status_row->itemAt(2)->spacerItem());

        QCOMPARE(layout_in(content, 2)->count(), 2);
        QCOMPARE(form.toggle->text(), QStringLiteral("Conectar"));
        QCOMPARE(form.save->text(), QStringLiteral("Salvar"));
        QCOMPARE(widget_in(content, 3), form.remove);
        QCOMPARE(form.remove->text(), QStringLiteral("Remover configuração"));
        // The alignment belongs to the layout item and not to the button, hence the question to
        // the layout.
        QCOMPARE(content->itemAt(3)->alignment(), Qt::AlignHCenter);
        QVERIFY(content->itemAt(4)->spacerItem());
    }

    // Screen readers, and people who use them, find every control by a name.
    void every_control_has_an_accessible_name() {
        SipWorker worker;
        LoadedStore store;
        SettingsScreen screen;
        SettingsFlow flow(&screen, &worker, &store);
        flow.open();
        // Both lists are filled first, so that controls are checked in the state in which a user
        // meets them.
        emit worker.codecs_ready(engine_codecs({{"PCMU/8000/1", 1}}));
        emit worker.audio_devices_ready({"Mic A"}, {"Alto A"});
        int checked = 0;
        // Each widget found here lies below the screen and so has a parent. The container of a
        // drop-down list is a private Qt class, absent from the public headers, and is recognised
        // by its class name.
        for (QWidget* w : screen.findChildren<QWidget*>()) {
            // The inner parts of a spin box or a drop-down speak for their owner.
            if (qobject_cast<QSpinBox*>(w->parentWidget()) ||
                w->parentWidget()->inherits("QComboBoxPrivateContainer"))
                continue;
            // Labels, plain boxes and scroll areas are not counted. The item view test takes in
            // the codec list; the lists inside the drop-downs were skipped with their container.
            const bool control = qobject_cast<QAbstractButton*>(w) || qobject_cast<QLineEdit*>(w) ||
                                 qobject_cast<QComboBox*>(w) ||
                                 qobject_cast<QAbstractSpinBox*>(w) ||
                                 qobject_cast<QAbstractItemView*>(w);
            if (!control)
                continue;
            ++checked;
            QVERIFY2(!w->accessibleName().isEmpty(),
                     qPrintable(QString::fromLatin1(w->metaObject()->className())));
        }
        // Keeps the test from passing on nothing: if the filter above skipped too much, the loop
        // would find no fault.
        QVERIFY(checked >= 18);
    }

    void loads_saved_configuration_data() {
        QTest::addColumn<QString>("transport");
        QTest::addColumn<int>("port");
        QTest::addColumn<bool>("srtp");
        QTest::addColumn<QString>("dtmf");
        // The columns before this one are what the file holds, this one and those after it are
        // what the page must show.
        QTest::addColumn<QString>("shown_transport");
        QTest::addColumn<int>("shown_port");
        QTest::addColumn<bool>("srtp_ticked");
        QTest::addColumn<bool>("srtp_enabled");
        QTest::addColumn<int>("dtmf_index");

        QTest::newRow("tls keeps a custom port") << "tls" << 5071 << true << "info"
                                                 << "TLS" << 5071 << true << true << 1;
        // A TLS account saved with port 5060 keeps it. The saved port counts as a choice, even
        // where it is the usual one for another transport.
        QTest::newRow("tls on 5060") << "tls" << 5060 << false << "rfc2833"
                                     << "TLS" << 5060 << false << true << 0;
        // Port 0 means that none was saved, and the page fills in the one for the transport: 5061
        // for TLS, 5060 otherwise.
        QTest::newRow("tls without a port") << "tls" << 0 << false << "inband"
                                            << "TLS" << 5061 << false << true << 2;
        // The file asks for SRTP, but the box is offered for TLS alone, so it shows unticked and
        // disabled.
        QTest::newRow("tcp unchanged, custom port") << "tcp" << 5080 << true << "rfc2833"
                                                    << "TCP" << 5080 << false << false << 0;
        QTest::newRow("udp drops srtp") << "udp" << 5060 << true << "info"
                                        << "UDP" << 5060 << false << false << 1;
        // Unknown values fall back to the first entries. "sctp" becomes UDP, which then turns port
        // 0 into 5060, and the mode "x" becomes entry 0.
        QTest::newRow("unknown transport and dtmf") << "sctp" << 0 << true << "x"
                                                    << "UDP" << 5060 << false << false << 0;
    }
    void loads_saved_configuration() {
        QFETCH(QString, transport);
        QFETCH(int, port);
        QFETCH(bool, srtp);
        QFETCH(QString, dtmf);
        QFETCH(QString, shown_transport);
        QFETCH(int, shown_port);
        QFETCH(bool, srtp_ticked);
        QFETCH(bool, srtp_enabled);
        QFETCH(int, dtmf_index);

        // The form first shows another configuration, so that loading has to change things.
        PabxConfig before;
        before.server = QStringLiteral("antes.example.com");
        before.transport = QStringLiteral("tcp");
        before.port = 5999;
        before.dtmf_mode = QStringLiteral("inband");
        write_config_file(before);
        Page page;
        auto& [worker, log, store, screen, flow, form] = page;
        QVERIFY(form.complete());
        // Makes sure that the page really starts from the other configuration; otherwise the
        // checks below could pass on values that were there already.
        QCOMPARE(form.port->value(), 5999);

        PabxConfig cfg;
        cfg.server = QStringLiteral("pbx.example.com");
        cfg.transport = transport;
        cfg.port = port;
        cfg.username = QStringLiteral("2001");
        // The opposite of what the page shows without a configuration, so that a value left unread
        // would be noticed.
        cfg.blf_enabled = false;
        cfg.srtp_mandatory = srtp;
        cfg.dtmf_mode = dtmf;
        write_config_file(cfg);
        store.load(); // the store reads the file again, as its watch does
        // Reading the file changes the store alone as far as this test relies on it; opening the
        // page again is what must bring the form up to date.
        flow.open();

        QCOMPARE(form.server->text(), QStringLiteral("pbx.example.com"));
        QCOMPARE(form.transport->currentText(), shown_transport);
        QCOMPARE(form.port->value(), shown_port);
        QCOMPARE(form.username->text(), QStringLiteral("2001"));
        QVERIFY(!form.blf->isChecked());
        QCOMPARE(form.dtmf->currentIndex(), dtmf_index);
        QCOMPARE(form.srtp->isChecked(), srtp_ticked);
        QCOMPARE(form.srtp->isEnabled(), srtp_enabled);
        // The secrets come later, from the credential store.
        QVERIFY(form.password->text().isEmpty());
        QVERIFY(form.token->text().isEmpty());
    }

    void transport_change_sets_port_and_srtp() {
        Page page;
        auto& [worker, log, store, screen, flow, form] = page;
        QVERIFY(form.complete());
        QCOMPARE(form.transport->currentText(), QStringLiteral("UDP"));
        QCOMPARE(form.port->value(), 5060);
        QVERIFY(!form.srtp->isEnabled());
        QVERIFY(!form.srtp->isChecked());

        // A port typed by hand does not survive a change of transport: 5099 gives way to 5061.
        // Loading is different, as a saved port is kept there.
        form.port->setValue(5099);
        form.transport->setCurrentIndex(2);
        QCOMPARE(form.port->value(), 5061);
        QVERIFY(form.srtp->isEnabled());
        QVERIFY(!form.srtp->isChecked());

        form.srtp->setChecked(true);
        form.port->setValue(5071);
        // Leaving TLS resets the port to 5060 and also clears the SRTP box before it is disabled,
        // so no hidden tick is left behind for saving.
        form.transport->setCurrentIndex(0);
        QCOMPARE(form.port->value(), 5060);
        QVERIFY(!form.srtp->isEnabled());
        QVERIFY(!form.srtp->isChecked());

        // Back on TLS the box is offered again, but not ticked for the user.
        form.transport->setCurrentIndex(2);
        QCOMPARE(form.port->value(), 5061);
        QVERIFY(form.srtp->isEnabled());
        QVERIFY(!form.srtp->isChecked());

        form.srtp->setChecked(true);
        // TCP follows the same rule as UDP, which the saved file then confirms.
        form.transport->setCurrentIndex(1);
        QCOMPARE(form.port->value(), 5060);
        QVERIFY(!form.srtp->isEnabled());
        QVERIFY(!form.srtp->isChecked());

        form.save->click();
        const PabxConfig saved = load_config_file();
        QCOMPARE(saved.transport, QStringLiteral("tcp"));
        QCOMPARE(saved.port, 5060);
        QVERIFY(!saved.srtp_mandatory);
    }

    void device_lists_data() {
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QString>("saved");
        QTest::addColumn<QStringList>("items");
        QTest::addColumn<int>("current");

        // Entry 0 is the page's own "system default" line and the devices follow from 1, so with
        // nothing saved the choice is 0.
        QTest::newRow("nothing saved") << QStringList{"Mic A", "Mic B"} << ""
                                       << QStringList{"Padrão do sistema", "Mic A", "Mic B"} << 0;
        QTest::newRow("saved device listed")
            << QStringList{"Mic A", "Mic B"} << "Mic B"
            << QStringList{"Padrão do sistema", "Mic A", "Mic B"} << 2;
        // A saved device that is not in the list falls back to entry 0 on display.
        QTest::newRow("saved device gone")
            << QStringList{"Mic A"} << "Mic Z" << QStringList{"Padrão do sistema", "Mic A"} << 0;
        // Once the engine lists a device called "default", the first entry names it in brackets.
        // The device keeps a line of its own.
        QTest::newRow("system default listed")
            << QStringList{"default", "Mic A"} << ""
            << QStringList{"Padrão do sistema (default)", "default", "Mic A"} << 0;
        // A saved "default" selects the device of that name, here entry 2, and not the first
        // entry, which stands for no name at all.
        QTest::newRow("system default saved")
            << QStringList{"Mic A", "default"} << "default"
            << QStringList{"Padrão do sistema (default)", "Mic A", "default"} << 2;
        // The name has to match as a whole: "default mic" leaves the first entry's label as it
        // was.
        QTest::newRow("default only as part of a name")
            << QStringList{"default mic"} << "" << QStringList{"Padrão do sistema", "default mic"}
            << 0;
        // A device can carry the same text as the first entry. The saved name then has to select
        // the device at 1, so looking up the first matching text would go wrong.
        QTest::newRow("device named like the first entry")
            << QStringList{"Padrão do sistema"} << "Padrão do sistema"
            << QStringList{"Padrão do sistema", "Padrão do sistema"} << 1;
        // Without devices the first entry is still there, and the saved name falls back to it.
        QTest::newRow("no devices")
            << QStringList{} << "Mic A" << QStringList{"Padrão do sistema"} << 0;
    }
    void device_lists() {
        QFETCH(QStringList, names);
        QFETCH(QString, saved);
        QFETCH(QStringList, items);
        QFETCH(int, current);

        // The same rule for the microphone and for the speaker, each with its own saved name.
        for (const bool microphone : {true, false}) {
            PabxConfig cfg;
            (microphone ? cfg.audio_input : cfg.audio_output) = saved;
            write_config_file(cfg);
            Page page;
            auto& [worker, log, store, screen, flow, form] = page;
            QVERIFY(form.complete());

            // A second list replaces the first.
            emit worker.audio_devices_ready({"Velho"}, {"Velho"});
            // The other box gets a list of its own, so that a mix-up between microphones and
            // speakers shows.
            const QStringList others = {QStringLiteral("Outro")};
            if (microphone)
                emit worker.audio_devices_ready(names, others);
            else
                emit worker.audio_devices_ready(others, names);

            QComboBox* box = microphone ? form.input : form.output;
            QComboBox* other = microphone ? form.output : form.input;
            QCOMPARE(form.items_of(box), items);
            QCOMPARE(box->currentIndex(), current);
            QCOMPARE(form.items_of(other), (QStringList{"Padrão do sistema", "Outro"}));
            QCOMPARE(other->currentIndex(), 0);
            // Filling is not choosing: the engine hears nothing of it.
            QCOMPARE(log.lines(), (QStringList{"list_audio_devices", "list_codecs"}));
        }
    }

    // A headset unplugged while the page is open: the box shows the first entry meanwhile, and
    // the user's pick again when it is back; saving in between keeps the pick, not the fallback.
    void a_device_away_stays_picked() {
        Page page;
        auto& [worker, log, store, screen, flow, form] = page;
        QVERIFY(form.complete());
        emit worker.audio_devices_ready({"Mic A", "Fone"}, {"Alto A", "Fone"});
        // Entry 2 is "Fone" in both boxes, after the system default at 0 and the other device at
        // 1.
        form.input->setCurrentIndex(2);
        form.output->setCurrentIndex(2);
        // The two picks were sent to the engine as they were made; they are cleared here so that
        // the next check sees nothing but the effect of the new list.
        log.clear();

        emit worker.audio_devices_ready({"Mic A"}, {"Alto A"});
        QCOMPARE(form.input->currentIndex(), 0);
        QCOMPARE(form.output->currentIndex(), 0);
        // A list that came by itself is no choice: the engine hears nothing.
        QCOMPARE(log.lines(), QStringList());
        form.save->click();
        // The box shows the first entry at this moment, so saving what it shows would store an
        // empty name and lose the headset.
        QCOMPARE(load_config_file().audio_input, QStringLiteral("Fone"));
        QCOMPARE(load_config_file().audio_output, QStringLiteral("Fone"));

        emit worker.audio_devices_ready({"Mic A", "Fone"}, {"Alto A", "Fone"});
        QCOMPARE(form.input->currentText(), QStringLiteral("Fone"));
        QCOMPARE(form.output->currentText(), QStringLiteral("Fone"));
    }

    // The ringtone's second device: one of the playback devices, or none (the first entry);
    // saved as an optional member, which the engine never hears of.
    void ring_device_is_chosen_among_the_outputs() {
        PabxConfig cfg;
        cfg.ring_device = QStringLiteral("Alto B");
        write_config_file(cfg);
        Page page;
        auto& [worker, log, store, screen, flow, form] = page;
        QVERIFY(form.complete());
        emit worker.audio_devices_ready({"Mic A"}, {"Alto A", "Alto B"});
        // The list is built from the playback devices; "Mic A" must not turn up in it.
        QCOMPARE(form.items_of(form.ring),
                 (QStringList{"Apenas a saída padrão", "Alto A", "Alto B"}));
        QCOMPARE(form.ring->currentText(), QStringLiteral("Alto B"));
        log.clear();
        form.ring->setCurrentIndex(1);
        form.save->click();
        QCOMPARE(load_config_file().ring_device, QStringLiteral("Alto A"));
        // The whole log is searched, since the name must not reach the engine inside some other
        // command either.
        QVERIFY(!log.lines().join(' ').contains(QStringLiteral("Alto A")));
        form.ring->setCurrentIndex(0);
        form.save->click();
        QVERIFY(load_config_file().ring_device.isEmpty());
        // The bytes are checked as well, because a loaded configuration looks the same whether the
        // member is empty or left out.
        QVERIFY(!config_file_bytes().contains("ring_device"));
    }

    void live_device_change_sends_both_values() {
        Page page;
        auto& [worker, log, store, screen, flow, form] = page;
        QVERIFY(form.complete());
        // With these lists, entry 0 is the system default in both boxes, entry 1 the device
        // "default" and entry 2 the named device.
        emit worker.audio_devices_ready({"default", "Mic A"}, {"default", "Alto A"});
        log.clear();

        form.input->setCurrentIndex(2);
        // The log line gives the input, a comma, then the output. Nothing after the comma means
        // that the output is on the system default.
        QCOMPARE(log.lines(), QStringList{"set_audio_devices:Mic A,"});
        form.output->setCurrentIndex(1);
        // Going back to the first entry sends an empty input, while the output picked before is
        // sent along unchanged.
        form.input->setCurrentIndex(0);
        QCOMPARE(log.lines(),
                 (QStringList{"set_audio_devices:Mic A,", "set_audio_devices:Mic A,default",
                              "set_audio_devices:,default"}));

        // The first entry is stored as no name; the device called "default" by its name.
        form.save->click();
        const PabxConfig saved = load_config_file();
        QCOMPARE(saved.audio_input, QString());
        QCOMPARE(saved.audio_output, QStringLiteral("default"));
    }

    void codec_rows_data() {
        QTest::addColumn<QStringList>("saved");
        QTest::addColumn<CodecPriorities>("reported");
        QTest::addColumn<QStringList>("rows");

        // The saved list decides the order, even against the engine's priorities: G722 comes first
        // with 10 while PCMU has 30. PCMU was not saved, so it goes last and unticked.
        QTest::newRow("saved order first")
            << QStringList{"G722/16000/1", "PCMA/8000/1"}
            << engine_codecs({{"PCMU/8000/1", 30}, {"PCMA/8000/1", 20}, {"G722/16000/1", 10}})
            << QStringList{"G722/16000/1+", "PCMA/8000/1+", "PCMU/8000/1-"};
        // After the saved PCMU, the others follow by falling priority: 7, 5 and 0.
        QTest::newRow("the rest by priority, unticked")
            << QStringList{"PCMU/8000/1"}
            << engine_codecs({{"opus/48000/2", 0},
                              {"PCMA/8000/1", 5},
                              {"PCMU/8000/1", 10},
                              {"G722/16000/1", 7}})
            << QStringList{"PCMU/8000/1+", "G722/16000/1-", "PCMA/8000/1-", "opus/48000/2-"};
        // With nothing saved, a priority above zero means ticked. PCMU and G722 both have 10 and
        // keep the order in which the engine reported them.
        QTest::newRow("nothing saved: engine priorities")
            << QStringList{}
            << engine_codecs({{"PCMU/8000/1", 10},
                              {"opus/48000/2", 0},
                              {"PCMA/8000/1", 20},
                              {"G722/16000/1", 10}})
            << QStringList{"PCMA/8000/1+", "PCMU/8000/1+", "G722/16000/1+", "opus/48000/2-"};
        // AMR is saved but not offered by the engine, so no row is made for it.
        QTest::newRow("unknown saved codec dropped")
            << QStringList{"AMR/8000/1", "PCMA/8000/1"}
            << engine_codecs({{"PCMU/8000/1", 1}, {"PCMA/8000/1", 1}})
            << QStringList{"PCMA/8000/1+", "PCMU/8000/1-"};
        // When none of the saved codecs exists, the list is treated as if nothing had been saved.
        // Otherwise all rows would be unticked and no codec would be left to use.
        QTest::newRow("only unknown codecs saved")
            << QStringList{"AMR/8000/1"} << engine_codecs({{"PCMU/8000/1", 0}, {"PCMA/8000/1", 3}})
            << QStringList{"PCMA/8000/1+", "PCMU/8000/1-"};
        // A repeated entry must not give two rows, or saving would store the repetition again.
        QTest::newRow("saved twice, listed once")
            << QStringList{"PCMA/8000/1", "PCMA/8000/1"}
            << engine_codecs({{"PCMU/8000/1", 1}, {"PCMA/8000/1", 1}})
            << QStringList{"PCMA/8000/1+", "PCMU/8000/1-"};
        QTest::newRow("no codecs")
            << QStringList{"PCMA/8000/1"} << CodecPriorities{} << QStringList{};
    }
    void codec_rows() {
        QFETCH(QStringList, saved);
        QFETCH(CodecPriorities, reported);
        QFETCH(QStringList, rows);

        PabxConfig cfg;
        cfg.codecs = saved;
        write_config_file(cfg);
        Page page;
        auto& [worker, log, store, screen, flow, form] = page;
        QVERIFY(form.complete());
        // A list from an earlier visit goes.
        emit worker.codecs_ready(engine_codecs({{"GSM/8000/1", 1}}));
        // Created after the first list was sent, whose announcement is still waiting in the event
        // loop. Up to two can therefore arrive, and the wait below asks for at least one.
        QSignalSpy height(&screen, &SettingsScreen::content_height_changed);

        emit worker.codecs_ready(reported);
        QCOMPARE(form.codec_rows(), rows);
        for (int i = 0; i < form.codecs->count(); ++i)
            QVERIFY(form.codecs->item(i)->flags() & Qt::ItemIsUserCheckable);
        // Announced on the next pass of the event loop, when the layouts have the new height.
        QCOMPARE(height.size(), 0);
        QTRY_VERIFY(height.size() >= 1);

        // Saving stores the ticked rows in their order, and the engine gets the same list.
        const QStringList ticked = ticked_codecs(rows);
        log.clear();
        form.save->click();
        QCOMPARE(load_config_file().codecs, ticked);
        QVERIFY(
            log.lines().contains(QStringLiteral("set_codecs:") + ticked.join(QLatin1Char(','))));
    }

    void codec_list_shows_every_row() {
        Page page;
        auto& [worker, log, store, screen, flow, form] = page;
        QVERIFY(form.complete());
        screen.resize(560, 640);
        // The window has to be really shown, because the sizes and row positions measured below
        // are settled only once the layouts have run.
        screen.show();
        QVERIFY(QTest::qWaitForWindowExposed(&screen));
        QSignalSpy height(&screen, &SettingsScreen::content_height_changed);

        // Six rows and then two: the list has to shrink again and not merely grow.
        for (const int count : {6, 2}) {
            const int before = height.size();
            emit worker.codecs_ready(numbered_codecs(count, 10));
            // Waits for exactly one further announcement, which also gives the deferred
            // measurement its pass of the event loop.
            QTRY_COMPARE(height.size(), before + 1);
            // Equal limits fix the height, so the layout can neither stretch the list nor press it
            // together.
            QCOMPARE(form.codecs->minimumHeight(), form.codecs->maximumHeight());
            // The height is the rows plus the frame above and below. Rows of 20 pixels with a
            // frame of 1 would give 122 for six codecs.
            QCOMPARE(form.codecs->height(),
                     form.codecs->sizeHintForRow(0) * count + 2 * form.codecs->frameWidth());
            const QRect visible = form.codecs->viewport()->rect();
            for (int i = 0; i < count; ++i) {
                const QRect row = form.codecs->visualItemRect(form.codecs->item(i));
                QVERIFY2(visible.contains(row), qPrintable(QStringLiteral("row %1").arg(i)));
            }
            // The list's scroll bar is switched off, so a range above zero would mean rows that
            // the user gets no hint of.
            QCOMPARE(form.codecs->verticalScrollBar()->maximum(), 0);
        }

        // Even an empty list is announced.
        const int before = height.size();
        emit worker.codecs_ready({});
        QTRY_COMPARE(height.size(), before + 1);
    }

    void move_codec_data() {
        QTest::addColumn<int>("current");
        QTest::addColumn<bool>("up");
        QTest::addColumn<QStringList>("rows");
        QTest::addColumn<int>("new_current");

        // The starting order that move_codec sets up: priorities 30, 10 and 0, of which the last
        // gives an unticked row. Cases that cannot move anything expect exactly this.
        const QStringList unchanged = {"PCMU/8000/1+", "PCMA/8000/1+", "GSM/8000/1-"};
        QTest::newRow("up from the middle")
            << 1 << true << QStringList{"PCMA/8000/1+", "PCMU/8000/1+", "GSM/8000/1-"} << 0;
        QTest::newRow("down from the top")
            << 0 << false << QStringList{"PCMA/8000/1+", "PCMU/8000/1+", "GSM/8000/1-"} << 1;
        // The tick has to travel with its codec; swapping the names alone would leave the tick on
        // the wrong row.
        QTest::newRow("unticked row keeps its tick")
            << 2 << true << QStringList{"PCMU/8000/1+", "GSM/8000/1-", "PCMA/8000/1+"} << 1;
        QTest::newRow("top row up") << 0 << true << unchanged << 0;
        QTest::newRow("bottom row down") << 2 << false << unchanged << 2;
        // A current row of -1 is Qt's way of saying that none is selected. Both buttons must then
        // do nothing, and select nothing either.
        QTest::newRow("nothing selected, up") << -1 << true << unchanged << -1;
        QTest::newRow("nothing selected, down") << -1 << false << unchanged << -1;
    }
    void move_codec() {
        QFETCH(int, current);
        QFETCH(bool, up);
        QFETCH(QStringList, rows);
        QFETCH(int, new_current);

        Page page;
        auto& [worker, log, store, screen, flow, form] = page;
        QVERIFY(form.complete());
        emit worker.codecs_ready(
            engine_codecs({{"PCMU/8000/1", 30}, {"PCMA/8000/1", 10}, {"GSM/8000/1", 0}}));
        form.codecs->setCurrentRow(current);
        // Confirms the starting selection, above all for -1, before the button is clicked.
        QCOMPARE(form.codecs->currentRow(), current);

        QTest::mouseClick(up ? form.up : form.down, Qt::LeftButton);
        QCOMPARE(form.codec_rows(), rows);
        // The selection follows the moved codec, so that further clicks carry it on instead of
        // moving it back. At either end of the list it stays where it is.
        QCOMPARE(form.codecs->currentRow(), new_current);

        form.save->click();
        // The new order has to reach the file too, not just the display.
        QCOMPARE(load_config_file().codecs, ticked_codecs(rows));
    }

    // The whole form reaches the file and the credential store, and the media settings the
    // engine at once.
    void save_round_trip_through_the_store() {
        NIVO_REQUIRE_PEER(test::keyring_available(), "the Secret Service");
        const QString user = unique_user();
        // The extension, the display name and the fingerprint have no field on the page. They are
        // put in the file first to show that saving carries them over instead of writing them back
        // empty.
        PabxConfig before;
        before.username = user;
        before.sip_exten = QStringLiteral("2001");
        before.sip_nome = QStringLiteral("Recepção");
        before.tls_fingerprint = QStringLiteral("AB:CD:EF");
        write_config_file(before);

        Page page;
        auto& [worker, log, store, screen, flow, form] = page;
        QVERIFY(form.complete());
        // The secrets' arrival is a change of its own, not the one watched here.
        QTRY_VERIFY(store.secrets_known());
        QSignalSpy saved(&store, &ConfigStore::changed);
        emit worker.audio_devices_ready({"Mic A"}, {"Alto A"});
        emit worker.codecs_ready(engine_codecs({{"PCMU/8000/1", 10}, {"PCMA/8000/1", 5}}));

        // Server, user name and token are typed with spaces around them that saving must strip.
        // The password keeps its spaces, since they may belong to it.
        form.server->setText(QStringLiteral("  pbx.example.com "));
        // Chosen before the port is set, because a change of transport replaces the port: the
        // other way round, 5071 would end up as 5061.
        form.transport->setCurrentIndex(2);
        form.port->setValue(5071);
        form.username->setText(QStringLiteral(" ") + user + QStringLiteral(" "));
        QTest::keyClicks(form.password, QStringLiteral(" s3 nh@ "));
        QTest::keyClicks(form.token, QStringLiteral(" tok-123 "));
        form.blf->setChecked(false);
        form.input->setCurrentIndex(1);
        // PCMU stands first with priority 10. Unticking it leaves PCMA as the one codec to store.
        form.codecs->item(0)->setCheckState(Qt::Unchecked);
        form.dtmf->setCurrentIndex(1);
        form.srtp->setChecked(true);
        // Picking the microphone already sent a command; cleared so that the comparison below
        // holds what saving alone sends.
        log.clear();

        QTest::mouseClick(form.save, Qt::LeftButton);

        // One click gives one change, although the file and two secrets are written.
        QCOMPARE(saved.size(), 1);
        QCOMPARE(log.lines(), (QStringList{"set_audio_devices:Mic A,", "set_codecs:PCMA/8000/1",
                                           "set_dtmf_mode:info"}));
        // Shown as soon as the click returns; the wait further down sees the label go back to
        // "Salvar" by itself.
        QCOMPARE(form.save->text(), QStringLiteral("Salvo ✓"));
        QVERIFY(!form.dot_is(RED));

        PabxConfig expected;
        expected.server = QStringLiteral("pbx.example.com");
        expected.port = 5071;
        expected.transport = QStringLiteral("tls");
        expected.username = user;
        expected.password = QStringLiteral(" s3 nh@ ");
        expected.audio_input = QStringLiteral("Mic A");
        // No speaker was picked, and the first entry is stored as an empty name.
        expected.audio_output = QString();
        expected.sip_exten = QStringLiteral("2001");
        expected.sip_nome = QStringLiteral("Recepção");
        expected.nivo_token = QStringLiteral("tok-123");
        expected.blf_enabled = false;
        expected.tls_fingerprint = QStringLiteral("AB:CD:EF");
        expected.codecs = QStringList{"PCMA/8000/1"};
        expected.dtmf_mode = QStringLiteral("info");
        expected.srtp_mandatory = true;
        // load_config() brings the secrets back along with the file, so this one comparison covers
        // both places.
        QCOMPARE(describe(load_config()), describe(expected));

        QTRY_COMPARE(form.save->text(), QStringLiteral("Salvar"));
        // Saving is not connecting.
        QVERIFY(!log.names().contains(QStringLiteral("connect")));
    }

    void failed_save_sends_nothing_data() {
        QTest::addColumn<bool>("by_toggle");
        QTest::newRow("save") << false;
        QTest::newRow("connect") << true;
    }
    void failed_save_sends_nothing() {
        QFETCH(bool, by_toggle);
        // A file where the configuration's folder should be: reading finds nothing, writing
        // fails.
        const QString config_home = qEnvironmentVariable("XDG_CONFIG_HOME");
        // The parent folder has to exist, or the blocking file could not be made.
        QVERIFY(QDir().mkpath(config_home));
        // Carries the name of the program's own configuration folder, so that neither the folder
        // nor a file inside it can be created.
        QFile blocker(config_home + QStringLiteral("/") + QLatin1String(APP_NAME));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();

        Page page;
        auto& [worker, log, store, screen, flow, form] = page;
        QVERIFY(form.complete());
        // The secrets' arrival is a change of its own, not the one watched here.
        QTRY_VERIFY(store.secrets_known());
        QSignalSpy saved(&store, &ConfigStore::changed);
        form.server->setText(QStringLiteral("pbx.example.com"));
        log.clear();

        QTest::mouseClick(by_toggle ? form.toggle : form.save, Qt::LeftButton);

        QVERIFY(form.dot_is(RED));
        QVERIFY2(form.status->text().startsWith(QStringLiteral("Erro: ")),
                 qPrintable(form.status->text()));
        // The message has to speak of writing, which tells this failure from one met while
        // reading.
        QVERIFY(form.status->text().contains(QStringLiteral("gravar")));
        QCOMPARE(saved.size(), 0);
        // Holds for both buttons: when the account could not be stored, "Conectar" must not
        // connect with it either.
        QCOMPARE(log.lines(), QStringList());
        QCOMPARE(form.toggle->text(), QStringLiteral("Conectar"));
        QCOMPARE(form.save->text(), QStringLiteral("Salvar"));
    }

    void toggle_saves_then_connects() {
        Page page;
        auto& [worker, log, store, screen, flow, form] = page;
        QVERIFY(form.complete());
        QCOMPARE(worker.last_registration().state, RegistrationState::DISCONNECTED);

        // What the engine was asked, and what the file held at that moment; the page's log
        // cannot tell the second, so this observer takes its place.
        QStringList events;
        EngineAccount sent;
        QString on_disk;
        // Runs for each command as it is handed over, with no engine thread needed. It refers to
        // the three locals above.
        worker.set_command_observer([&](const EngineCommand& command) {
            events << command_name(command);
            if (const auto* connect = std::get_if<cmd::Connect>(&command)) {
                sent = connect->account;
                // Read from inside the observer, at the very moment of the command. Reading it
                // after the click could not tell which of the two came first.
                on_disk = load_config_file().server;
            }
        });
        // Has to come before the connection below, or the arrival of the secrets would be recorded
        // as a "config_saved" of its own.
        QTRY_VERIFY(store.secrets_known());
        connect(&store, &ConfigStore::changed, this,
                [&events] { events << QStringLiteral("config_saved"); });

        form.server->setText(QStringLiteral(" 127.0.0.1 "));
        QTest::keyClicks(form.password, QStringLiteral("segredo"));
        form.dtmf->setCurrentIndex(2);
        QTest::mouseClick(form.toggle, Qt::LeftButton);
        // The observer refers to locals that are destroyed before the page is, so it is taken off
        // once the click is done.
        worker.set_command_observer({});

        // The file is written before the engine is told.
        QCOMPARE(events, (QStringList{"config_saved", "connect"}));
        QCOMPARE(on_disk, QStringLiteral("127.0.0.1"));
        QCOMPARE(sent.server, QStringLiteral("127.0.0.1"));
        QCOMPARE(sent.password, QStringLiteral("segredo"));
        QCOMPARE(sent.dtmf_mode, DtmfMode::INBAND);
        // What the engine got is what the file holds, with the password.
        PabxConfig on_file = load_config_file();
        on_file.password = QStringLiteral("segredo");
        const EngineAccount from_file = engine_account(on_file);
        QCOMPARE(sent.port, from_file.port);
        QCOMPARE(sent.transport, from_file.transport);
        QCOMPARE(sent.username, from_file.username);
        QCOMPARE(sent.password, from_file.password);
        QCOMPARE(sent.codecs, from_file.codecs);
        QCOMPARE(sent.audio_input, from_file.audio_input);
        QCOMPARE(sent.audio_output, from_file.audio_output);
        QCOMPARE(sent.srtp_mandatory, from_file.srtp_mandatory);
        // Shown at once, with no engine running that could have reported it.
        QCOMPARE(form.status->text(), QStringLiteral("Conectando..."));
        QVERIFY(form.dot_is(AMBER));
        QCOMPARE(form.toggle->text(), QStringLiteral("Desconectar"));
        QCOMPARE(form.toggle->accessibleName(), QStringLiteral("Desconectar"));
    }

    // Against a real engine: while it is registered, or still registering, the toggle only
    // disconnects; the display follows the engine's report.
    void toggle_disconnects_data() {
        QTest::addColumn<bool>("registered");
        QTest::newRow("registered") << true;
        QTest::newRow("registering") << false;
    }
    void toggle_disconnects() {
        QFETCH(bool, registered);
        PabxConfig cfg;
        // A registrar that never answers keeps the engine in its registering state.
        QUdpSocket silent;
        if (registered) {
            NIVO_REQUIRE_PEER(test::registrar().udp_port > 0, "the kamailio registrar");
            cfg.server = test::registrar().host;
            cfg.port = test::registrar().udp_port;
            cfg.username = QString::fromLatin1(test::USER_A);
            cfg.password = QString::fromLatin1(test::PASSWORD_A);
        } else {
            // Port 0 lets the system pick a free one. As the port is bound, the REGISTERs are
            // taken in without an answer; a closed port could be reported as unreachable and end
            // the attempt early.
            QVERIFY(silent.bind(QHostAddress::LocalHost, 0));
            cfg.server = QStringLiteral("127.0.0.1");
            cfg.port = silent.localPort();
            cfg.username = QString::fromLatin1(test::USER_A);
            cfg.password = QString::fromLatin1(test::PASSWORD_A);
        }
        RunningEngine engine;
        LoadedStore store;
        SettingsScreen screen;
        SettingsFlow flow(&screen, &engine.worker, &store);
        flow.open();
        Form form(screen);
        QVERIFY(form.complete());
        // Connected through the worker and not through the page, so no configuration file is
        // written. That lets the check for the file below prove that the toggle did not save.
        engine.worker.connect_account(cfg);
        if (registered)
            QTRY_VERIFY_WITH_TIMEOUT(engine.worker.last_registration().is_active(),
                                     REGISTER_TIMEOUT_MS);
        else
            QTRY_VERIFY_WITH_TIMEOUT(engine.worker.last_registration().connecting(),
                                     REGISTER_TIMEOUT_MS);
        // The engine's state can be read before its report has been handled by the page, hence
        // this separate wait.
        QTRY_COMPARE(form.toggle->text(), QStringLiteral("Desconectar"));

        // Created after the connection was asked for, so that it holds just what the click causes.
        test::CommandLog log(engine.worker);
        // The secrets' arrival is a change of its own, not the one watched here.
        QTRY_VERIFY(store.secrets_known());
        QSignalSpy saved(&store, &ConfigStore::changed);
        QTest::mouseClick(form.toggle, Qt::LeftButton);

        QCOMPARE(log.names(), QStringList{"disconnect"});
        QCOMPARE(saved.size(), 0);
        QVERIFY(!QFile::exists(_config_path()));
        // Right after the click the button is unchanged: the page waits for the engine to confirm
        // and does not guess the outcome.
        QCOMPARE(form.toggle->text(), QStringLiteral("Desconectar"));
        QTRY_COMPARE_WITH_TIMEOUT(form.status->text(), QStringLiteral("Desconectado"), 10000);
        QCOMPARE(form.toggle->text(), QStringLiteral("Conectar"));
        QVERIFY(form.dot_is(GREY));
    }

    // A wrong password, then the right one typed here: "Salvar" alone registers nothing (a
    // save never does), "Conectar" registers with the new password at once, and the registrar
    // refuses nothing from then on. A save that changes nothing sends nothing either.
    void corrected_password_registers_at_once() {
        NIVO_REQUIRE_PEER(test::keyring_available(), "the Secret Service");
        // A registrar of the test's own, whose counts of received, accepted and refused REGISTERs
        // are not mixed with those of other tests.
        test::PrivateRegistrar reg;
        QVERIFY2(reg.start(), qPrintable(reg.error()));
        RunningEngine engine;
        LoadedStore store;
        SettingsScreen screen;
        SettingsFlow flow(&screen, &engine.worker, &store);
        flow.open();
        Form form(screen);
        QVERIFY(form.complete());
        const QString user = QString::fromLatin1(test::USER_A);
        form.server->setText(QStringLiteral("127.0.0.1"));
        form.port->setValue(reg.udp_port());
        form.username->setText(user);
        form.password->setText(QStringLiteral("errada"));
        QTest::mouseClick(form.toggle, Qt::LeftButton);
        // The error must name the cause in plain words and not just give the code, since the user
        // has to know what to correct.
        QTRY_COMPARE_WITH_TIMEOUT(
            form.status->text(),
            QStringLiteral("Falha no registro: usuário ou senha incorretos (401)"),
            REGISTER_TIMEOUT_MS);
        QCOMPARE(form.toggle->text(), QStringLiteral("Conectar"));
        QCOMPARE(reg.accepted_from(user), 0);

        // Cleared first, as keyClicks() would otherwise add the new password to the wrong one.
        form.password->clear();
        QTest::keyClicks(form.password, QString::fromLatin1(test::PASSWORD_A));
        int registers = reg.registers_from(user);
        QTest::mouseClick(form.save, Qt::LeftButton);
        // Nothing signals the absence of a REGISTER, so the test gives one three seconds to appear
        // before it compares the counts.
        QTest::qWait(3000);
        QCOMPARE(reg.registers_from(user), registers);

        // Taken before the good password is used. An unchanged number at the end shows that the
        // wrong one was not tried again.
        const int refused = reg.refused_from(user);
        QTest::mouseClick(form.toggle, Qt::LeftButton);
        // The limit is much shorter than REGISTER_TIMEOUT_MS, because the point is that the click
        // itself brings the registration about.
        QTRY_VERIFY2_WITH_TIMEOUT(reg.accepted_from(user) >= 1, qPrintable(reg.log()), 5000);
        QTRY_COMPARE_WITH_TIMEOUT(form.status->text(), QStringLiteral("Registrado (200)"), 5000);
        QVERIFY(form.dot_is(GREEN));

        registers = reg.registers_from(user);
        // The form equals what is stored now, so this save must leave the running registration
        // alone.
        QTest::mouseClick(form.save, Qt::LeftButton);
        QTest::qWait(3000);
        QCOMPARE(reg.registers_from(user), registers);
        QCOMPARE(reg.refused_from(user), refused);
        QCOMPARE(form.status->text(), QStringLiteral("Registrado (200)"));
    }

    void registration_display_data() {
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<bool>("active");
        QTest::addColumn<QString>("color");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("toggle");

        QTest::newRow("registered") << 200 << "OK" << true << GREEN << "Registrado (200)"
                                    << "Desconectar";
        // The active flag decides, not the code: with 503 and active set the dot is green, and the
        // code merely appears in the text.
        QTest::newRow("active wins over the code")
            << 503 << "x" << true << GREEN << "Registrado (503)"
            << "Desconectar";
        // Code 0 stands for an attempt under way. The button offers to disconnect, so that the
        // attempt can be called off.
        QTest::newRow("registering") << 0 << "Conectando..." << false << AMBER << "Conectando..."
                                     << "Desconectar";
        // Code -1 stands for no connection. The reason is shown by itself, without the code and
        // without the words for a failure.
        QTest::newRow("not connected") << -1 << "Desconectado" << false << GREY << "Desconectado"
                                       << "Conectar";
        QTest::newRow("forbidden")
            << 403 << "Forbidden" << false << RED << "Falha no registro: Forbidden (403)"
            << "Conectar";
        QTest::newRow("timeout") << 408 << "Request Timeout" << false << RED
                                 << "Falha no registro: Request Timeout (408)"
                                 << "Conectar";
        // The reason comes from outside and has to appear letter for letter. The "%1" in it would
        // be replaced if the text were put together with one arg() call after another.
        QTest::newRow("reason is plain text")
            << 500 << "<b>%1</b>" << false << RED << "Falha no registro: <b>%1</b> (500)"
            << "Conectar";
    }
    void registration_display() {
        QFETCH(int, code);
        QFETCH(QString, reason);
        QFETCH(bool, active);
        QFETCH(QString, color);
        QFETCH(QString, text);
        QFETCH(QString, toggle);

        Page page;
        auto& [worker, log, store, screen, flow, form] = page;
        QVERIFY(form.complete());
        // Start from the opposite button, so that the report has to change it.
        if (toggle == QLatin1String("Conectar"))
            emit worker.registration_state_changed(
                test::registration(200, QStringLiteral("OK"), true));
        else
            emit worker.registration_state_changed(
                test::registration(-1, QStringLiteral("Desconectado"), false));

        emit worker.registration_state_changed(test::registration(code, reason, active));
        QCOMPARE(form.status->text(), text);
        // With automatic detection a label would show the tags as bold text instead of printing
        // them.
        QCOMPARE(form.status->textFormat(), Qt::PlainText);
        QVERIFY2(form.dot_is(color), qPrintable(form.dot->styleSheet()));
        QCOMPARE(form.toggle->text(), toggle);
        QCOMPARE(form.toggle->accessibleName(), toggle);
    }

    void engine_error_shown() {
        Page page;
        auto& [worker, log, store, screen, flow, form] = page;
        QVERIFY(form.complete());
        // Registered first, so that the checks below show what an error changes and what it leaves
        // alone.
        emit worker.registration_state_changed(test::registration(200, QStringLiteral("OK"), true));

        const QString message = QStringLiteral("Dispositivo de áudio <i>indisponível</i>: Mic A");
        emit worker.error_occurred(message);
        QCOMPARE(form.status->text(), message);
        QVERIFY(form.dot_is(RED));
        // An error about a device does not end the registration, so the button must still offer to
        // disconnect.
        QCOMPARE(form.toggle->text(), QStringLiteral("Desconectar"));

        // Until the next report on the registration.
        emit worker.registration_state_changed(test::registration(200, QStringLiteral("OK"), true));
        QCOMPARE(form.status->text(), QStringLiteral("Registrado (200)"));
        QVERIFY(form.dot_is(GREEN));
    }

    void refresh_reloads_and_asks_the_engine() {
        PabxConfig first;
        first.server = QStringLiteral("primeiro.example.com");
        first.transport = QStringLiteral("tls");
        first.port = 5071;
        write_config_file(first);
        Page page;
        auto& [worker, log, store, screen, flow, form] = page;
        QVERIFY(form.complete());
        QCOMPARE(log.lines(), (QStringList{"list_audio_devices", "list_codecs"}));
        QCOMPARE(form.server->text(), QStringLiteral("primeiro.example.com"));

        // Unsaved edits, and a status from an earlier report.
        form.server->setText(QStringLiteral("editado"));
        // Switching to TCP also moves the port to 5060. Opening the page again then has to bring
        // back the transport and the port, and a port set before the transport would be lost.
        form.transport->setCurrentIndex(1);
        emit worker.registration_state_changed(test::registration(200, QStringLiteral("OK"), true));

        PabxConfig second;
        second.server = QStringLiteral("segundo.example.com");
        second.transport = QStringLiteral("tls");
        second.port = 5071;
        // The devices and the codec are names the page cannot show yet. They have to be remembered
        // until the engine's lists arrive.
        second.audio_input = QStringLiteral("Mic B");
        second.audio_output = QStringLiteral("Alto B");
        second.codecs = QStringList{"PCMA/8000/1"};
        write_config_file(second);
        store.load();
        log.clear();
        flow.open();

        // Each opening asks for both lists anew, as devices may have come or gone since the last
        // visit.
        QCOMPARE(log.lines(), (QStringList{"list_audio_devices", "list_codecs"}));
        QCOMPARE(form.server->text(), QStringLiteral("segundo.example.com"));
        QCOMPARE(form.transport->currentText(), QStringLiteral("TLS"));
        QCOMPARE(form.port->value(), 5071);
        // The engine's own last word, not the earlier report: this engine never registered.
        QCOMPARE(form.status->text(), QStringLiteral("Desconectado"));
        QVERIFY(form.dot_is(GREY));
        QCOMPARE(form.toggle->text(), QStringLiteral("Conectar"));

        // The lists that answer this refresh use what it loaded.
        emit worker.audio_devices_ready({"Mic A", "Mic B"}, {"Alto A", "Alto B"});
        QCOMPARE(form.input->currentText(), QStringLiteral("Mic B"));
        QCOMPARE(form.output->currentText(), QStringLiteral("Alto B"));
        emit worker.codecs_ready(engine_codecs({{"PCMU/8000/1", 10}, {"PCMA/8000/1", 5}}));
        QCOMPARE(form.codec_rows(), (QStringList{"PCMA/8000/1+", "PCMU/8000/1-"}));
        // The log still holds nothing but the two requests: applying the loaded choices to the new
        // lists sent no command.
        QCOMPARE(log.lines(), (QStringList{"list_audio_devices", "list_codecs"}));
    }

    void unreadable_configuration_is_reported() {
        QVERIFY(write_damaged_config());
        Page page;
        auto& [worker, log, store, screen, flow, form] = page;
        QVERIFY(form.complete());
        QVERIFY(form.dot_is(RED));
        QVERIFY2(form.status->text().startsWith(QStringLiteral("Erro: ")),
                 qPrintable(form.status->text()));
        // The form falls back to its defaults: an empty server here and port 5060 next.
        QVERIFY(form.server->text().isEmpty());
        QCOMPARE(form.port->value(), 5060);

        // Saving over it would lose what could not be read; the page says so instead.
        QSignalSpy saved(&store, &ConfigStore::changed);
        form.server->setText(QStringLiteral("pbx.example.com"));
        form.save->click();
        QCOMPARE(saved.size(), 0);
        QVERIFY(form.dot_is(RED));
        // The damaged bytes are still there, exactly as written.
        QCOMPARE(config_file_bytes(), QByteArray("{ damaged"));
    }

    void remove_declined_data() {
        QTest::addColumn<QString>("answer");
        QTest::newRow("Cancelar") << "Cancelar";
        // An empty answer makes answer_removal() press Escape instead of clicking a button.
        QTest::newRow("Escape") << "";
    }
    void remove_declined() {
        QFETCH(QString, answer);
        PabxConfig cfg;
        cfg.server = QStringLiteral("pbx.example.com");
        cfg.port = 5080;
        write_config_file(cfg);
        // A copy of the bytes from before, to show afterwards that the file was not rewritten, not
        // even with equal content in another form.
        const QByteArray file = config_file_bytes();
        Page page;
        auto& [worker, log, store, screen, flow, form] = page;
        QVERIFY(form.complete());
        emit worker.audio_devices_ready({"Mic A"}, {"Alto A"});
        // An unsaved pick and an unsaved edit: declining must leave both in the form and not load
        // it afresh.
        form.input->setCurrentIndex(1);
        form.server->setText(QStringLiteral("editado"));
        log.clear();
        // The secrets' arrival is a change of its own, not the one watched here.
        QTRY_VERIFY(store.secrets_known());
        QSignalSpy saved(&store, &ConfigStore::changed);
        QSignalSpy back(&flow, &SettingsFlow::removed);

        Question question;
        // Set up before the click, because the click returns only once the question has been
        // answered.
        answer_removal(screen, answer, question);
        QTest::mouseClick(form.remove, Qt::LeftButton);

        check_question(question);
        QCOMPARE(config_file_bytes(), file);
        QCOMPARE(form.server->text(), QStringLiteral("editado"));
        QCOMPARE(form.port->value(), 5080);
        QCOMPARE(form.input->currentIndex(), 1);
        QCOMPARE(log.lines(), QStringList());
        QCOMPARE(saved.size(), 0);
        QCOMPARE(back.size(), 0);
        // The box may be deleted on a later pass of the event loop, so its absence is waited for.
        QTRY_VERIFY(!screen.findChild<QMessageBox*>());
    }

    void remove_confirmed_clears_everything() {
        NIVO_REQUIRE_PEER(test::keyring_available(), "the Secret Service");
        const QString user = unique_user();
        PabxConfig cfg;
        cfg.server = QStringLiteral("pbx.example.com");
        cfg.port = 5071;
        cfg.transport = QStringLiteral("tls");
        cfg.username = user;
        cfg.password = QStringLiteral("senha");
        cfg.nivo_token = QStringLiteral("token");
        cfg.blf_enabled = false;
        cfg.dtmf_mode = QStringLiteral("info");
        cfg.srtp_mandatory = true;
        cfg.audio_input = QStringLiteral("Mic A");
        cfg.audio_output = QStringLiteral("Alto A");
        cfg.tls_fingerprint = QStringLiteral("AB:CD");
        // Writes the file and both secrets, so that the removal has something to delete in each
        // place.
        save_config(cfg);

        Page page;
        auto& [worker, log, store, screen, flow, form] = page;
        QVERIFY(form.complete());
        emit worker.audio_devices_ready({"Mic A"}, {"Alto A"});
        QCOMPARE(form.input->currentIndex(), 1);
        // Waits until the stored password is on display. An empty field at the end then means that
        // it was cleared, not that it had yet to arrive.
        QTRY_COMPARE(form.password->text(), QStringLiteral("senha"));
        log.clear();
        QStringList signals_seen;
        QTRY_VERIFY(store.secrets_known());
        connect(&store, &ConfigStore::changed, this,
                [&signals_seen] { signals_seen << QStringLiteral("config_saved"); });
        connect(&flow, &SettingsFlow::removed, this,
                [&signals_seen] { signals_seen << QStringLiteral("removed"); });

        Question question;
        answer_removal(screen, QStringLiteral("Remover"), question);
        QTest::mouseClick(form.remove, Qt::LeftButton);

        check_question(question);
        // The change is announced before the removal, so that whoever acts on "removed" finds the
        // store emptied already.
        QCOMPARE(signals_seen, (QStringList{"config_saved", "removed"}));
        // Disconnected first; then both devices back to the system default, which the engine
        // hears as it happens.
        QCOMPARE(log.lines(),
                 (QStringList{"disconnect", "set_audio_devices:,Alto A", "set_audio_devices:,"}));
        QVERIFY(!QFile::exists(_config_path()));
        const QString service = QLatin1String(KEYRING_SERVICE);
        // The password is filed under the bare user name, the token under the same name with the
        // prefix "nivo_token:". Both entries have to go, and a missing one reads as an empty
        // string.
        QCOMPARE(keyring::read_secret(service, user), QString());
        QCOMPARE(keyring::read_secret(service, QStringLiteral("nivo_token:") + user), QString());

        QVERIFY(form.server->text().isEmpty());
        QCOMPARE(form.port->value(), 5060);
        QCOMPARE(form.transport->currentText(), QStringLiteral("UDP"));
        QVERIFY(form.username->text().isEmpty());
        QVERIFY(form.password->text().isEmpty());
        QVERIFY(form.token->text().isEmpty());
        // The defaults are not all "off": the extension panel is ticked on a form without a
        // configuration.
        QVERIFY(form.blf->isChecked());
        QCOMPARE(form.dtmf->currentIndex(), 0);
        QVERIFY(!form.srtp->isChecked());
        QVERIFY(!form.srtp->isEnabled());
        QCOMPARE(form.input->currentIndex(), 0);
        QCOMPARE(form.output->currentIndex(), 0);
    }

    void remove_that_fails_stays_and_says_why() {
        QVERIFY(write_damaged_config());
        Page page;
        auto& [worker, log, store, screen, flow, form] = page;
        QVERIFY(form.complete());
        // Opening the damaged file has already put an error on display. This report replaces it,
        // so that the red dot below can come from the failed removal alone.
        emit worker.registration_state_changed(
            test::registration(-1, QStringLiteral("Desconectado"), false));
        QCOMPARE(form.status->text(), QStringLiteral("Desconectado"));
        log.clear();
        QSignalSpy back(&flow, &SettingsFlow::removed);

        Question question;
        answer_removal(screen, QStringLiteral("Remover"), question);
        QTest::mouseClick(form.remove, Qt::LeftButton);

        QVERIFY(question.seen);
        // The engine is disconnected before the removal is tried, and stays so when that fails.
        QCOMPARE(log.names(), QStringList{"disconnect"});
        QVERIFY(form.dot_is(RED));
        QVERIFY2(form.status->text().startsWith(QStringLiteral("Erro: ")),
                 qPrintable(form.status->text()));
        // Without this signal the page is not left, and the user gets to see the error.
        QCOMPARE(back.size(), 0);
    }

    // The secrets fill in when the credential store answers, but never over what the user has
    // typed since the page was loaded.
    void secrets_arrive_later_data() {
        // The two flags are never set together, since one field has to stay free to show that the
        // answer arrived.
        QTest::addColumn<bool>("type_password");
        QTest::addColumn<bool>("type_token");
        QTest::newRow("nothing typed") << false << false;
        QTest::newRow("password typed") << true << false;
        QTest::newRow("token typed") << false << true;
    }
    void secrets_arrive_later() {
        NIVO_REQUIRE_PEER(test::keyring_available(), "the Secret Service");
        QFETCH(bool, type_password);
        QFETCH(bool, type_token);
        const QString user =
            saved_account(QStringLiteral("pbx.example.com"), QStringLiteral("senha-salva"),
                          QStringLiteral("token-salvo"))
                .username;

        Page page;
        auto& [worker, log, store, screen, flow, form] = page;
        QVERIFY(form.complete());
        // The file part is there at once; the store has not answered yet.
        QCOMPARE(form.server->text(), QStringLiteral("pbx.example.com"));
        QCOMPARE(form.username->text(), user);
        // No event loop has run since the page was built, so the answer cannot have been delivered
        // yet.
        QVERIFY(form.password->text().isEmpty());
        QVERIFY(form.token->text().isEmpty());

        if (type_password)
            QTest::keyClicks(form.password, QStringLiteral("digitada"));
        if (type_token)
            QTest::keyClicks(form.token, QStringLiteral("digitado"));

        // The untouched field serves as the clock: once it fills, the answer has been applied, and
        // only then does the typed text in the other field prove anything.
        if (type_password) {
            QTRY_COMPARE(form.token->text(), QStringLiteral("token-salvo"));
            QCOMPARE(form.password->text(), QStringLiteral("digitada"));
        } else if (type_token) {
            QTRY_COMPARE(form.password->text(), QStringLiteral("senha-salva"));
            QCOMPARE(form.token->text(), QStringLiteral("digitado"));
        } else {
            QTRY_COMPARE(form.password->text(), QStringLiteral("senha-salva"));
            QCOMPARE(form.token->text(), QStringLiteral("token-salvo"));
        }
        QVERIFY(!form.dot_is(RED));
    }

    // An answer meant for an earlier load must not fill the form of a later one.
    void stale_secrets_are_dropped() {
        NIVO_REQUIRE_PEER(test::keyring_available(), "the Secret Service");
        const PabxConfig old_account =
            saved_account(QStringLiteral("velho.example.com"), QStringLiteral("senha-velha"),
                          QStringLiteral("token-velho"));

        Page page;
        auto& [worker, log, store, screen, flow, form] = page;
        QVERIFY(form.complete());
        PabxConfig no_account;
        // No user name is set, so this configuration has no stored secrets of its own. Whatever
        // appears in the secret fields would have to come from the old account.
        no_account.server = QStringLiteral("novo.example.com");
        write_config_file(no_account);
        store.load();
        // From here on the read begun for the old account is out of date, though its answer is
        // still to come.
        flow.open();

        // The same read, asked after the page's own: once it is answered, so is the page's.
        bool answered = false;
        // The object the callback is tied to, which must live until the answer is in.
        QObject probe;
        load_secrets_async(
            old_account, &probe,
            [&answered](const std::optional<PabxConfig>&, const QString&) { answered = true; });
        QTRY_VERIFY(answered);
        // Delivers what is still queued, in case the page's own answer is handled in the same
        // round as the probe's.
        QCoreApplication::processEvents();

        QCOMPARE(form.server->text(), QStringLiteral("novo.example.com"));
        QVERIFY(form.password->text().isEmpty());
        QVERIFY(form.token->text().isEmpty());
    }

    // Before the store has answered, the secret fields are blank, not empty: acting on the
    // form then keeps the stored secrets.
    void acting_before_the_secrets_arrive_keeps_them_data() {
        QTest::addColumn<bool>("by_toggle");
        QTest::newRow("save") << false;
        QTest::newRow("connect") << true;
    }
    void acting_before_the_secrets_arrive_keeps_them() {
        NIVO_REQUIRE_PEER(test::keyring_available(), "the Secret Service");
        QFETCH(bool, by_toggle);
        saved_account(QStringLiteral("pbx.example.com"), QStringLiteral("senha-guardada"),
                      QStringLiteral("token-guardado"));

        Page page;
        auto& [worker, log, store, screen, flow, form] = page;
        QVERIFY(form.complete());
        // Confirms that the action really comes before the answer; with the field filled already
        // the test would show nothing.
        QVERIFY(form.password->text().isEmpty());
        (by_toggle ? form.toggle : form.save)->click();

        // Reads the file and the credential store again, so an empty password written by the click
        // would show up here.
        const PabxConfig stored = load_config();
        QCOMPARE(stored.password, QStringLiteral("senha-guardada"));
        QCOMPARE(stored.nivo_token, QStringLiteral("token-guardado"));
        if (by_toggle) {
            const auto entries = log.entries();
            QVERIFY(!entries.isEmpty());
            // The connection has to be the last command of the click. For a command of another
            // kind get_if() gives null, which the next check catches.
            const auto* connect = std::get_if<cmd::Connect>(&entries.last());
            QVERIFY(connect);
            // The password goes to the engine; the presence feed's token stays in the window.
            const EngineAccount sent = connect->account;
            QCOMPARE(sent.password, QStringLiteral("senha-guardada"));
        }
    }

    // With the window's style (padded rows) and many codecs on a page far too short, the page
    // scrolls; the list itself is never squeezed below its rows.
    void codec_list_is_never_squeezed() {
        Page page;
        auto& [worker, log, store, screen, flow, form] = page;
        QVERIFY(form.complete());
        screen.setStyleSheet(APP_STYLESHEET);
        screen.resize(560, 700); // taller than the left column needs, shorter than the page
        screen.show();
        QVERIFY(QTest::qWaitForWindowExposed(&screen));
        // Nineteen codecs with priorities 19 down to 1, far more rows than the page has room for.
        emit worker.codecs_ready(numbered_codecs(19, 19));
        QTest::qWait(50); // the deferred measurement
        QTRY_VERIFY(screen.scroll_overflow() > 0);
        // The list has the very height it asked for, so the lack of room was passed on to the
        // page's scroll area.
        QCOMPARE(form.codecs->height(), form.codecs->minimumHeight());
        // The box around the list must hold it whole, or its lower rows are cut off unseen.
        QWidget* box = form.codecs->parentWidget();
        // bottom() is the last row of pixels inside the list, one less than top plus height. A
        // list of 400 pixels at the top ends at 399, so the box has to be at least 400 high.
        QVERIFY2(box->height() > form.codecs->geometry().bottom(),
                 qPrintable(QStringLiteral("list ends at %1, its box at %2")
                                .arg(form.codecs->geometry().bottom())
                                .arg(box->height())));
    }

    void scroll_overflow_is_what_does_not_fit() {
        Page page;
        auto& [worker, log, store, screen, flow, form] = page;
        QVERIFY(form.complete());
        emit worker.codecs_ready(numbered_codecs(5, 5));

        // Too short for the content on purpose, so that the overflow is above zero.
        screen.resize(560, 300);
        screen.show();
        QVERIFY(QTest::qWaitForWindowExposed(&screen));
        QTRY_VERIFY(screen.scroll_overflow() > 0);
        const int overflow = screen.scroll_overflow();

        // Growing the page by exactly the overflow makes everything fit.
        screen.resize(560, 300 + overflow);
        // A window system may apply a new size later, so the height is waited for before the
        // overflow is read.
        QTRY_COMPARE(screen.height(), 300 + overflow);
        QTRY_COMPARE(screen.scroll_overflow(), 0);
        screen.resize(560, 2000);
        QTRY_COMPARE(screen.height(), 2000);
        // With room to spare the result is zero and not a negative number, so callers can add it
        // to a height as it is.
        QCOMPARE(screen.scroll_overflow(), 0);
    }
};

// Supplies main() with the application object that widgets need. The generated moc file is
// included after it because the class with Q_OBJECT is declared in this source file and not in a
// header.
QTEST_MAIN(TestSettingsPage)
#include "test_settings_page.moc"
