#pragma once

#include <QString>
#include <QWidget>

class QLabel;
class QPushButton;

namespace nivo {

class FailureLine;

// Shown while an assisted transfer is set up: who waits on hold, who is being consulted and
// whether they have answered. Completing is offered only once they have; cancelling always.
class ConsultScreen : public QWidget {
    Q_OBJECT

public:
    explicit ConsultScreen(QWidget* parent = nullptr);

    // The party waiting on hold and the consulted target; an empty text shows "—". Hides the
    // failure line, which belonged to an earlier consultation.
    void set_parties(const QString& primary, const QString& secondary);
    // Whether the consulted target has answered. Hides the failure line, which the new state
    // supersedes; a failure reported together with a state change goes after this call.
    void set_connected(bool connected);
    // Says why the transfer failed; the line goes away 4 s after the latest message.
    void show_error(const QString& message);
    // The failure line's text while it is shown, otherwise empty.
    QString error_text() const;

signals:
    void complete_requested();
    void cancel_requested();

private:
    QLabel* _primary_label;
    QLabel* _secondary_label;
    QLabel* _state_label;
    FailureLine* _error_label;
    QPushButton* _complete_btn;
};

} // namespace nivo
