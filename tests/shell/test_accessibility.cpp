// What a screen reader gets from the window, read through Qt's accessibility interface (the
// same tree the platform bridge hands to AT-SPI): names of controls, the dial pad's digits and
// letters, and the announcements of a real call's progress.

#include "app/engine/host/sip_worker.h"
#include "app/look/focus_ring.h"
#include "app/look/style.h"
#include "app/screens/about_screen.h"
#include "app/screens/call_screen.h"
#include "app/screens/consult_screen.h"
#include "app/screens/dial_screen.h"
#include "app/screens/dtmf_screen.h"
#include "app/screens/history_screen.h"
#include "app/screens/incoming_screen.h"
#include "app/screens/provision_screen.h"
#include "app/screens/settings_screen.h"
#include "app/screens/transfer_screen.h"
#include "app/shell/main_window.h"
#include "app/store/config.h"
#include "support/app_fixture.h"
#include "support/peer_phone.h"
#include "support/test_env.h"

#include <QAccessible>
#include <QApplication>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QSet>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <map>
#include <memory>

using namespace nivo;

namespace {

constexpr int WAIT_MS = 20000;

using test::App;

// Every interface below `root`, `root` included, depth first.
QList<QAccessibleInterface*> tree(QAccessibleInterface* root) {
    QList<QAccessibleInterface*> out;
    if (!root)
        return out;
    out << root;
    for (int i = 0; i < root->childCount(); ++i)
        out << tree(root->child(i));
    return out;
}

QAccessibleInterface* iface(QWidget* w) {
    return QAccessible::queryAccessibleInterface(w);
}

bool is_button(const QAccessibleInterface* a) {
    return a->role() == QAccessible::Button;
}

// A name a person can hear: a pictogram alone ("⚙️", "‹") says nothing. The keypad's "*" and
// "#" are the keys' own names, which screen readers spell out.
bool has_words(const QString& name) {
    if (name == QLatin1String("*") || name == QLatin1String("#"))
        return true;
    for (const QChar c : name)
        if (c.isLetterOrNumber())
            return true;
    return false;
}

bool labelled(QAccessibleInterface* a) {
    if (has_words(a->text(QAccessible::Name)))
        return true;
    for (const auto& rel : a->relations(QAccessible::Label))
        if (rel.first && has_words(rel.first->text(QAccessible::Name)))
            return true;
    return false;
}

QString describe(QAccessibleInterface* a) {
    QString path;
    for (QObject* o = a->object(); o; o = o->parent())
        path.prepend(QStringLiteral("/%1(%2)").arg(
            QString::fromLatin1(o->metaObject()->className()), o->objectName()));
    return path + QStringLiteral(" role=%1").arg(int(a->role()));
}

// Shows the window, active, at the page of its stack that the data rows of the per-screen tests
// name, and gives that page; nothing if the window system did not get there.
QWidget* show_screen(MainWindow& w, const QString& name) {
    const std::map<QString, QWidget*> screens = {
        {"dial", w.dial_screen()},         {"history", w.history_screen()},
        {"call", w.call_screen()},         {"incoming", w.incoming_screen()},
        {"dtmf", w.dtmf_screen()},         {"transfer", w.transfer_screen()},
        {"consult", w.consult_screen()},   {"about", w.about_screen()},
        {"settings", w.settings_screen()}, {"provision", w.provision_screen()},
    };
    QWidget* page = screens.at(name);
    w.stack()->setCurrentWidget(page);
    w.show();
    w.activateWindow();
    return QTest::qWaitForWindowActive(&w) ? page : nullptr;
}

// What the window announced through the accessibility layer: the new names of its objects
// whose name changed, in order. The tray's notification is a window of its own and not counted.
QStringList announced;
void record_update(QAccessibleEvent* event) {
    if (event->type() != QAccessible::NameChanged)
        return;
    auto* widget = qobject_cast<QWidget*>(event->object());
    if (!widget || !qobject_cast<MainWindow*>(widget->window()))
        return;
    if (QAccessibleInterface* a = event->accessibleInterface())
        announced << a->text(QAccessible::Name);
}

// Shows the window at the named page and gives the controls it shows with the page, header
// included, as a screen reader lists them: what the keyboard must reach. Empty when the page
// could not be shown or has none.
QList<QWidget*> tab_stops(MainWindow& w, const QString& screen) {
    QWidget* page = show_screen(w, screen);
    if (!page)
        return {};
    QList<QWidget*> controls;
    bool on_page = false;
    for (QAccessibleInterface* a : tree(iface(&w))) {
        const QAccessible::State state = a->state();
        if (state.invisible || state.disabled)
            continue;
        if (a->role() == QAccessible::EditableText || is_button(a) || state.focusable)
            if (auto* widget = qobject_cast<QWidget*>(a->object()); widget && widget != &w) {
                controls << widget;
                on_page = on_page || page->isAncestorOf(widget);
            }
    }
    return on_page ? controls : QList<QWidget*>{};
}

// A point on the control's top edge, halfway across, where its focus ring runs.
QPoint ring_edge(QWidget* control) {
    return {control->width() / 2, 1};
}

} // namespace

