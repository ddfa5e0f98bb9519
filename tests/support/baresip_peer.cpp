/*
 * Runs a real baresip process as the far end of a test call. The constructor writes a config and
 * an accounts file into the peer's directory and starts the program on them. After that, dial()
 * types commands into its standard input, while log() gathers its output and forget_log() drops
 * what has come so far. The destructor stops the process.
 */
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

// Ten seconds of digital silence in the format baresip's file source wants (48 kHz, two
// channels, 16 bits); returns the path.
QString write_silence(const QString& path) {
    constexpr quint32 RATE = 48000;
    constexpr quint16 CHANNELS = 2;
    // 48000 frames * 2 channels * 2 bytes * 10 seconds = 1920000 bytes.
    constexpr quint32 DATA = RATE * CHANNELS * 2 * 10;
    QByteArray wav;
    // WAV fields are little-endian, so the low byte goes first whatever the host's byte order.
    auto u32 = [&wav](quint32 v) {
        for (int i = 0; i < 4; ++i)
            wav.append(static_cast<char>((v >> (8 * i)) & 0xff));
    };
    auto u16 = [&wav](quint16 v) {
        wav.append(static_cast<char>(v & 0xff));
        wav.append(static_cast<char>(v >> 8));
    };
    wav += "RIFF";
    // The RIFF size leaves out its own eight leading bytes: the header is 44 bytes, so 36 of them
    // count along with the samples.
    u32(36 + DATA);
    wav += "WAVEfmt ";
    u32(16);
    u16(1);
    u16(CHANNELS);
    u32(RATE);
    u32(RATE * CHANNELS * 2);
    u16(CHANNELS * 2);
    u16(16);
    wav += "data";
    u32(DATA);
    wav.append(QByteArray(DATA, '\0'));
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write(wav);
    return path;
}

// Binding to port 0 makes the system pick an unused port; the socket closes on return, so baresip
// can bind that number itself.
int free_udp_port() {
    QUdpSocket s;
    s.bind(QHostAddress::LocalHost, 0);
    return s.localPort();
}

} // namespace

BaresipPeer::BaresipPeer(const QString& user, const QString& password, const QString& record_dir,
                         bool best_effort_srtp) {
    const SipRegistrar reg = registrar();
    QString recording;
    QString source = QStringLiteral("ausine,440");
    if (!record_dir.isEmpty()) {
        recording = QStringLiteral("module sndfile.so\nsnd_path %1\n").arg(record_dir);
        // A recording peer says nothing itself: an echo canceller on the other side that hears
        // it would otherwise soften what that side sends, and blur what the recording shows.
        source =
            QStringLiteral("aufile,") + write_silence(_dir.filePath(QStringLiteral("quiet.wav")));
    }
    // The recording lines are joined on after the arg() calls, so a percent sign in the directory
    // name is not taken for a placeholder.
    write_text(_dir.filePath(QStringLiteral("config")),
               QStringLiteral("poll_method epoll\n"
                              "sip_listen 127.0.0.1:%1\n"
                              "audio_player aufile,/dev/null\n"
                              "audio_source %2\n"
                              "ausrc_srate 48000\n"
                              "ausrc_channels 2\n"
                              "audio_alert aufile,/dev/null\n"
                              "module_path /usr/lib/baresip/modules\n"
                              "module g711.so\n"
                              "module aufile.so\n"
                              "module ausine.so\n"
                              // its console, on standard input, to be told whom to call
                              "module stdio.so\n"
                              "module_app account.so\n"
                              "module_app menu.so\n")
                       .arg(free_udp_port())
                       .arg(source) +
                   recording + (best_effort_srtp ? QStringLiteral("module srtp.so\n") : QString()));
    // Password and SRTP suffix go in through one arg() call, which substitutes both in a single
    // pass: a password containing "%5" stays as it is.
    write_text(
        _dir.filePath(QStringLiteral("accounts")),
        QStringLiteral("<sip:%1@%2:%3;transport=udp>;auth_pass=%4;regint=60;answermode=auto%5\n")
            .arg(user, reg.host)
            .arg(reg.udp_port)
            .arg(password, best_effort_srtp ? QStringLiteral(";mediaenc=srtp") : QString()));
    _process.setProcessChannelMode(QProcess::MergedChannels);
    // -n: offer the loopback address for media, not the machine's network address.
    _process.start(QStringLiteral("baresip"), {QStringLiteral("-4"), QStringLiteral("-n"), reg.host,
                                               QStringLiteral("-f"), _dir.path()});
    _registrar = QStringLiteral("%1:%2").arg(reg.host).arg(reg.udp_port);
}

void BaresipPeer::dial(const QString& user) {
    _process.write(QStringLiteral("/dial sip:%1@%2\n").arg(user, _registrar).toUtf8());
}

// Asks the process to end, then kills it if it is still running after three seconds; the second
// wait lets the killed process be collected before its QProcess goes away.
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

// Unread output is drained as well, or the next log() would bring it back.
void BaresipPeer::forget_log() {
    _process.readAll();
    _log = QString();
}

} // namespace nivo::test
