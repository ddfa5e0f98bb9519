// The PBX's web side on this machine, for trying the softphone's provisioning and its presence
// panel without a PBX: web logins for the SIP users of the local registrar, their BLF tokens,
// and a panel of extensions whose registrar users follow the registrar's own log
// (scripts/pbx-local starts both).
//
//   nivo_pbx_web --sip-port P [--port N] [--name host] [--sip-log FILE]

#include "support/pbx_web.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QMap>
#include <QRegularExpression>
#include <QSet>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <functional>
#include <iterator>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

namespace {

struct Login {
    const char* user;
    const char* nome;
};

constexpr Login LOGINS[] = {
    {"1001", "Ana"}, {"1002", "Bruno"}, {"1003", "Carla"}, {"1004", "Davi"}, {"1005", "Elisa"},
};

// The rest of a small office, so that the panel looks like one: people the registrar does not
// know, each in a state of their own that never changes.
struct Colleague {
    const char* exten;
    const char* nome; // UTF-8
    const char* status;
};

constexpr Colleague COLLEAGUES[] = {
    {"1006", "Fábio", "NOT_INUSE"},     {"1007", "Gabriela", "INUSE"},
    {"1008", "Heitor", "UNAVAILABLE"},  {"1009", "Isabela", "RINGING"},
    {"1010", "João", "NOT_INUSE"},      {"1011", "Karina", "BUSY"},
    {"1012", "Lucas", "NOT_INUSE"},     {"1013", "Mariana", "ONHOLD"},
    {"1014", "Natália", "UNAVAILABLE"}, {"1015", "Otávio", "NOT_INUSE"},
    {"1016", "Paula", "INUSE"},         {"1017", "Rafael", "NOT_INUSE"},
    {"1018", "Sílvia", "UNAVAILABLE"},  {"1019", "Tiago", "NOT_INUSE"},
    {"1020", "Vitória", "NOT_INUSE"},
};

QString token_of(const QString& login) {
    return QStringLiteral("tok-") + login;
}

int signal_pipe[2] = {-1, -1};

extern "C" void on_signal(int) {
    const int saved = errno;
    const char byte = 1;
    // Nothing else is safe here; the event loop reads the byte and quits.
    [[maybe_unused]] const ssize_t n = ::write(signal_pipe[1], &byte, 1);
    errno = saved;
}

bool catch_signals() {
    if (::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    struct sigaction action = {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return ::sigaction(SIGINT, &action, nullptr) == 0 &&
           ::sigaction(SIGTERM, &action, nullptr) == 0;
}

void say(const QString& line) {
    std::fputs(line.toLocal8Bit().constData(), stdout);
    std::fputc('\n', stdout);
    // Read through a pipe or a file by scripts/pbx-local, so each line goes out at once.
    std::fflush(stdout);
}

QString now_text() {
    return QDateTime::currentDateTime().toString(QStringLiteral("HH:mm:ss"));
}

// What the registrar's log (tests/peers/kamailio.cfg.in) says about its users, turned into the
// states a PBX's presence feed shows. Every line of interest carries the prefix
// "{<type> <CSeq number> <CSeq method> <Call-ID>} <script>: ", followed by one of:
//   REGISTER <user> arrived via <proto>, Expires: <value or <null>>
//   REGISTER <user> via <proto> from <ip:port>: <Contact>          (saved)
//   REGISTER <user> via <proto> from <ip:port> refused (auth <n>)  (and "refused: ...")
//   SDP of INVITE <Call-ID> from <caller> to <callee> begins       (initial INVITE with SDP)
//   <method> to <user>: not registered                             (answered 404 by the proxy)
//   <method> <R-URI> from <ip:port> via <proto> -> <dst>           (every relayed request but ACK)
//   REPLY <code> to INVITE <Call-ID>[, SDP begins]                 (final answers to INVITEs)
// ACKs are not logged, and a final answer is logged only for INVITEs the proxy relays, without
// the dialog's parties: this reader keeps to the requests, so the moment a call is answered,
// and a call refused by the callee (486, 603) or not answered, leave no line: see Call below.
class SipLog {
public:
    SipLog(QString path, std::function<void()> changed)
        : _path(std::move(path)), _changed(std::move(changed)) {
        _clock.start();
        // Fast enough to feel live, slow enough to cost nothing.
        _timer.setInterval(500);
        QObject::connect(&_timer, &QTimer::timeout, &_timer, [this] { poll(); });
        _timer.start();
    }

    // UNAVAILABLE without a live registration, INUSE while in a call, NOT_INUSE otherwise.
    QString status_of(const QString& user) const {
        if (_contacts.value(user).isEmpty())
            return QStringLiteral("UNAVAILABLE");
        for (const Call& call : _calls)
            if (call.caller == user || call.callee == user)
                return QStringLiteral("INUSE");
        return QStringLiteral("NOT_INUSE");
    }

    void poll() {
        QFile file(_path);
        if (!file.open(QIODevice::ReadOnly))
            return; // not there yet
        if (file.size() < _offset) {
            // A fresh log is a registrar that started again and knows nobody.
            _offset = 0;
            _partial.clear();
            _contacts.clear();
            _user_at.clear();
            _asked_expires.clear();
            _calls.clear();
            _ended.clear();
        }
        if (!file.seek(_offset))
            return;
        const QByteArray bytes = file.readAll();
        _offset += bytes.size();
        _partial += bytes;
        const qsizetype last = _partial.lastIndexOf('\n');
        if (last >= 0) {
            const QList<QByteArray> lines = _partial.left(last).split('\n');
            _partial.remove(0, last + 1);
            for (const QByteArray& line : lines)
                read_line(QString::fromUtf8(line));
        }
        expire();
        _changed();
    }

private:
    // A call is INUSE for both sides from its INVITE on: nothing in the log tells ringing from
    // answered. One with no request inside its dialog yet may also have been refused without a
    // trace, so it is forgotten once the proxy's INVITE timer (fr_inv_timer, 60 s) has run out;
    // a request inside the dialog (re-INVITE, INFO, REFER...) shows it was answered, and then
    // only BYE ends it.
    struct Call {
        QString caller;
        QString callee;
        QString cseq; // of the initial INVITE
        bool answered = false;
        qint64 started_ms = 0;
    };
    static constexpr qint64 UNANSWERED_LIMIT_MS = 60000;
    // The registrar's own bounds (kamailio's default_expires and max_expires).
    static constexpr int DEFAULT_EXPIRES = 3600;
    static constexpr int MAX_EXPIRES = 3600;

    void read_line(const QString& line) {
        static const QRegularExpression prefixed(
            QStringLiteral("\\{(\\d+) (\\d+) ([A-Za-z]+) (\\S+)\\} <script>: (.*)$"));
        const QRegularExpressionMatch m = prefixed.match(line);
        if (!m.hasMatch())
            return; // kamailio's own notices, SDP bodies, the listener table
        const QString cseq = m.captured(2);
        const QString call_id = m.captured(4);
        const QString text = m.captured(5).trimmed();
        if (text.startsWith(QLatin1String("REGISTER ")))
            read_register(text, call_id + QLatin1Char(' ') + cseq);
        else
            read_request(text, call_id, cseq);
    }

    void read_register(const QString& text, const QString& transaction) {
        static const QRegularExpression arrived(
            QStringLiteral("^REGISTER (\\S+) arrived via \\S+, Expires: (.*)$"));
        static const QRegularExpression saved(
            QStringLiteral("^REGISTER (\\S+) via \\S+ from (\\S+): (.*)$"));
        static const QRegularExpression contact_expires(
            QStringLiteral(";\\s*expires\\s*=\\s*(\\d+)"),
            QRegularExpression::CaseInsensitiveOption);
        static const QRegularExpression instance(QStringLiteral("\\+sip\\.instance=\"([^\"]*)\""));
        static const QRegularExpression uri(QStringLiteral("<([^>]*)>"));
        if (const QRegularExpressionMatch a = arrived.match(text); a.hasMatch()) {
            bool ok = false;
            const int expires = a.captured(2).trimmed().toInt(&ok);
            _asked_expires.insert(transaction, ok ? expires : -1);
            return;
        }
        if (text.contains(QLatin1String(" refused")))
            return;
        const QRegularExpressionMatch s = saved.match(text);
        if (!s.hasMatch())
            return;
        const QString user = s.captured(1);
        const QString source = s.captured(2);
        const QString contact = s.captured(3).trimmed();
        const int asked = _asked_expires.value(transaction, -1);
        _asked_expires.remove(transaction);
        if (contact == QLatin1String("*")) {
            _contacts.remove(user);
            forget_user(user);
            return;
        }
        // The Contact's own expires wins over the header, as for the registrar.
        int expires = asked >= 0 ? asked : DEFAULT_EXPIRES;
        if (const QRegularExpressionMatch e = contact_expires.match(contact); e.hasMatch())
            expires = e.captured(1).toInt();
        expires = qMin(expires, MAX_EXPIRES);
        QString key = instance.match(contact).captured(1);
        if (key.isEmpty())
            key = uri.match(contact).captured(1);
        if (key.isEmpty())
            key = contact;
        if (expires <= 0) {
            QMap<QString, qint64>& mine = _contacts[user];
            mine.remove(key);
            if (mine.isEmpty()) {
                _contacts.remove(user);
                forget_user(user);
            }
            _user_at.remove(source);
            return;
        }
        _contacts[user].insert(key, _clock.elapsed() + qint64(expires) * 1000);
        _user_at.insert(source, user);
    }

    void read_request(const QString& text, const QString& call_id, const QString& cseq) {
        static const QRegularExpression sdp(
            QStringLiteral("^SDP of INVITE (\\S+) from (\\S+) to (\\S+) begins$"));
        static const QRegularExpression not_registered(
            QStringLiteral("^([A-Z]+) to (\\S+): not registered$"));
        static const QRegularExpression relayed(
            QStringLiteral("^([A-Z]+) (\\S+) from (\\S+) via \\S+ -> "));
        static const QRegularExpression uri_user(QStringLiteral("^sips?:([^@;>]+)@"));
        if (const QRegularExpressionMatch m = sdp.match(text); m.hasMatch()) {
            start_call(m.captured(1), m.captured(2), m.captured(3), cseq);
            return;
        }
        if (const QRegularExpressionMatch m = not_registered.match(text); m.hasMatch()) {
            end_call(call_id);
            return;
        }
        const QRegularExpressionMatch m = relayed.match(text);
        if (!m.hasMatch())
            return;
        const QString method = m.captured(1);
        if (method == QLatin1String("BYE") || method == QLatin1String("CANCEL")) {
            end_call(call_id);
            return;
        }
        const auto call = _calls.find(call_id);
        if (call == _calls.end()) {
            // An INVITE without an offer was not announced by its SDP line: its caller is
            // whoever registered from the address it came from.
            if (method == QLatin1String("INVITE") && !_ended.contains(call_id))
                start_call(call_id, _user_at.value(m.captured(3)),
                           uri_user.match(m.captured(2)).captured(1), cseq);
            return;
        }
        // Early-dialog requests come before an answer too.
        if (cseq != call->cseq && method != QLatin1String("PRACK") &&
            method != QLatin1String("UPDATE"))
            call->answered = true;
    }

    void start_call(const QString& call_id, const QString& caller, const QString& callee,
                    const QString& cseq) {
        if (_calls.contains(call_id) || _ended.contains(call_id))
            return;
        Call call;
        call.caller = caller;
        call.callee = callee;
        call.cseq = cseq;
        call.started_ms = _clock.elapsed();
        _calls.insert(call_id, call);
    }

    void end_call(const QString& call_id) {
        if (_calls.remove(call_id))
            _ended.insert(call_id);
    }

    // Calls of someone who is no longer registered end with the registration.
    void forget_user(const QString& user) {
        for (auto it = _calls.begin(); it != _calls.end();) {
            if (it->caller == user || it->callee == user) {
                _ended.insert(it.key());
                it = _calls.erase(it);
            } else {
                ++it;
            }
        }
    }

    void expire() {
        const qint64 now = _clock.elapsed();
        for (auto user = _contacts.begin(); user != _contacts.end();) {
            for (auto c = user->begin(); c != user->end();)
                c = c.value() <= now ? user->erase(c) : std::next(c);
            if (user->isEmpty()) {
                const QString name = user.key();
                user = _contacts.erase(user);
                forget_user(name);
            } else {
                ++user;
            }
        }
        for (auto it = _calls.begin(); it != _calls.end();) {
            if (!it->answered && now - it->started_ms >= UNANSWERED_LIMIT_MS) {
                _ended.insert(it.key());
                it = _calls.erase(it);
            } else {
                ++it;
            }
        }
    }

    const QString _path;
    const std::function<void()> _changed;
    QElapsedTimer _clock;
    QTimer _timer;
    qint64 _offset = 0;
    QByteArray _partial;
    QMap<QString, QMap<QString, qint64>> _contacts; // user -> contact -> expiry (ms on _clock)
    QMap<QString, QString> _user_at;                // "ip:port" of a registration -> user
    QMap<QString, int> _asked_expires;              // "Call-ID CSeq" -> Expires header, -1: none
    QMap<QString, Call> _calls;                     // by Call-ID
    QSet<QString> _ended;
};

// The panel as the feed sends it: the registrar's users first, then their colleagues.
QJsonArray panel(const std::function<QString(const QString&)>& status_of) {
    QJsonArray items;
    for (const Login& login : LOGINS) {
        const QString user = QString::fromLatin1(login.user);
        items.append(QJsonObject{{QStringLiteral("extensao"), user},
                                 {QStringLiteral("nome"), QString::fromUtf8(login.nome)},
                                 {QStringLiteral("status"), status_of(user)}});
    }
    for (const Colleague& c : COLLEAGUES)
        items.append(QJsonObject{{QStringLiteral("extensao"), QString::fromLatin1(c.exten)},
                                 {QStringLiteral("nome"), QString::fromUtf8(c.nome)},
                                 {QStringLiteral("status"), QString::fromLatin1(c.status)}});
    return items;
}

void add_logins(test::PbxWeb& web, int sip_port) {
    for (const Login& login : LOGINS) {
        const QString user = QString::fromLatin1(login.user);
        test::PbxWeb::User u;
        u.password = QStringLiteral("web") + user;
        u.reply =
            test::PbxWeb::plausible_reply(user, user, QStringLiteral("senha") + user, sip_port);
        QJsonObject sip = u.reply.value(QLatin1String("sip")).toObject();
        sip.insert(QStringLiteral("codecs"),
                   QJsonArray{QStringLiteral("opus"), QStringLiteral("g722"),
                              QStringLiteral("alaw"), QStringLiteral("ulaw")});
        u.reply.insert(QStringLiteral("sip"), sip);
        QJsonObject extensao = u.reply.value(QLatin1String("extensao")).toObject();
        extensao.insert(QStringLiteral("nome"), QString::fromUtf8(login.nome));
        u.reply.insert(QStringLiteral("extensao"), extensao);
        web.add_user(user, u);
        web.add_token(token_of(user));
    }
    // Refused before any account is handed out, so it needs none.
    test::PbxWeb::User webrtc;
    webrtc.password = QStringLiteral("webrtc");
    webrtc.webrtc = true;
    web.add_user(QStringLiteral("webrtc"), webrtc);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("nivo_pbx_web"));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Stand-in for the PBX's HTTPS provisioning, on 127.0.0.1."));
    parser.addHelpOption();
    const QCommandLineOption sip_port_option(
        QStringLiteral("sip-port"),
        QStringLiteral("SIP port of the local registrar, as handed out."), QStringLiteral("P"));
    const QCommandLineOption port_option(QStringLiteral("port"),
                                         QStringLiteral("HTTPS port; 0 picks a free one."),
                                         QStringLiteral("N"), QStringLiteral("0"));
    const QCommandLineOption name_option(QStringLiteral("name"),
                                         QStringLiteral("Certificate name (CN and DNS name)."),
                                         QStringLiteral("host"), QStringLiteral("localhost"));
    const QCommandLineOption sip_log_option(
        QStringLiteral("sip-log"),
        QStringLiteral("The registrar's log (kamailio, tests/peers/kamailio.cfg.in): its users' "
                       "registrations and calls drive their state on the presence panel."),
        QStringLiteral("FILE"));
    parser.addOptions({sip_port_option, port_option, name_option, sip_log_option});
    parser.process(app);

    bool sip_ok = false;
    bool port_ok = false;
    const int sip_port = parser.value(sip_port_option).toInt(&sip_ok);
    const uint port = parser.value(port_option).toUInt(&port_ok);
    if (!parser.isSet(sip_port_option) || !sip_ok || sip_port < 1 || sip_port > 65535 || !port_ok ||
        port > 65535) {
        std::fputs("nivo_pbx_web: --sip-port P (1-65535) is required; --port N must be 0-65535\n",
                   stderr);
        return 2;
    }
    if (!catch_signals()) {
        std::perror("nivo_pbx_web: signal handling");
        return 1;
    }
    QSocketNotifier signal_notifier(signal_pipe[0], QSocketNotifier::Read);
    QObject::connect(&signal_notifier, &QSocketNotifier::activated, &app, [] {
        char byte = 0;
        while (::read(signal_pipe[0], &byte, 1) > 0) {
        }
        QCoreApplication::quit();
    });

    test::PbxWeb web;
    add_logins(web, sip_port);
    if (!web.start(parser.value(name_option), static_cast<quint16>(port))) {
        std::fprintf(stderr, "nivo_pbx_web: %s\n", qPrintable(web.error()));
        return 1;
    }
    QObject::connect(
        &web, &test::PbxWeb::request_seen, &app, [](const test::PbxWeb::Connection& c) {
            // The request line only: the body carries a password.
            const QByteArray line = c.request_head.split('\n').first().trimmed();
            say(QStringLiteral("%1  %2  -> %3")
                    .arg(now_text(), QString::fromLatin1(line.left(200)),
                         c.status ? QString::number(c.status) : QStringLiteral("(no answer)")));
        });
    QObject::connect(
        &web, &test::PbxWeb::feed_token_checked, &app, [](const QString& token, bool accepted) {
            // Whose token it was, never the token itself.
            QString whose = QStringLiteral("an unknown token");
            for (const Login& login : LOGINS)
                if (token == token_of(QString::fromLatin1(login.user)))
                    whose = QStringLiteral("the token of ") + QString::fromLatin1(login.user);
            say(QStringLiteral("%1  feed: %2 -> %3")
                    .arg(now_text(), whose,
                         accepted ? QStringLiteral("login") : QStringLiteral("closed (1008)")));
        });
    QObject::connect(&web, &test::PbxWeb::feed_client_count_changed, &app, [](int clients) {
        say(QStringLiteral("%1  feed: %2 connected").arg(now_text()).arg(clients));
    });

    // The panel: fixed without the registrar's log, following it with one.
    std::unique_ptr<SipLog> sip_log;
    QMap<QString, QString> shown; // registrar user -> status last sent
    const auto publish = [&] {
        const QJsonArray items = panel([&](const QString& user) {
            return sip_log ? sip_log->status_of(user) : QStringLiteral("NOT_INUSE");
        });
        bool changed = shown.isEmpty();
        for (const QJsonValue& v : items) {
            const QJsonObject item = v.toObject();
            const QString exten = item.value(QLatin1String("extensao")).toString();
            const QString status = item.value(QLatin1String("status")).toString();
            const auto was = shown.constFind(exten);
            if (was != shown.constEnd() && *was == status)
                continue;
            if (was != shown.constEnd())
                say(QStringLiteral("%1  panel: %2 (%3) %4 -> %5")
                        .arg(now_text(), exten, item.value(QLatin1String("nome")).toString(), *was,
                             status));
            shown.insert(exten, status);
            changed = true;
        }
        if (changed)
            web.set_extensions(items, test::PbxWeb::totals_of(items));
    };
    if (parser.isSet(sip_log_option))
        sip_log = std::make_unique<SipLog>(parser.value(sip_log_option), publish);
    publish();

    say(QStringLiteral("NIVO stand-in web side (HTTPS provisioning). Ctrl-C stops it."));
    say(QString());
    say(QStringLiteral("  Server       ") + web.server_text());
    say(QStringLiteral("  Certificate  ") + web.certificate_path());
    say(QStringLiteral("  SHA-256      ") + web.openssl_fingerprint());
    QString label = QStringLiteral("  Web logins   ");
    for (const Login& login : LOGINS) {
        say(label + QStringLiteral("%1 / web%1  (SIP %1 / senha%1 on port %2, %3)")
                        .arg(QString::fromLatin1(login.user))
                        .arg(sip_port)
                        .arg(QString::fromUtf8(login.nome)));
        label.fill(QLatin1Char(' '));
    }
    say(label + QStringLiteral("webrtc / webrtc  (refused: WebRTC)"));
    say(QStringLiteral("  Feed         wss://%1/ws/online/blf").arg(web.server_text()));
    say(QStringLiteral("               BLF tokens tok-1001 ... tok-1005: provisioning a web login "
                       "hands out its own"));
    say(QStringLiteral("  Panel        %1 extensions; 1001-1005 %2")
            .arg(std::size(LOGINS) + std::size(COLLEAGUES))
            .arg(sip_log ? QStringLiteral("follow ") + parser.value(sip_log_option)
                         : QStringLiteral("always free (no --sip-log)")));
    say(QString());

    const int status = QCoreApplication::exec();
    say(QStringLiteral("Stopping the stand-in web side."));
    return status;
}