class TestAccessibility : public QObject {
    Q_OBJECT
private:
    std::unique_ptr<QTemporaryDir> _home;

private slots:
    void init() {
        _home = nivo::test::private_home();
        announced.clear();
    }

    void cleanup() { QAccessible::installUpdateHandler(nullptr); }

    void header_buttons_are_named() {
        App app(false);
        MainWindow& w = *app.window;
        // The extension panel's button shows only when the feed is configured.
        w.blf_button()->show();
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QStringList names;
        for (QAccessibleInterface* a : tree(iface(&w)))
            if (is_button(a))
                names << a->text(QAccessible::Name);
        for (const char* name : {"Configurações", "Sobre", "Ramais"})
            QVERIFY2(names.contains(QString::fromUtf8(name)), qPrintable(names.join('|')));
    }

    void dial_pad_keys_say_digit_and_letters() {
        App app(false);
        MainWindow& w = *app.window;
        const QList<std::pair<QString, QString>> keys = {
            {"1", ""},     {"2", "ABC"}, {"3", "DEF"},  {"4", "GHI"}, {"5", "JKL"}, {"6", "MNO"},
            {"7", "PQRS"}, {"8", "TUV"}, {"9", "WXYZ"}, {"*", ""},    {"0", "+"},   {"#", ""},
        };
        // Every screen with a pad: dialling, transfer target and tones during a call.
        for (QWidget* screen :
             {static_cast<QWidget*>(w.dial_screen()), static_cast<QWidget*>(w.transfer_screen()),
              static_cast<QWidget*>(w.dtmf_screen())}) {
            QMap<QString, QString> found;
            for (QAccessibleInterface* a : tree(iface(screen)))
                if (is_button(a))
                    found.insert(a->text(QAccessible::Name), a->text(QAccessible::Description));
            for (const auto& [digit, letters] : keys) {
                QVERIFY2(found.contains(digit), qPrintable(screen->metaObject()->className() +
                                                           QStringLiteral(": no key ") + digit));
                QCOMPARE(found.value(digit), letters);
            }
        }
    }

    void every_control_is_named_data() {
        QTest::addColumn<QString>("screen");
        for (const char* name : {"dial", "history", "call", "incoming", "dtmf", "transfer",
                                 "consult", "about", "settings", "provision"})
            QTest::newRow(name) << QString::fromLatin1(name);
    }
    void every_control_is_named() {
        QFETCH(QString, screen);
        App app(false);
        MainWindow& w = *app.window;
        QWidget* page = show_screen(w, screen);
        QVERIFY(page);
        int controls = 0;
        for (QAccessibleInterface* a : tree(iface(page))) {
            const QAccessible::State state = a->state();
            if (state.invisible)
                continue;
            const QAccessible::Role role = a->role();
            if (role == QAccessible::EditableText) {
                ++controls;
                QVERIFY2(labelled(a),
                         qPrintable(QStringLiteral("unlabelled field ") + describe(a)));
            } else if (state.focusable || is_button(a)) {
                ++controls;
                QVERIFY2(has_words(a->text(QAccessible::Name)),
                         qPrintable(QStringLiteral("nameless control ") + describe(a) + " '" +
                                    a->text(QAccessible::Name) + "'"));
            }
        }
        // The walk reached the page's controls at all.
        QVERIFY(controls > 0);
    }

