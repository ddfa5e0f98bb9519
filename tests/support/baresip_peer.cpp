#include "support/baresip_peer.h"

#include "support/test_env.h"

#include <QFile>
#include <QUdpSocket>

namespace nivo::test {

namespace {

void write_text(const QString& path, const QString& text) {
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write(text.toUtf8());
}

int free_udp_port() {
    QUdpSocket s;
    s.bind(QHostAddress::LocalHost, 0);
    return s.localPort();
}

} // namespace

BaresipPeer::BaresipPeer(const QString& user, const QString& password) {
    const SipRegistrar reg = registrar();
    write_text(_dir.filePath(QStringLiteral("config")),
               QStringLiteral("poll_method epoll\n"
                              "sip_listen 127.0.0.1:%1\n"
                              "audio_player aufile,/dev/null\n"
                              "audio_source ausine,1000\n"
                              "ausrc_srate 48000\n"
                              "ausrc_channels 2\n"
                              "audio_alert aufile,/dev/null\n"
                              "module_path /usr/lib/baresip/modules\n"
                              "module g711.so\n"
                              "module aufile.so\n"
                              "module ausine.so\n"
                              "module_app account.so\n"
                              "module_app menu.so\n")
                   .arg(free_udp_port()));
    write_text(
        _dir.filePath(QStringLiteral("accounts")),
        QStringLiteral("<sip:%1@%2:%3;transport=udp>;auth_pass=%4;regint=60;answermode=auto\n")
            .arg(user, reg.host)
            .arg(reg.udp_port)
            .arg(password));
    _process.setProcessChannelMode(QProcess::MergedChannels);
    // -n: offer the loopback address for media, not the machine's network address.
    _process.start(QStringLiteral("baresip"), {QStringLiteral("-4"), QStringLiteral("-n"), reg.host,
                                               QStringLiteral("-f"), _dir.path()});
    _process.closeWriteChannel();
}

BaresipPeer::~BaresipPeer() {
    _process.terminate();
    if (!_process.waitForFinished(3000)) {
        _process.kill();
        _process.waitForFinished(3000);
    }
}

QString BaresipPeer::log() {
    _log += QString::fromUtf8(_process.readAll());
    return _log;
}

} // namespace nivo::test
