#include "app/look/focus_ring.h"

#include "app/look/style.h"

#include <QApplication>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QWidget>

#include <algorithm>
#include <cmath>

namespace nivo {

namespace {

double linear(double channel) {
    return channel <= 0.04045 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
}

double luminance(const QColor& c) {
    return 0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) + 0.0722 * linear(c.blueF());
}

constexpr double MIN_CONTRAST = 3.0;

// Paints nothing but the ring; the sheet's white for every widget is undone for it.
class RingLayer : public QWidget {
public:
    RingLayer() {
        setObjectName(QStringLiteral("focusRing"));
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
        setFocusPolicy(Qt::NoFocus);
        setStyleSheet(QStringLiteral("background: transparent;"));
    }
    QColor color;

protected:
    void paintEvent(QPaintEvent*) override {
        const int width = scaled(FocusRing::WIDTH_PX);
        const qreal radius = scaled(FocusRing::RADIUS_PX);
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPen pen(color);
        pen.setWidth(width);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        const qreal inset = width / 2.0;
        painter.drawRoundedRect(QRectF(rect()).adjusted(inset, inset, -inset, -inset), radius,
                                radius);
    }
};

} // namespace

FocusRing::FocusRing(QWidget* window) : QObject(window), _window(window) {
    qApp->installEventFilter(this);
}

FocusRing::~FocusRing() {
    delete _layer;
}

double FocusRing::contrast(const QColor& a, const QColor& b) {
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor FocusRing::color_for(const QWidget* control) {
    // The style sheet's background of the control is in its palette once it is polished.
    const QColor background = control->palette().color(control->backgroundRole());
    const QColor accent = QColor::fromString(QLatin1String(COLOR_PRIMARY));
    if (contrast(accent, background) >= MIN_CONTRAST)
        return accent;
    return QColor::fromString(QLatin1String(COLOR_TEXT));
}

bool FocusRing::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
    case QEvent::Resize:
        // The control changed size under its ring.
        if (watched == _target && _layer)
            _layer->resize(_target->size());
        return false;
    case QEvent::KeyPress: {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if ((key == Qt::Key_Tab || key == Qt::Key_Backtab) && watched->isWidgetType() &&
            static_cast<QWidget*>(watched)->window() == _window)
            _keyboard = true;
        return false;
    }
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::TouchBegin:
        if (watched->isWidgetType() && static_cast<QWidget*>(watched)->window() == _window) {
            _keyboard = false;
            _hide();
        }
        return false;
    case QEvent::FocusIn: {
        if (!watched->isWidgetType())
            return false;
        auto* control = static_cast<QWidget*>(watched);
        if (control->window() != _window)
            return false;
        switch (static_cast<QFocusEvent*>(event)->reason()) {
        case Qt::TabFocusReason:
        case Qt::BacktabFocusReason:
        case Qt::ShortcutFocusReason:
            _keyboard = true;
            break;
        case Qt::MouseFocusReason:
            _keyboard = false;
            break;
        default:
            // The window came back, a screen changed, a menu closed: the ring shows if the
            // user was on the keyboard before.
            break;
        }
        if (_keyboard && (control->focusPolicy() & Qt::TabFocus))
            _show_on(control);
        else
            _hide();
        return false;
    }
    case QEvent::FocusOut:
        if (watched == _target)
            _hide();
        return false;
    default:
        return false;
    }
}

void FocusRing::_show_on(QWidget* control) {
    if (control == _target)
        return;
    _hide();
    _target = control;
    if (!_layer)
        _layer = new RingLayer;
    auto* layer = static_cast<RingLayer*>(_layer.data());
    layer->color = color_for(control);
    // A child of the control, so that it moves, hides and goes with it; a list's face is its
    // viewport, which the layer covers too.
    layer->setParent(control);
    layer->setGeometry(control->rect());
    layer->raise();
    layer->show();
    control->installEventFilter(this);
}

void FocusRing::_hide() {
    if (_target)
        _target->removeEventFilter(this);
    if (_layer) {
        _layer->hide();
        // Not left inside a control that may go away with it.
        _layer->setParent(_window);
    }
    _target = nullptr;
}

} // namespace nivo
