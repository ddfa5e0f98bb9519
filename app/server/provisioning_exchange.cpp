// The provisioning exchange itself, on the worker's thread: part of the network module
// (libnivo_net.so, net_module.h), so that Qt Network is loaded with the first exchange, not at
// exec.
#include "app/server/net_module.h"

#include "app/base/tls.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QSslError>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <stdexcept>

namespace nivo {

namespace {

const QString PIN_MISMATCH_TEXT =
    QStringLiteral("O certificado do servidor mudou desde que foi marcado como confiável. Remova a "
                   "configuração e provisione de novo se a troca for legítima.");
const QString CONNECTION_FAILURE = QStringLiteral("Falha de conexão: ");
constexpr int INTERRUPTION_POLL_MS = 100;

QString reply_error_text(QNetworkReply::NetworkError error, const QString& qt_text) {
    switch (error) {
    case QNetworkReply::ConnectionRefusedError:
        return tls::socket_error_text(QAbstractSocket::ConnectionRefusedError, qt_text);
    case QNetworkReply::HostNotFoundError:
        return tls::socket_error_text(QAbstractSocket::HostNotFoundError, qt_text);
    case QNetworkReply::RemoteHostClosedError:
        return tls::socket_error_text(QAbstractSocket::RemoteHostClosedError, qt_text);
    case QNetworkReply::TimeoutError:
        return tls::socket_error_text(QAbstractSocket::SocketTimeoutError, qt_text);
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
        return tls::socket_error_text(QAbstractSocket::NetworkError, qt_text);
    case QNetworkReply::SslHandshakeFailedError:
        return tls::socket_error_text(QAbstractSocket::SslHandshakeFailedError, qt_text);
    default:
        return qt_text;
    }
}

bool interrupted() {
    return QThread::currentThread()->isInterruptionRequested();
}

struct Exchange {
    enum class Outcome {
        Answered,   // a status and a body, whatever the status
        Unverified, // ordinary certificate verification refused the server
        Failed,     // no answer; `error` says why
        Cancelled,  // the worker is being destroyed
    };
    Outcome outcome = Outcome::Failed;
    int status = 0;
    QByteArray body;
    QString error;
};

Exchange post(const ProvisioningRequest& req) {
    const QString& pin = req.pin;
    const provisioning::WebServer& web_server = req.web_server;
    Exchange ex;
    QUrl url;
    url.setScheme(QStringLiteral("https"));
    url.setHost(web_server.host);
    if (web_server.port != DEFAULT_WEB_PORT)
        url.setPort(web_server.port);
    url.setPath(QLatin1String(provisioning::SOFTPHONE_PATH));
    if (!url.isValid() || url.host().isEmpty()) {
        ex.error = QStringLiteral("endereço de servidor inválido: %1").arg(req.host);
        return ex;
    }

    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    request.setRawHeader("Accept-Encoding", "identity");
    request.setRawHeader("Connection", "close");
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                         QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    // Also covers connecting and the handshake: nothing moving for this long ends the attempt.
    request.setTransferTimeout(req.timeout_s * 1000);
    request.setSslConfiguration(pin.isEmpty() ? QSslConfiguration::defaultConfiguration()
                                              : tls::make_pinned_context());

    // A manager of its own per attempt: its one connection is checked against the pin before
    // anything is written, and it closes when the manager goes.
    QNetworkAccessManager manager;
    QNetworkReply* reply =
        manager.post(request, provisioning::request_body(req.username, req.password));
    // No more of the answer is held than the largest the exchange reads: the manager stops
    // taking the body from the socket while this much waits unread.
    reply->setReadBufferSize(provisioning::MAX_REPLY_BYTES + 1);
    bool pin_refused = false;
    bool unverified = false;
    bool cancelled = false;
    bool too_large = false;
    bool past_deadline = false;
    QByteArray body;
    // The reply reports the handshake while the request is still held back, so aborting here
    // means the server never reads a byte of the login.
    QObject::connect(reply, &QNetworkReply::encrypted, reply, [&] {
        if (!pin.isEmpty() && !tls::matches(reply->sslConfiguration().peerCertificate(), pin)) {
            pin_refused = true;
            reply->abort();
        }
    });
    QObject::connect(reply, &QNetworkReply::sslErrors, reply,
                     [&](const QList<QSslError>& errors) { unverified = !errors.isEmpty(); });
    // A body announced longer than the largest answer is not waited for; one that comes
    // without a length is read up to one byte past it.
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [&] {
        bool known = false;
        const qlonglong length =
            reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&known);
        if (known && length > provisioning::MAX_REPLY_BYTES) {
            too_large = true;
            reply->abort();
        }
    });
    auto take_body = [&] {
        body += reply->read(provisioning::MAX_REPLY_BYTES + 1 - body.size());
        if (body.size() > provisioning::MAX_REPLY_BYTES && !too_large) {
            too_large = true;
            reply->abort();
        }
    };
    QObject::connect(reply, &QNetworkReply::readyRead, reply, take_body);

    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer interruption;
    interruption.setInterval(INTERRUPTION_POLL_MS);
    QObject::connect(&interruption, &QTimer::timeout, reply, [&] {
        if (interrupted()) {
            cancelled = true;
            reply->abort();
        }
    });
    interruption.start();
    // The transfer time-out starts again with every byte: this one does not.
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, reply, [&] {
        past_deadline = true;
        reply->abort();
    });
    deadline.start(req.deadline_ms);
    if (!reply->isFinished())
        loop.exec();
    if (!too_large && !past_deadline && !cancelled)
        take_body();

    const QNetworkReply::NetworkError error = reply->error();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (cancelled) {
        ex.outcome = Exchange::Outcome::Cancelled;
    } else if (pin_refused) {
        ex.error = PIN_MISMATCH_TEXT;
    } else if (unverified) {
        ex.outcome = Exchange::Outcome::Unverified;
    } else if (too_large && status > 0) {
        // Not read on: what came of it is no JSON object, and the status says the rest.
        ex.outcome = Exchange::Outcome::Answered;
        ex.status = status;
    } else if (too_large) {
        ex.error = QStringLiteral("resposta longa demais");
    } else if (past_deadline) {
        ex.error = tls::socket_error_text(QAbstractSocket::SocketTimeoutError, QString()) +
                   QStringLiteral(" (%1 s)").arg(req.deadline_ms / 1000.0, 0, 'g', 3);
    } else if (status > 0 &&
               (error == QNetworkReply::NoError || error >= QNetworkReply::ContentAccessDenied)) {
        // An HTTP error status still carries its body; a connection that broke mid-way does not.
        ex.outcome = Exchange::Outcome::Answered;
        ex.status = status;
        ex.body = body;
    } else if (error == QNetworkReply::OperationCanceledError) {
        // Only the transfer time-out aborts without one of the flags above.
        ex.error = tls::socket_error_text(QAbstractSocket::SocketTimeoutError, QString()) +
                   QStringLiteral(" (%1 s)").arg(req.timeout_s);
    } else {
        ex.error = reply_error_text(error, reply->errorString());
    }
    delete reply;
    return ex;
}

} // namespace

