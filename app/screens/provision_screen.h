#pragma once

#include <QString>
#include <QWidget>

class QLabel;
class QLineEdit;
class QPushButton;

namespace nivo {

// The first page while no account is configured: PBX server plus the user's web login, from
// which the controller provisions the SIP account. The page only validates and asks; the
// controller reports back through set_busy and set_error.
class ProvisionScreen : public QWidget {
    Q_OBJECT

public:
    explicit ProvisionScreen(QWidget* parent = nullptr);

    // While busy the button reads "Provisionando..." and the button and the fields are off;
    // "Configuração manual" stays available either way.
    void set_busy(bool busy);
    // Shows `message` under the form, as many lines of it as there is room for (the whole
    // text in the tool tip then); the empty text clears it.
    void set_error(const QString& message);
    // The message shown, whole.
    QString error() const;
    // Fills the server field with `server`, but only when the field is empty, so nothing the
    // user typed is ever overwritten.
    void prefill_server(const QString& server);

signals:
    // Server and user trimmed; the password exactly as typed.
    void provision_requested(const QString& server, const QString& user, const QString& password);
    void manual_config_requested();

private:
    class Feedback;

    void _on_provision_clicked();

    QLineEdit* _server = nullptr;
    QLineEdit* _user = nullptr;
    QLineEdit* _password = nullptr;
    Feedback* _feedback = nullptr;
    QPushButton* _provision_btn = nullptr;
};

} // namespace nivo
