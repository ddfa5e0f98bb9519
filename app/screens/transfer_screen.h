#pragma once

#include <QString>
#include <QWidget>

class QLabel;
class QLineEdit;

namespace nivo {

class FailureLine;

// Where the user picks a transfer target, an extension or a number, and chooses between
// calling it first ("Consultar") and handing the call over at once ("Direto"). It starts no
// transfer itself; it asks its host to.
class TransferScreen : public QWidget {
    Q_OBJECT

public:
    explicit TransferScreen(QWidget* parent = nullptr);

    // Replaces the whole target, e.g. with an extension picked elsewhere, and drops a failure
    // line about the former target.
    void set_target(const QString& number);
    // Empties the display and hides the failure line at once.
    void clear();
    // Says why a transfer failed; the line goes away 4 s after the latest message.
    void show_error(const QString& message);
    // The failure line's text while it is shown, otherwise empty.
    QString error_text() const;

signals:
    void back_requested();
    // The target, trimmed and never empty.
    void assisted_requested(const QString& target);
    void blind_requested(const QString& target);

private:
    void _on_digit(const QString& digit);
    QString _target() const;

    QLineEdit* _display;
    FailureLine* _error_label;
};

} // namespace nivo
