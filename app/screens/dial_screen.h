#pragma once

#include <QString>
#include <QWidget>

class QLineEdit;
class QPushButton;

namespace nivo {

class FailureLine;

// The idle page: a number display, an error line, the dial pad, "Ligar" and a way to the call
// history. It places no call itself; it asks its host to.
class DialScreen : public QWidget {
    Q_OBJECT

public:
    explicit DialScreen(QWidget* parent = nullptr);

    // Shows the message in the error line; the line goes away 4 s after the latest message.
    void show_error(const QString& message);
    // Empties the display and hides the error line at once.
    void clear();
    // Puts a whole number in the display in place of what was there, ready for "Ligar".
    void set_number(const QString& number);
    QString number() const;

signals:
    // The number to call, trimmed and never empty.
    void call_requested(const QString& number);
    void history_requested();

private:
    void _on_digit(const QString& digit);
    void _request_call();

    QLineEdit* _display;
    FailureLine* _error_label;
    QPushButton* _call_btn;
};

} // namespace nivo