    // Whatever a screen reader lists as a control, a keyboard alone reaches with Tab.
    void every_control_is_reached_by_tab_data() { every_control_is_named_data(); }
    void every_control_is_reached_by_tab() {
        QFETCH(QString, screen);
        App app(false);
        MainWindow& w = *app.window;
        // The page's controls and the header's, all the window shows.
        const QList<QWidget*> controls = tab_stops(w, screen);
        QVERIFY(!controls.isEmpty());

        controls.first()->setFocus(Qt::TabFocusReason);
        QTRY_VERIFY(controls.first()->hasFocus());
        QSet<QWidget*> reached;
        // Round the whole chain at least once: the window has fewer than 100 stops.
        for (int i = 0; i < 100; ++i) {
            reached << QApplication::focusWidget();
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        }
        for (QWidget* control : controls)
            QVERIFY2(reached.contains(control),
                     qPrintable(QStringLiteral("Tab never reaches ") + describe(iface(control))));
    }

    // Where the keyboard focus is can be seen: each control looks different while Tab has put
    // the focus on it, and its ring stands out from what it covers by 3:1 at least.
    void keyboard_focus_is_visible_data() { every_control_is_named_data(); }
    void keyboard_focus_is_visible() {
        QFETCH(QString, screen);
        App app(false);
        MainWindow& w = *app.window;
        // The page's controls and the header's, all the window shows.
        const QList<QWidget*> controls = tab_stops(w, screen);
        QVERIFY(!controls.isEmpty());
        // How each control looks before the keyboard has been used at all.
        std::map<QWidget*, QImage> plain;
        for (QWidget* control : controls)
            plain[control] = control->grab().toImage();

        // The window gave its first control the focus as it came up, by no key: no ring yet.
        QVERIFY(QApplication::focusWidget());
        QCOMPARE(w.focus_ring()->ringed(), nullptr);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QSet<QWidget*> checked;
        for (int i = 0; i < 100 && checked.size() < controls.size(); ++i) {
            QWidget* focused = QApplication::focusWidget();
            if (controls.contains(focused) && !checked.contains(focused)) {
                checked << focused;
                QCOMPARE(w.focus_ring()->ringed(), focused);
                const QImage ringed = focused->grab().toImage();
                const QImage& before = plain.at(focused);
                QVERIFY2(ringed != before,
                         qPrintable(QStringLiteral("no mark on ") + describe(iface(focused))));
                // The ring, where it runs along the top edge, against the control's own
                // background, which the style sheet puts in its palette.
                const QColor ring = ringed.pixelColor(ring_edge(focused));
                const QColor face = focused->palette().color(focused->backgroundRole());
                // The call buttons' faces are the sheet's green and red, which the accent
                // would not stand out from.
                static const std::map<QString, const char*> SHEET_FACES = {
                    {"callBtn", COLOR_GREEN},
                    {"acceptBtn", COLOR_GREEN},
                    {"hangupBtn", COLOR_RED},
                    {"rejectBtn", COLOR_RED}};
                if (const auto it = SHEET_FACES.find(focused->objectName());
                    it != SHEET_FACES.end())
                    QCOMPARE(face.name(), QString::fromLatin1(it->second));
                const double ratio = FocusRing::contrast(ring, face);
                QVERIFY2(ratio >= 3.0, qPrintable(QStringLiteral("ring %1 on %2 (%3:1) on ")
                                                      .arg(ring.name(), face.name())
                                                      .arg(ratio, 0, 'f', 2) +
                                                  describe(iface(focused))));
            }
            QTest::keyClick(focused, Qt::Key_Tab);
        }
        QCOMPARE(checked.size(), controls.size());
    }

