#pragma once

#include "app/look/dialpad.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QStringList>
#include <QtTest>

// Finding and pressing the keys of a screen's dial pad, as a person reads and clicks them.
namespace nivo::test {

// The number field the screens share by object name.
inline QLineEdit* display_of(const QWidget& screen) {
    return screen.findChild<QLineEdit*>(QStringLiteral("displayField"));
}

// Shows `screen` as the active window with the keyboard focus in its number field, as a person
// finds it after clicking into the field; false if the window system did not get there.
inline bool show_with_display_focused(QWidget& screen) {
    screen.show();
    screen.activateWindow();
    if (!QTest::qWaitForWindowActive(&screen))
        return false;
    QLineEdit* display = display_of(screen);
    display->setFocus();
    return QTest::qWaitFor([display] { return display->hasFocus(); });
}

// The key that shows `digit`, found by its label, not by its place in the grid.
inline QPushButton* key_of(const QWidget& screen, const QString& digit) {
    const auto labels = screen.findChild<Dialpad*>()->findChildren<QLabel*>();
    for (QLabel* label : labels) {
        if (label->property("class").toString() == QLatin1String("keyDigit") &&
            label->text() == digit)
            return qobject_cast<QPushButton*>(label->parentWidget());
    }
    return nullptr;
}

// Clicks each key of `keys` in turn.
inline void press(const QWidget& screen, const QString& keys) {
    for (const QChar key : keys) {
        QPushButton* button = key_of(screen, key);
        QVERIFY2(button, qPrintable(QStringLiteral("no key ") + key));
        QTest::mouseClick(button, Qt::LeftButton);
    }
}

// The first argument of every signal a spy caught, as text.
inline QStringList string_args(const QSignalSpy& spy) {
    QStringList out;
    for (const auto& args : spy)
        out << args.at(0).toString();
    return out;
}

} // namespace nivo::test
