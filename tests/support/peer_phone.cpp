/*
 * Runs a scripted softphone on a linphone core that registers with a SIP registrar and places or
 * takes calls, sending a generated tone in place of a microphone. A Qt timer drives the core, and
 * the listener's callbacks turn its events into the fields a test reads: the state history, the
 * current call, the codec, the error code and the digits. The call controls act on the current
 * call, which only those callbacks set and clear. Nothing advances unless the event loop of the
 * owning thread runs.
 */
#include "support/peer_phone.h"

#include "support/test_env.h"

#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QtMath>

#include <linphone++/linphone.hh>
#include <linphone/core.h>
#include <ortp/rtpsession.h>

#include <cstring>

namespace nivo::test {

namespace {

std::string s(const QString& text) {
    return text.toStdString();
}

// These names form the state history, so a test compares against them literally. A state not
// listed here is still recorded, as "Other".
const char* state_name(linphone::Call::State st) {
    using S = linphone::Call::State;
    switch (st) {
    case S::IncomingReceived:
        return "IncomingReceived";
    case S::OutgoingInit:
        return "OutgoingInit";
    case S::OutgoingProgress:
        return "OutgoingProgress";
    case S::OutgoingRinging:
        return "OutgoingRinging";
    case S::OutgoingEarlyMedia:
        return "OutgoingEarlyMedia";
    case S::Connected:
        return "Connected";
    case S::StreamsRunning:
        return "StreamsRunning";
    case S::Pausing:
        return "Pausing";
    case S::Paused:
        return "Paused";
    case S::Resuming:
        return "Resuming";
    case S::PausedByRemote:
        return "PausedByRemote";
    case S::UpdatedByRemote:
        return "UpdatedByRemote";
    case S::Updating:
        return "Updating";
    case S::Error:
        return "Error";
    case S::End:
        return "End";
    case S::Released:
        return "Released";
    default:
        return "Other";
    }
}

// Ten seconds of a 1 kHz sine at -6 dBFS, 16-bit mono 8 kHz PCM.
void write_tone(const QString& path) {
    constexpr int rate = 8000;
    constexpr int samples = rate * 10;
    QFile f(path);
    // A failed open is silent: the phone is still built, but with no tone file to play.
    if (!f.open(QIODevice::WriteOnly))
        return;
    QDataStream out(&f);
    out.setByteOrder(QDataStream::LittleEndian);
    out.writeRawData("RIFF", 4);
    // The RIFF size leaves out its own 8 bytes: 36 bytes of remaining headers plus the data. With
    // 80000 samples of 2 bytes that is 160036.
    out << quint32(36 + samples * 2);
    out.writeRawData("WAVEfmt ", 8);
    // The fmt chunk in order: 16 bytes long, PCM, one channel, 8000 samples/s, 16000 bytes/s, 2
    // bytes per frame, 16 bits per sample.
    out << quint32(16) << quint16(1) << quint16(1) << quint32(rate) << quint32(rate * 2)
        << quint16(2) << quint16(16);
    out.writeRawData("data", 4);
    out << quint32(samples * 2);
    // One period takes 8 samples, so the 80000 samples hold exactly 10000 periods and the file
    // ends on a period boundary.
    for (int i = 0; i < samples; ++i)
        out << qint16(16000 * qSin(2 * M_PI * 1000.0 * i / rate));
}

} // namespace

// Holds a plain pointer to the phone, so it must be detached from the core before the phone goes.
class PeerPhone::Events : public linphone::CoreListener {
public:
    explicit Events(PeerPhone* peer) : _peer(peer) {}
    void onAccountRegistrationStateChanged(const std::shared_ptr<linphone::Core>&,
                                           const std::shared_ptr<linphone::Account>&,
                                           linphone::RegistrationState state,
                                           const std::string&) override {
        // Any state other than Ok clears the flag, not just a failure.
        _peer->_registered = state == linphone::RegistrationState::Ok;
    }
    void onCallStateChanged(const std::shared_ptr<linphone::Core>&,
                            const std::shared_ptr<linphone::Call>& call,
                            linphone::Call::State state, const std::string&) override {
        _peer->states << QString::fromLatin1(state_name(state));
        using S = linphone::Call::State;
        if (state == S::IncomingReceived) {
            ++_peer->calls_received;
            // A further incoming call takes the place of the current one, and the controls then
            // act on the newer call.
            _peer->_call = call;
            if (_peer->_answer == Answer::Automatically)
                call->accept();
            else if (_peer->_answer == Answer::EarlyMedia)
                call->acceptEarlyMedia();
        } else if (state == S::OutgoingInit) {
            _peer->_call = call;
        } else if (state == S::StreamsRunning) {
            // Read each time media starts running, so after a hold or an update the fields
            // describe the latest negotiation.
            _peer->last_media_encrypted =
                call->getCurrentParams()->getMediaEncryption() != linphone::MediaEncryption::None;
            // Gives text such as "opus/48000": the MIME type, then the clock rate.
            if (auto pt = call->getCurrentParams()->getUsedAudioPayloadType())
                _peer->used_codec = QStringLiteral("%1/%2")
                                        .arg(QString::fromStdString(pt->getMimeType()))
                                        .arg(pt->getClockRate());
        } else if (state == S::End || state == S::Error) {
            auto info = call->getErrorInfo();
            _peer->last_error_code = info ? info->getProtocolCode() : 0;
        } else if (state == S::Released && _peer->_call == call) {
            // Compared first because the released call may be an older one, and the current call
            // must then stay.
            _peer->_call.reset();
        }
    }