    // A click leaves no ring behind: the number field the keyboard had reached loses its ring
    // when a key of the pad is clicked, though the focus stays in the field.
    void mouse_click_leaves_no_ring() {
        App app(false);
        MainWindow& w = *app.window;
        QWidget* page = show_screen(w, QStringLiteral("dial"));
        QVERIFY(page);
        auto* display = page->findChild<QLineEdit*>(QStringLiteral("displayField"));
        QVERIFY(display);
        display->clearFocus();
        const QImage plain = display->grab().toImage();
        display->setFocus(Qt::BacktabFocusReason);
        QTRY_VERIFY(display->hasFocus());
        const QPoint edge = ring_edge(display);
        QVERIFY(display->grab().toImage().pixelColor(edge) != plain.pixelColor(edge));

        QPushButton* five = nullptr;
        for (auto* b : page->findChildren<QPushButton*>())
            if (b->property("class") == QLatin1String("key") && b->accessibleName().startsWith('5'))
                five = b;
        QVERIFY(five);
        QTest::mouseClick(five, Qt::LeftButton);
        QVERIFY(display->hasFocus());
        QCOMPARE(w.focus_ring()->ringed(), nullptr);
        QCOMPARE(display->grab().toImage().pixelColor(edge), plain.pixelColor(edge));
        // The keyboard brings it back.
        QTest::keyClick(display, Qt::Key_Tab);
        QVERIFY(w.focus_ring()->ringed() != nullptr);
    }

    void call_progress_is_announced_data() {
        QTest::addColumn<bool>("answered");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("answered") << true
                                  << QStringList{"Chamada recebida de 1002",
                                                 "Chamada conectada com 1002",
                                                 "Chamada encerrada com 1002"};
        QTest::newRow("missed") << false
                                << QStringList{"Chamada recebida de 1002",
                                               "Chamada perdida de 1002"};
    }
    void call_progress_is_announced() {
        NIVO_REQUIRE_PEER(test::keyring_available() && test::registrar().udp_port > 0,
                          "the Secret Service and the kamailio registrar");
        NIVO_REQUIRE_PEER(!test::tray_display().isEmpty(), "an X server");
        QFETCH(bool, answered);
        QFETCH(QStringList, expected);
        test::PeerPhone peer(test::USER_B, test::PASSWORD_B, test::PeerPhone::Answer::Never);
        save_config(test::user_a_account());
        App app(true);
        MainWindow& w = *app.window;
        QTRY_COMPARE_WITH_TIMEOUT(w.status_text(), QStringLiteral("Conectado"), WAIT_MS);
        QTRY_VERIFY_WITH_TIMEOUT(peer.registered(), WAIT_MS);
        // Qt passes events on only while its AT-SPI bridge is on (see main).
        QTRY_VERIFY_WITH_TIMEOUT(QAccessible::isActive(), WAIT_MS);
        QAccessible::installUpdateHandler(record_update);
        peer.call(QString::fromLatin1(test::USER_A));
        QTRY_COMPARE_WITH_TIMEOUT(app.current(), static_cast<QWidget*>(w.incoming_screen()),
                                  WAIT_MS);
        if (answered) {
            w.incoming_screen()->findChild<QPushButton*>(QStringLiteral("acceptBtn"))->click();
            QTRY_VERIFY_WITH_TIMEOUT(peer.has_state("StreamsRunning"), WAIT_MS);
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(peer.has_state("OutgoingRinging"), WAIT_MS);
        }
        peer.hangup();
        QTRY_COMPARE_WITH_TIMEOUT(app.current(), static_cast<QWidget*>(w.dial_screen()), WAIT_MS);
        QAccessible::installUpdateHandler(nullptr);
        QStringList calls;
        for (const QString& text : announced)
            if (text.startsWith(QLatin1String("Chamada")))
                calls << text;
        QCOMPARE(calls, expected);
    }
};

int main(int argc, char** argv) {
    // Events reach a screen reader through the platform's AT-SPI bridge, which the offscreen
    // platform lacks: on the harness's X server it runs, switched on as when a reader is there.
    if (nivo::test::use_tray_display()) {
        qputenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
        // The bridge looks for the accessibility bus when it starts; asking for its address
        // has the session bus start it, as a desktop session does.
        QProcess bus;
        bus.setStandardOutputFile(QProcess::nullDevice());
        bus.start(QStringLiteral("dbus-send"),
                  {QStringLiteral("--session"), QStringLiteral("--print-reply"),
                   QStringLiteral("--dest=org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
                   QStringLiteral("org.a11y.Bus.GetAddress")});
        bus.waitForFinished();
    }
    QApplication app(argc, argv);
    TestAccessibility test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "test_accessibility.moc"
