#pragma once

#include <QColor>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QString>

class QGraphicsOpacityEffect;
class QHBoxLayout;
class QPushButton;
class QPropertyAnimation;
class QTimer;
class QVBoxLayout;
class QWidget;

namespace nivo {

// One form row with its caption above the field, which suits the narrow window better than a
// caption beside it. The caller adds the returned layout to its own form; once that layout sits
// in a widget, the caption and the field belong to that widget.
QVBoxLayout* labeled_field(const QString& label_text, QWidget* field);

// What a number or a party nobody could name shows as, on every screen.
inline const QString NO_NUMBER = QStringLiteral("—");

// The top row of a page: "‹" (known to screen readers as "Voltar"), the page's title, then
// the room that is left, where the page may add buttons of its own. The caller adds `row` to
// its layout and connects `back`.
struct PageHeader {
    QHBoxLayout* row = nullptr;
    QPushButton* back = nullptr;
};
PageHeader page_header(const QString& title);

// A red line that says why something failed: plain text (it often carries words from the
// network), hidden until a message comes, and gone again `shown_ms` after the latest one.
class FailureLine : public QLabel {
    Q_OBJECT
public:
    explicit FailureLine(int shown_ms, QWidget* parent = nullptr);
    void show_message(const QString& message);
    void dismiss();
    // The message while it shows; empty once it is gone.
    QString message() const;

private:
    QTimer* _timer;
};

// A 2x2 grid of rounded squares in `color` on a transparent size x size square.
QIcon grid_icon(const QString& color = QStringLiteral("#444444"), int size = 17);

// The PNG file at `path`, decoded; a null image if it is missing or not a readable PNG.
QImage read_png(const QString& path);

// The product logo the header shows, decoded once for the process. Any thread may ask, before
// the application exists too: the start has it decoded beside the window's thread, and a caller
// that comes while the decode runs waits for it.
const QImage& header_logo();

// A small round lamp whose colour follows a state name; the transitional states pulse.
class StatusDot : public QLabel {
    Q_OBJECT

public:
    explicit StatusDot(int size = 8, QWidget* parent = nullptr);

    // Shows the state's colour and starts or stops the pulse. An unknown name shows the
    // "unregistered" grey and does not pulse.
    void set_state(const QString& state);

    // The name last given to set_state, as given.
    QString state() const { return _state; }
    // The colour shown now.
    QColor color() const { return _color; }
    bool pulsing() const;
    qreal opacity() const;

private:
    QGraphicsOpacityEffect* _effect;
    QPropertyAnimation* _animation;
    QString _state;
    QColor _color;
};

} // namespace nivo