    void onDtmfReceived(const std::shared_ptr<linphone::Core>&,
                        const std::shared_ptr<linphone::Call>&, int dtmf) override {
        _peer->dtmf_received += QChar(dtmf);
    }

private:
    PeerPhone* _peer;
};

PeerPhone::PeerPhone(const QString& user, const QString& password, Answer answer,
                     const QString& transport)
    : PeerPhone(user, password, answer, transport, registrar()) {}

PeerPhone::PeerPhone(const QString& user, const QString& password, Answer answer,
                     const QString& transport, const SipRegistrar& reg)
    : _answer(answer), _registrar_host(reg.host), _registrar_udp_port(reg.udp_port) {
    // Named by user alone, so phones that exist at the same time need different users: each
    // deletes its file when destroyed.
    _tone_path = QDir::temp().filePath(QStringLiteral("nivo-peer-tone-%1.wav").arg(user));
    write_tone(_tone_path);

    auto factory = linphone::Factory::get();
    auto config = factory->createConfig("");
    // The storage keys must be in the config before the core is created from it.
    for (const char* key : {"uri", "call_logs_db_uri", "zrtp_secrets_db_uri", "friends_db_uri"})
        config->setString("storage", key, "null");
    _core = factory->createCoreWithConfig(config, nullptr);
    _events = std::make_shared<Events>(this);
    _core->addListener(_events);
    _core->setUseFiles(true);
    _core->setPlayFile(s(_tone_path));
    _core->setRing("");
    _core->setRingback("");
    _core->enableVideoCapture(false);
    _core->enableVideoDisplay(false);
    auto t = factory->createTransports();
    // For linphone, -1 picks a random port and 0 disables the transport. The name must be exactly
    // "udp", "tcp" or "tls"; any other leaves all three disabled.
    t->setUdpPort(transport == QLatin1String("udp") ? -1 : 0);
    t->setTcpPort(transport == QLatin1String("tcp") ? -1 : 0);
    t->setTlsPort(transport == QLatin1String("tls") ? -1 : 0);
    _core->setTransports(t);
    _core->setAudioPort(-1);
    _core->verifyServerCertificates(false);
    _core->start();

    const int port = transport == QLatin1String("tcp")   ? reg.tcp_port
                     : transport == QLatin1String("tls") ? reg.tls_port
                                                         : reg.udp_port;
    auto params = _core->createAccountParams();
    params->setIdentityAddress(
        factory->createAddress(s(QStringLiteral("sip:%1@%2").arg(user, reg.host))));
    params->setServerAddress(factory->createAddress(
        s(QStringLiteral("sip:%1:%2;transport=%3").arg(reg.host).arg(port).arg(transport))));
    params->enableRegister(true);
    _core->addAuthInfo(factory->createAuthInfo(s(user), "", s(password), "", "", ""));
    auto account = _core->createAccount(params);
    _core->addAccount(account);
    _core->setDefaultAccount(account);

    // Linphone's callbacks are delivered from iterate(), so they run on this object's thread and
    // the fields need no lock.
    connect(&_iterate, &QTimer::timeout, this, [this] { _core->iterate(); });
    _iterate.start(20);
}

// The timer stops first so that no iteration runs during teardown. The listener leaves before the
// core stops, so stopping reports nothing to a half-destroyed phone, and the tone file goes last
// because the core plays from it.
PeerPhone::~PeerPhone() {
    _iterate.stop();
    _call.reset();
    _core->removeListener(_events);
    _core->stop();
    QFile::remove(_tone_path);
}

bool PeerPhone::in_call() const {
    return _call != nullptr;
}

void PeerPhone::call(const QString& number) {
    // The returned call is not kept here: the callback stores it on OutgoingInit.
    _core->invite(
        s(QStringLiteral("sip:%1@%2:%3").arg(number, _registrar_host).arg(_registrar_udp_port)));
}

void PeerPhone::answer() {
    if (_call)
        _call->accept();
}

void PeerPhone::hangup() {
    if (_call)
        _call->terminate();
}

void PeerPhone::hold() {
    if (_call)
        _call->pause();
}

void PeerPhone::resume() {
    if (_call)
        _call->resume();
}

void PeerPhone::set_srtp(bool offered, bool mandatory) {
    _core->setMediaEncryption(offered ? linphone::MediaEncryption::SRTP
                                      : linphone::MediaEncryption::None);
    _core->setMediaEncryptionMandatory(mandatory);
}

void PeerPhone::enable_capability_negotiation() {
    _core->enableCapabilityNegociation(true);
}

// The match is case-sensitive, and every clock rate of that type is enabled. Other codecs keep
// their setting, and an unknown name changes nothing.
void PeerPhone::enable_codec(const QString& mime_type) {
    for (const auto& pt : _core->getAudioPayloadTypes())
        if (QString::fromStdString(pt->getMimeType()) == mime_type)
            pt->enable(true);
}

void PeerPhone::set_no_media_timeout(int seconds) {
    _core->setNortpTimeout(seconds);
}

// Without a call the result is -120 dB, so a check for audible sound fails rather than crashes.
float PeerPhone::heard_level() const {
    return _call ? _call->getPlayVolume() : -120.0f;
}

void PeerPhone::set_packet_loss(double percent, bool inbound) {
    OrtpNetworkSimulatorParams params;
    // Zeroing leaves the simulator's other effects, such as latency and bandwidth limits, off.
    std::memset(&params, 0, sizeof(params));
    params.enabled = TRUE;
    params.loss_rate = static_cast<float>(percent);
    // Only the audio: the RTCP reports that tell the other side about it must get through.
    params.rtp_only = TRUE;
    // Inbound drops what this phone receives, outbound what it sends. There is one mode per core,
    // so a second call replaces the first.
    params.mode = inbound ? OrtpNetworkSimulatorInbound : OrtpNetworkSimulatorOutbound;
    linphone_core_set_network_simulator_params(static_cast<LinphoneCore*>(_core->cPtr()), &params);
}

} // namespace nivo::test
