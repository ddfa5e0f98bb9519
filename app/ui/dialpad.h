#pragma once

#include <QPushButton>
#include <QString>
#include <QWidget>

namespace nivo {

// One key of the pad: a push button with no text of its own that paints its digit and, below
// it, the letters caption. It looks exactly as a button holding two centred labels in a box
// would (the digit in the upper half, the caption in the lower one, a lone digit centred on the
// whole key), without the two label widgets per key, whose style-sheet polish and text layout
// were a quarter of what the dial screen cost before the window could first show.
class DialKey : public QPushButton {
    Q_OBJECT

public:
    DialKey(const QString& digit, const QString& letters, QWidget* parent = nullptr);

    const QString& digit() const { return _digit; }
    const QString& letters() const { return _letters; }
    // Where the digit and the caption are drawn, in the key's coordinates; the caption's is
    // empty for a key without letters.
    QRect digit_area() const;
    QRect caption_area() const;
    // Their looks at the desktop's text size now: the digit 16 px at weight 500 in the text
    // colour, the caption 9 px at weight 400 in the muted one, both grown with the text scale.
    QFont digit_font() const;
    QFont caption_font() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString _digit;
    QString _letters;
};

// The 12-key telephone keypad shared by the dial, transfer and DTMF screens. It only reports
// which key was pressed; what the digit means is up to the screen that owns the pad.
class Dialpad : public QWidget {
    Q_OBJECT

public:
    explicit Dialpad(QWidget* parent = nullptr);

signals:
    // "0" to "9", "*" or "#"; the "+" printed under "0" is only a caption.
    void digit_pressed(const QString& digit);
};

} // namespace nivo
