#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QRect>
#include <QSize>
#include <QStringList>
#include <QWidget>

namespace nivo::test {

// What the user sees of a screen, rather than how its layout is written: laid out in the room
// the window gives it, nothing the user should read is cut.

// The room the window's stack gives a screen: the fixed 300 × 500 window less its header and
// status strip.
inline const QSize SCREEN_ROOM(300, 430);

// Lays `screen` out at `room`, as the window would show it (offscreen).
inline void lay_out(QWidget& screen, QSize room = SCREEN_ROOM) {
    screen.resize(room);
    screen.show();
    QApplication::processEvents();
}

// Every visible widget that lies partly outside the screen, and every visible label, button or
// field whose one-line text is wider than the room it got (a text that wraps or elides by
// design is left alone), each as "objectName or class: why". Empty: nothing is cut.
inline QStringList cut_off(QWidget& screen, QSize room = SCREEN_ROOM) {
    QStringList cut;
    // A screen that needs more than the window gives it is cut by the window.
    if (screen.width() > room.width() || screen.height() > room.height())
        cut << QStringLiteral("the screen: %1 × %2 wanted, %3 × %4 there")
                   .arg(screen.width())
                   .arg(screen.height())
                   .arg(room.width())
                   .arg(room.height());
    const QRect whole = QRect(QPoint(0, 0), room).intersected(screen.rect());
    for (QWidget* w : screen.findChildren<QWidget*>()) {
        if (!w->isVisibleTo(&screen) || w->width() <= 0 || w->height() <= 0)
            continue;
        // Inside a scroll area, the content may be taller than the screen: it scrolls.
        bool scrolled = false;
        for (QWidget* p = w->parentWidget(); p && p != &screen; p = p->parentWidget())
            if (p->inherits("QAbstractScrollArea"))
                scrolled = true;
        const QString name = w->objectName().isEmpty()
                                 ? QString::fromLatin1(w->metaObject()->className())
                                 : w->objectName();
        const QRect at(w->mapTo(&screen, QPoint(0, 0)), w->size());
        if (!scrolled && !whole.contains(at))
            cut << name + QStringLiteral(": outside the screen");
        QString text;
        int space = w->width();
        if (auto* label = qobject_cast<QLabel*>(w)) {
            if (label->wordWrap() || label->text().contains(QLatin1Char('\n')) ||
                label->textFormat() == Qt::RichText || !label->pixmap().isNull())
                continue;
            text = label->text();
            space = label->contentsRect().width();
        } else if (auto* button = qobject_cast<QAbstractButton*>(w)) {
            text = button->text();
            space = w->width() - 8; // its frame and padding
        }
        if (text.isEmpty())
            continue;
        if (w->fontMetrics().horizontalAdvance(text) > space)
            cut << name + QStringLiteral(": \"%1\" does not fit").arg(text);
    }
    return cut;
}

} // namespace nivo::test
