#pragma once

#include <QColor>
#include <QObject>
#include <QPointer>

class QWidget;

namespace nivo {

// Shows where the keyboard focus is: a ring in the style's colours around the control that
// holds it, drawn only while the user moves through the window by keyboard (Tab, Shift+Tab, a
// shortcut), and gone at the first mouse click, as browsers do for :focus-visible. The style
// sheet has no such state of its own: its :focus also matches a control the mouse clicked.
//
// The ring is a transparent layer over the control, inside its bounds, on top of whatever
// the control holds (a dial key's labels, a page inside a scroll area): it takes no room, so
// no layout moves when the focus does; it takes no clicks and no focus.
class FocusRing : public QObject {
    Q_OBJECT
public:
    // Watches the focus inside `window`, which owns the ring.
    explicit FocusRing(QWidget* window);
    ~FocusRing() override;

    // The control that shows the ring now, or none.
    QWidget* ringed() const { return _target; }
    // The ring's colour on `control`: the accent, or the text's dark colour on a background
    // against which the accent would not stand out (3:1 at least, as WCAG asks of focus marks).
    static QColor color_for(const QWidget* control);
    // WCAG 2 contrast ratio of two colours, 1 to 21.
    static double contrast(const QColor& a, const QColor& b);

    // The ring's stroke and corner radius, in unscaled pixels.
    static constexpr int WIDTH_PX = 2;
    static constexpr int RADIUS_PX = 6;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void _show_on(QWidget* control);
    void _hide();

    QWidget* _window;
    // Whether the user is moving by keyboard: set by Tab and shortcuts, cleared by the mouse.
    bool _keyboard = false;
    QPointer<QWidget> _target;
    // The layer that draws the ring, made once and moved to each control in turn.
    QPointer<QWidget> _layer;
};

} // namespace nivo
