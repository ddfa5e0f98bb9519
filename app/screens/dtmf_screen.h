#pragma once

#include <QString>
#include <QWidget>

class QLineEdit;

namespace nivo {

// The in-call keypad: every key press sends one DTMF digit at once, and the display keeps a
// record of the digits sent from here. Nothing typed on the keyboard is sent.
class DtmfScreen : public QWidget {
    Q_OBJECT

public:
    explicit DtmfScreen(QWidget* parent = nullptr);

    // Empties the display; nothing else does, so the digits stay across visits.
    void clear();

signals:
    // One key of the pad: "0" to "9", "*" or "#".
    void digit_sent(const QString& digit);
    void back_requested();

private:
    void _on_digit(const QString& digit);

    QLineEdit* _display;
};

} // namespace nivo
