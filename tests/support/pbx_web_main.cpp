// The PBX's web side on this machine, for trying the softphone's provisioning without a PBX:
// web logins for the SIP users of the local registrar (scripts/pbx-local starts both).
//
//   nivo_pbx_web --sip-port P [--port N] [--name host]

#include "support/pbx_web.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QJsonArray>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstdio>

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
    parser.addOptions({sip_port_option, port_option, name_option});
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
                    .arg(QDateTime::currentDateTime().toString(QStringLiteral("HH:mm:ss")),
                         QString::fromLatin1(line.left(200)),
                         c.status ? QString::number(c.status) : QStringLiteral("(no answer)")));
        });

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
    say(QString());

    const int status = QCoreApplication::exec();
    say(QStringLiteral("Stopping the stand-in web side."));
    return status;
}
