#pragma once

#include <QString>
#include <QWidget>

namespace nivo {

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