void provision_once(const ProvisioningRequest& req, ProvisioningReports& reports) {
    const Exchange ex = post(req);
    switch (ex.outcome) {
    case Exchange::Outcome::Cancelled:
        return;
    case Exchange::Outcome::Failed:
        reports.provisioning_failed(CONNECTION_FAILURE + ex.error);
        return;
    case Exchange::Outcome::Unverified: {
        // Shown to the user, never trusted on its own: a second, separate connection fetches
        // what the server presents now.
        QString fingerprint;
        try {
            fingerprint = tls::fetch_server_fingerprint(req.web_server.host, req.web_server.port,
                                                        static_cast<double>(req.timeout_s));
        } catch (const std::exception& e) {
            if (!interrupted())
                reports.provisioning_failed(CONNECTION_FAILURE + QString::fromStdString(e.what()));
            return;
        }
        if (!interrupted())
            reports.provisioning_cert_untrusted(fingerprint);
        return;
    }
    case Exchange::Outcome::Answered: {
        const provisioning::ReplyOutcome outcome =
            provisioning::parse_reply(ex.status, ex.body, req.web_server);
        if (outcome.result)
            reports.provisioning_succeeded(*outcome.result);
        else
            reports.provisioning_failed(outcome.error);
        return;
    }
    }
}

} // namespace nivo
