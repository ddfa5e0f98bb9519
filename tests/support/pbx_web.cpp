#include "support/pbx_web.h"

#include <QFile>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>

#include <functional>

#include <unistd.h>

namespace test {

namespace {

constexpr const char* TOKEN_PATH = "/api/v2/softphone/token/";
// A request head that has not ended by then is not one the softphone would send.
constexpr qsizetype MAX_HEAD = 64 * 1024;

// Hands every accepted descriptor over as it is, so that one place decides what the
// connection becomes: TLS or silence now, a WebSocket on the same port later.
class Listener : public QTcpServer {
public:
    std::function<void(qintptr)> on_accept;

protected:
    void incomingConnection(qintptr handle) override { on_accept(handle); }
};

QByteArray reason_phrase(int status) {
    static const QMap<int, QByteArray> reasons = {
        {200, "OK"},
        {302, "Found"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {418, "I'm a teapot"},
        {500, "Internal Server Error"},
    };
    return reasons.value(status, "Status");
}

QByteArray compact(const QJsonObject& o) {
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

PbxWeb::Canned json_reply(int status, const QJsonObject& o) {
    PbxWeb::Canned r;
    r.status = status;
    r.body = compact(o);
    return r;
}

PbxWeb::Canned detail(int status, const QString& text) {
    return json_reply(status, QJsonObject{{QStringLiteral("detail"), text}});
}

QByteArray serialise(const PbxWeb::Canned& reply) {
    QByteArray out =
        "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' + reason_phrase(reply.status) + "\r\n";
    // An empty type leaves the header out, for the replies that come without one.
    if (!reply.content_type.isEmpty())
        out += "Content-Type: " + reply.content_type + "\r\n";
    out += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n";
    out += "Connection: close\r\n";
    for (const auto& header : reply.headers)
        out += header.first + ": " + header.second + "\r\n";
    out += "\r\n";
    return out + reply.body;
}

struct Request {
    QByteArray method;
    QByteArray target;
    QByteArray head;
    QByteArray body;
    qsizetype size = 0; // head and body, in bytes
};

enum class Parse { Incomplete, Complete, Malformed };

// Reads one request off the front of `buffer`; `wants_continue` tells whether the client waits
// for "100 Continue" before it sends the body.
Parse parse_request(const QByteArray& buffer, Request& request, bool& wants_continue) {
    const qsizetype end = buffer.indexOf("\r\n\r\n");
    if (end < 0)
        return buffer.size() > MAX_HEAD ? Parse::Malformed : Parse::Incomplete;
    const QList<QByteArray> lines = buffer.left(end).split('\n');
    const QList<QByteArray> first = lines.first().trimmed().split(' ');
    if (first.size() != 3 || first[0].isEmpty() || !first[1].startsWith('/') ||
        !first[2].startsWith("HTTP/"))
        return Parse::Malformed;
    qint64 length = 0;
    wants_continue = false;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon <= 0)
            return Parse::Malformed;
        const QByteArray name = lines[i].left(colon).trimmed().toLower();
        const QByteArray value = lines[i].mid(colon + 1).trimmed();
        if (name == "content-length") {
            bool ok = false;
            length = value.toLongLong(&ok);
            if (!ok || length < 0 || length > 16 * 1024 * 1024)
                return Parse::Malformed;
        } else if (name == "expect") {
            wants_continue = value.toLower() == "100-continue";
        }
    }
    request.method = first[0];
    request.target = first[1];
    request.head = buffer.left(end + 4);
    request.size = end + 4 + static_cast<qsizetype>(length);
    if (buffer.size() < request.size)
        return Parse::Incomplete;
    request.body = buffer.mid(end + 4, static_cast<qsizetype>(length));
    return Parse::Complete;
}

bool run_openssl(const QStringList& args, QString* out, QString* error) {
    QProcess p;
    p.start(QStringLiteral("openssl"), args);
    if (!p.waitForStarted(10000)) {
        *error = QStringLiteral("openssl did not start: ") + p.errorString();
        return false;
    }
    if (!p.waitForFinished(30000)) {
        p.kill();
        p.waitForFinished(5000);
        *error = QStringLiteral("openssl did not finish: ") + args.join(QLatin1Char(' '));
        return false;
    }
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        *error = QStringLiteral("openssl %1 failed: %2")
                     .arg(args.first(), QString::fromLocal8Bit(p.readAllStandardError()));
        return false;
    }
    if (out)
        *out = QString::fromLocal8Bit(p.readAllStandardOutput());
    return true;
}

QByteArray read_file(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

struct PbxWeb::Impl {
    // One accepted connection while it is open. A child of its socket, so both go together.
    struct Peer : QObject {
        QSslSocket* socket = nullptr;
        // Shared with the record until clear_record() lets go of it.
        std::shared_ptr<Connection> record;
        QByteArray buffer;
        bool continued = false; // "100 Continue" sent
        bool done = false;      // the request was answered or stalled: nothing more is read
    };

    PbxWeb* q;
    QTemporaryDir dir;
    Listener listener;
    QString error;
    QString cert_name = QStringLiteral("localhost");
    QString cert_path;
    QString fingerprint;
    int certificates = 0;
    QSslConfiguration tls;

    QMap<QString, User> users;
    std::optional<Canned> canned;
    bool stall_reply = false;
    bool stall_handshake = false;

    QList<std::shared_ptr<Connection>> record;
    int requests = 0;

    explicit Impl(PbxWeb* owner) : q(owner) {
        listener.on_accept = [this](qintptr handle) {
            accept(handle);
        };
    }

    ~Impl() {
        // The sockets go before the members their handlers use, and without telling them.
        const QList<QSslSocket*> sockets = listener.findChildren<QSslSocket*>();
        for (QSslSocket* socket : sockets) {
            socket->disconnect();
            socket->abort();
            delete socket;
        }
    }

    bool make_certificate() {
        if (!dir.isValid()) {
            error = QStringLiteral("no temporary directory: ") + dir.errorString();
            return false;
        }
        // It goes into openssl's -subj and -addext, where '/', ',' and '=' mean something.
        static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9.:-]+$"));
        if (!plain.match(cert_name).hasMatch()) {
            error = QStringLiteral("unusable certificate name: ") + cert_name;
            return false;
        }
        const int n = certificates + 1;
        const QString cert = dir.filePath(QStringLiteral("cert-%1.pem").arg(n));
        const QString key = dir.filePath(QStringLiteral("key-%1.pem").arg(n));
        const QHostAddress as_address(cert_name);
        QString san =
            (as_address.isNull() ? QStringLiteral("DNS:") : QStringLiteral("IP:")) + cert_name;
        if (as_address != QHostAddress(QHostAddress::LocalHost))
            san += QStringLiteral(",IP:127.0.0.1");
        if (!run_openssl({QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                          QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                          QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
                          QStringLiteral("-days"), QStringLiteral("30"), QStringLiteral("-subj"),
                          QStringLiteral("/CN=") + cert_name, QStringLiteral("-addext"),
                          QStringLiteral("subjectAltName=") + san, QStringLiteral("-keyout"), key,
                          QStringLiteral("-out"), cert},
                         nullptr, &error))
            return false;
        QString printed;
        if (!run_openssl({QStringLiteral("x509"), QStringLiteral("-in"), cert,
                          QStringLiteral("-noout"), QStringLiteral("-fingerprint"),
                          QStringLiteral("-sha256")},
                         &printed, &error))
            return false;
        // "sha256 Fingerprint=AB:CD:..."
        const QString digest = printed.section(QLatin1Char('='), 1).trimmed();
        const QSslCertificate certificate(read_file(cert), QSsl::Pem);
        const QSslKey private_key(read_file(key), QSsl::Ec, QSsl::Pem);
        if (certificate.isNull() || private_key.isNull() || digest.isEmpty()) {
            error = QStringLiteral("could not load the certificate openssl made in ") + dir.path();
            return false;
        }
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        config.setLocalCertificate(certificate);
        config.setPrivateKey(private_key);
        config.setPeerVerifyMode(QSslSocket::VerifyNone);
        config.setProtocol(QSsl::TlsV1_2OrLater);
        tls = config;
        cert_path = cert;
        fingerprint = digest;
        certificates = n;
        return true;
    }

    void accept(qintptr handle) {
        auto* socket = new QSslSocket(&listener);
        if (!socket->setSocketDescriptor(handle)) {
            delete socket;
            ::close(static_cast<int>(handle));
            return;
        }
        auto* peer = new Peer;
        peer->setParent(socket);
        peer->socket = socket;
        peer->record = std::make_shared<Connection>();
        record.append(peer->record);
        QObject::connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
        if (stall_handshake) {
            // The ClientHello is read and dropped: the client hears nothing back.
            QObject::connect(socket, &QIODevice::readyRead, socket,
                             [socket] { socket->readAll(); });
            return;
        }
        socket->setSslConfiguration(tls);
        QObject::connect(socket, &QSslSocket::encrypted, peer,
                         [peer] { peer->record->encrypted = true; });
        QObject::connect(socket, &QIODevice::readyRead, peer, [this, peer] { on_data(*peer); });
        // A failed handshake (a client that refuses the certificate, or one speaking plain
        // HTTP) ends the connection, as a real server's would. A client's close is left to Qt,
        // which still sends what was written before it.
        QObject::connect(socket, &QAbstractSocket::errorOccurred, socket,
                         [socket](QAbstractSocket::SocketError e) {
                             if (e != QAbstractSocket::RemoteHostClosedError &&
                                 socket->state() != QAbstractSocket::UnconnectedState)
                                 socket->abort();
                         });
        socket->startServerEncryption();
    }

    void on_data(Peer& peer) {
        const QByteArray bytes = peer.socket->readAll();
        peer.record->received += bytes;
        if (peer.done)
            return;
        peer.buffer += bytes;
        Request request;
        bool wants_continue = false;
        const Parse parsed = parse_request(peer.buffer, request, wants_continue);
        if (parsed == Parse::Incomplete) {
            if (wants_continue && !peer.continued) {
                peer.continued = true;
                peer.socket->write("HTTP/1.1 100 Continue\r\n\r\n");
            }
            return;
        }
        peer.done = true;
        if (parsed == Parse::Malformed) {
            peer.record->request_head = peer.buffer.left(MAX_HEAD);
            answer(peer, detail(400, QStringLiteral("Requisição inválida.")));
            return;
        }
        peer.record->request_path = request.target;
        peer.record->request_head = request.head;
        peer.record->request_body = request.body;
        if (stall_reply) {
            ++requests;
            emit q->request_seen(*peer.record);
            return;
        }
        answer(peer, canned ? *canned : route(request));
    }

    void answer(Peer& peer, const Canned& reply) {
        peer.record->status = reply.status;
        peer.socket->write(serialise(reply));
        // Closes once everything written has gone out.
        peer.socket->disconnectFromHost();
        ++requests;
        emit q->request_seen(*peer.record);
    }

    Canned route(const Request& request) const {
        const qsizetype query = request.target.indexOf('?');
        const QByteArray path = query < 0 ? request.target : request.target.left(query);
        if (path != TOKEN_PATH)
            return detail(404, QStringLiteral("Not found."));
        if (request.method != "POST") {
            Canned r = detail(405, QStringLiteral("Método \"%1\" não permitido.")
                                       .arg(QString::fromLatin1(request.method)));
            r.headers.append(qMakePair(QByteArray("Allow"), QByteArray("POST")));
            return r;
        }
        QJsonParseError parse_error{};
        const QJsonDocument doc = QJsonDocument::fromJson(request.body, &parse_error);
        const QJsonObject login = doc.object();
        if (parse_error.error != QJsonParseError::NoError || !doc.isObject() ||
            !login.value(QLatin1String("username")).isString() ||
            !login.value(QLatin1String("password")).isString())
            return detail(400, QStringLiteral("Requisição inválida."));
        const auto user = users.constFind(login.value(QLatin1String("username")).toString());
        if (user == users.constEnd() ||
            user->password != login.value(QLatin1String("password")).toString())
            return detail(401, QStringLiteral("Usuário ou senha inválidos."));
        if (user->webrtc)
            return detail(400,
                          QStringLiteral("Ramal com WebRTC habilitado não pode usar o softphone."));
        return json_reply(200, user->reply);
    }
};

PbxWeb::PbxWeb(QObject* parent) : QObject(parent), _d(std::make_unique<Impl>(this)) {}

PbxWeb::~PbxWeb() = default;

bool PbxWeb::start(const QString& cert_name, quint16 port) {
    if (_d->listener.isListening()) {
        _d->error = QStringLiteral("already listening on ") + server_text();
        return false;
    }
    _d->error.clear();
    _d->cert_name = cert_name;
    if (!_d->make_certificate())
        return false;
    if (!_d->listener.listen(QHostAddress::LocalHost, port)) {
        _d->error = QStringLiteral("cannot listen on 127.0.0.1:%1: %2")
                        .arg(port)
                        .arg(_d->listener.errorString());
        return false;
    }
    return true;
}

QString PbxWeb::error() const {
    return _d->error;
}

quint16 PbxWeb::port() const {
    return _d->listener.serverPort();
}

QString PbxWeb::server_text() const {
    return QStringLiteral("127.0.0.1:%1").arg(port());
}

QString PbxWeb::certificate_path() const {
    return _d->cert_path;
}

QString PbxWeb::openssl_fingerprint() const {
    return _d->fingerprint;
}

bool PbxWeb::switch_certificate() {
    _d->error.clear();
    return _d->make_certificate();
}

void PbxWeb::add_user(const QString& login, const User& user) {
    _d->users.insert(login, user);
}

void PbxWeb::add_user(const QString& login, const QString& password, const QString& sip_user,
                      const QString& sip_secret, int sip_port) {
    User user;
    user.password = password;
    user.reply = plausible_reply(login, sip_user, sip_secret, sip_port);
    add_user(login, user);
}

QJsonObject PbxWeb::plausible_reply(const QString& login, const QString& sip_user,
                                    const QString& sip_secret, int sip_port) {
    return QJsonObject{
        {QStringLiteral("sip"),
         QJsonObject{
             {QStringLiteral("username"), sip_user},
             {QStringLiteral("secret"), sip_secret},
             {QStringLiteral("codecs"),
              QJsonArray{QStringLiteral("opus"), QStringLiteral("alaw"), QStringLiteral("ulaw")}},
             {QStringLiteral("dtmf_mode"), QStringLiteral("rfc4733")}}},
        {QStringLiteral("extensao"),
         QJsonObject{{QStringLiteral("exten"), sip_user},
                     {QStringLiteral("nome"), QStringLiteral("Ramal ") + sip_user}}},
        {QStringLiteral("servidor"), QJsonObject{{QStringLiteral("porta"), sip_port}}},
        {QStringLiteral("token"), QStringLiteral("tok-") + login},
    };
}

void PbxWeb::set_canned(std::optional<Canned> canned) {
    _d->canned = std::move(canned);
}

void PbxWeb::set_stall_reply(bool stall) {
    _d->stall_reply = stall;
}

void PbxWeb::set_stall_handshake(bool stall) {
    _d->stall_handshake = stall;
}

QList<PbxWeb::Connection> PbxWeb::connections() const {
    QList<Connection> out;
    for (const auto& c : _d->record)
        out.append(*c);
    return out;
}

QByteArray PbxWeb::all_received() const {
    QByteArray out;
    for (const auto& c : _d->record)
        out += c->received;
    return out;
}

int PbxWeb::requests() const {
    return _d->requests;
}

void PbxWeb::clear_record() {
    _d->record.clear();
    _d->requests = 0;
}

} // namespace test
