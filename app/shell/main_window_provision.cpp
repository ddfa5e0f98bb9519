#include "app/screens/provision_screen.h"
#include "app/server/provisioning.h"
#include "app/shell/main_window.h"

#include "app/store/config_store.h"

#include "app/engine/host/sip_worker.h"

#include <QMessageBox>
#include <QPushButton>

namespace nivo {

namespace {

// Qt makes the accepting button the default when none is chosen, and Enter would then trust
// a certificate the user may not even have read: this box has no default at all.
class TrustBox : public QMessageBox {
public:
    using QMessageBox::QMessageBox;

protected:
    void showEvent(QShowEvent* event) override {
        QMessageBox::showEvent(event);
        for (QPushButton* button : findChildren<QPushButton*>()) {
            button->setAutoDefault(false);
            button->setDefault(false);
        }
    }
};

} // namespace

// ---------------------------------------------------------------------------------------------
// Provisioning: the web login becomes the SIP account, with trust on first use of the server's
// certificate.

void MainWindow::_on_provision_requested(const QString& server, const QString& user,
                                         const QString& password) {
    provision_screen()->set_error(QString());
    _last_provision_request = ProvisionRequest{server, user, password};
    if (_config_unreadable()) {
        provision_screen()->set_busy(false);
        provision_screen()->set_error(QStringLiteral("Erro: ") + _config_problem);
        return;
    }
    // The previous worker has ended: it sent its one report, which brought us here or to the
    // trust question. It goes on the next turn of the loop, not inside its own report.
    if (_provisioning_worker)
        _provisioning_worker.release()->deleteLater();
    _provisioning_worker = std::make_unique<ProvisioningWorker>(server, user, password,
                                                                _store->config().tls_fingerprint);
    ProvisioningWorker* worker = _provisioning_worker.get();
    connect(worker, &ProvisioningWorker::succeeded, this, &MainWindow::_on_provision_succeeded);
    connect(worker, &ProvisioningWorker::failed, this, &MainWindow::_on_provision_failed);
    connect(worker, &ProvisioningWorker::cert_untrusted, this,
            &MainWindow::_on_provision_cert_untrusted);
    worker->start();
}

void MainWindow::_on_provision_succeeded(const ProvisioningResult& result) {
    provision_screen()->set_busy(false);
    if (_config_unreadable()) {
        provision_screen()->set_error(QStringLiteral("Erro: ") + _config_problem);
        return;
    }
    // The secrets are both replaced, so the file part is all that is kept.
    const PabxConfig* existing = &_store->config();
    PabxConfig cfg;
    cfg.server = result.domain;
    cfg.port = result.port > 0 ? result.port : 5060;
    cfg.transport = QStringLiteral("udp");
    cfg.username = result.sip_extension;
    cfg.password = result.sip_password;
    cfg.audio_input = existing->audio_input;
    cfg.audio_output = existing->audio_output;
    cfg.sip_exten = result.sip_exten;
    cfg.sip_nome = result.sip_nome;
    cfg.nivo_token = result.nivo_token;
    cfg.blf_enabled = existing->blf_enabled;
    cfg.tls_fingerprint = existing->tls_fingerprint;
    cfg.codecs = result.codecs.isEmpty() ? existing->codecs : result.codecs;
    cfg.dtmf_mode = result.dtmf_mode.isEmpty() ? existing->dtmf_mode : result.dtmf_mode;
    cfg.srtp_mandatory = false;
    cfg.web_port = result.web_port;
    if (const std::optional<ConfigError> refused =
            _store->update([&cfg](PabxConfig& record) { record = cfg; })) {
        provision_screen()->set_error(QStringLiteral("Erro: ") + refused->message());
        return;
    }
    // The login has done its work; it is not kept a moment longer than needed.
    _last_provision_request.reset();
    _show_status(QStringLiteral("connecting"), QStringLiteral("Conectando..."));
    _update_tray_tooltip();
    _worker->connect_account(_store->config());
}

void MainWindow::_on_provision_failed(const QString& message) {
    provision_screen()->set_busy(false);
    provision_screen()->set_error(message);
}

void MainWindow::_on_provision_cert_untrusted(const QString& fingerprint) {
    provision_screen()->set_busy(false);
    if (!_ask_trust_certificate(fingerprint)) {
        provision_screen()->set_error(
            QStringLiteral("Certificado recusado — provisionamento cancelado."));
        return;
    }
    if (!_save_tls_fingerprint(fingerprint) || !_last_provision_request)
        return;
    provision_screen()->set_busy(true);
    const ProvisionRequest request = *_last_provision_request;
    _on_provision_requested(request.server, request.user, request.password);
}

bool MainWindow::_ask_trust_certificate(const QString& fingerprint) {
    QString server;
    if (!_config_unreadable())
        server = _store->config().server;
    if (server.isEmpty() && _last_provision_request)
        server = _last_provision_request->server;
    if (server.isEmpty())
        server = QStringLiteral("servidor NIVO");

    TrustBox box(this);
    box.setWindowTitle(QStringLiteral("Certificado não confiável"));
    box.setIcon(QMessageBox::NoIcon);
    // The server's name is the user's own text, never markup.
    box.setTextFormat(Qt::PlainText);
    box.setText(QStringLiteral("O certificado de ") + server +
                QStringLiteral(" não é reconhecido (auto-assinado ou CA desconhecida).\n"
                               "\n"
                               "Impressão digital SHA-256:\n") +
                fingerprint +
                QStringLiteral("\n\nConfirme com o administrador do PABX se esta impressão "
                               "digital está correta. Ao confiar, somente este certificado "
                               "será aceito daqui em diante."));
    QPushButton* trust =
        box.addButton(QStringLiteral("Confiar neste servidor"), QMessageBox::AcceptRole);
    QPushButton* cancel = box.addButton(QStringLiteral("Cancelar"), QMessageBox::RejectRole);
    box.setEscapeButton(cancel);
    box.exec();
    return box.clickedButton() == trust;
}

bool MainWindow::_save_tls_fingerprint(const QString& fingerprint) {
    if (const std::optional<ConfigError> refused = _store->update(
            [&fingerprint](PabxConfig& cfg) { cfg.tls_fingerprint = fingerprint; })) {
        provision_screen()->set_error(QStringLiteral("Erro: ") + refused->message());
        return false;
    }
    return true;
}

} // namespace nivo
