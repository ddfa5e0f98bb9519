#pragma once

#include "support/test_env.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <memory>

namespace linphone {
class Call;
class Core;
class CoreListener;
} // namespace linphone

namespace nivo::test {

// The far end of the tests' calls: a second, independent SIP user agent (liblinphone) in the
// test process, registered on the harness's kamailio. Its microphone is a generated 1 kHz tone,
// so the engine under test hears something; it needs no sound card.
class PeerPhone : public QObject {
    Q_OBJECT
public:
    // EarlyMedia: rings with early media (183 and audio) and waits for answer().
    enum class Answer { Never, Automatically, EarlyMedia };
    PeerPhone(const QString& user, const QString& password, Answer answer,
              const QString& transport = QStringLiteral("udp"));
    // On another registrar than the harness's (a test's own, say).
    PeerPhone(const QString& user, const QString& password, Answer answer, const QString& transport,
              const SipRegistrar& registrar);
    ~PeerPhone() override;

    bool registered() const { return _registered; }
    // The library's state names of every call, in order ("IncomingReceived", "End", ...).
    QStringList states;
    // SIP status the last call ended with (e.g. 486 when the other side rejected), 0 if none.
    int last_error_code = 0;
    // Whether the last call's media was encrypted when it last started.
    bool last_media_encrypted = false;
    int calls_received = 0;
    // Every DTMF digit the peer received, telephone-event or SIP INFO alike, in order.
    QString dtmf_received;
    // The audio codec of the last call once its media ran ("PCMA/8000").
    QString used_codec;

    bool in_call() const;
    // How loud what it hears from the other side is now, in the library's dBm0 (silence is
    // about -43; no call or no audio, -120).
    float heard_level() const;
    bool has_state(const QString& name) const { return states.contains(name); }

    void call(const QString& number);
    void answer();
    void hangup();
    void hold();
    void resume();
    void set_srtp(bool offered, bool mandatory);
    // Reads and answers SDP capability negotiation (RFC 5939): an offer's potential
    // configurations, SRTP among them.
    void enable_capability_negotiation();
    // Enables the library's codec of this MIME type (e.g. "G722"), off by default.
    void enable_codec(const QString& mime_type);
    // The library's network simulator on this phone's audio: `percent` of the RTP packets it
    // sends (outbound) or receives (inbound) are lost, on the call up and the next ones. 0
    // loses none; the simulator stays on, which the library needs while a call runs.
    void set_packet_loss(double percent, bool inbound);
    // An answered call ends by itself once no media has come for this long, as a phone's does
    // when the other side vanished without a BYE (the library's default is 30 s).
    void set_no_media_timeout(int seconds);

private:
    class Events;
    friend class Events;
    std::shared_ptr<linphone::Core> _core;
    std::shared_ptr<linphone::CoreListener> _events;
    std::shared_ptr<linphone::Call> _call;
    QTimer _iterate;
    Answer _answer;
    bool _registered = false;
    QString _tone_path;
    QString _registrar_host;
    int _registrar_udp_port = 0;
};

} // namespace nivo::test
