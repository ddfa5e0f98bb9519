#pragma once

#include "app/engine/wire/engine_commands.h"

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace nivo {

// The boundary between the program and the engine module (libnivo_engine.so), the only code
// that touches the SIP library. The module exports one factory, ENGINE_FACTORY, which returns
// an EngineCore; everything else crosses as calls on these two interfaces, so the module needs
// nothing of the program's own symbols and the program nothing of the library's types.

using CodecPriorities = QList<QPair<QString, int>>;

struct EngineRegistration {
    int code = -1;
    QString reason = QStringLiteral("Desconectado");
    bool is_active = false;
    bool operator==(const EngineRegistration& o) const {
        return code == o.code && reason == o.reason && is_active == o.is_active;
    }
};

// The transports the library has open: 0 for none, OUTGOING_ONLY for one that only makes its
// own connections (nothing listens; UDP answers only the peer it sent to).
struct TransportPorts {
    static constexpr int OUTGOING_ONLY = -2;
    int udp = 0;
    int tcp = 0;
    int tls = 0;
};

// How a call's audio is doing, as the library measures it and the far end reports it (RTCP).
// Every figure is in the units the window shows: percent and milliseconds. -1: not known yet
// (the far end reports every few seconds, and not every peer does).
struct CallQuality {
    double rating = -1;          // the library's quality rating, 0 (bad) to 5 (good)
    double received_loss = 0;    // % of the far end's packets that never reached us
    double sent_loss = -1;       // % of ours the far end says it did not get
    double late = 0;             // % of the packets we got too late to be played
    double jitter_ms = 0;        // how unevenly the far end's packets reach us
    double far_jitter_ms = -1;   // the same, of ours at the far end, as it reports
    double round_trip_ms = -1;   // there and back
    double jitter_buffer_ms = 0; // how much we hold back to even it out
    QString codec;               // "PCMA/8000"
    bool operator==(const CallQuality& o) const {
        return rating == o.rating && received_loss == o.received_loss && sent_loss == o.sent_loss &&
               late == o.late && jitter_ms == o.jitter_ms && far_jitter_ms == o.far_jitter_ms &&
               round_trip_ms == o.round_trip_ms && jitter_buffer_ms == o.jitter_buffer_ms &&
               codec == o.codec;
    }
};

// What the engine asks of whoever runs it, and what it reports. Called on the engine's thread
// only.
class EngineHost {
public:
    virtual ~EngineHost() = default;

    // The next command, waiting at most `wait_ms` for one to be queued.
    virtual std::optional<EngineCommand> next_command(int wait_ms) = 0;
    // Has `wake` called, from whichever thread queues it, when the next command comes, unless
    // one is waiting already: then nothing is armed and the answer is false. stop_waking()
    // disarms it.
    virtual bool wake_on_command(std::function<void()> wake) = 0;
    virtual void stop_waking() = 0;

    // The heartbeat the window watches for a wedged engine: the loop came round (and gives
    // the turn hook its go), a wait the engine bounds itself begins, or the loop has stopped.
    enum class Beat { TURNED, BOUNDED_WAIT, STOPPED };
    virtual void heartbeat(Beat beat) = 0;

    // The +sip.instance the engine registers with (a UUID, as 8-4-4-4-12 hex digits): the same for
    // every engine one window starts, so that a new engine's REGISTER replaces the binding of the
    // one before it at the registrar instead of adding a second. Empty: one of the library's.
    virtual QString instance_id() const { return QString(); }

    // Reports, one for each of the engine's signals to the window (sip_worker.h).
    virtual void registration_state_changed(int code, const QString& reason, bool is_active) = 0;
    virtual void transport_ports_changed(const TransportPorts& ports) = 0;
    virtual void error_occurred(const QString& message) = 0;
    virtual void call_failed(const QString& message) = 0;
    virtual void call_state_changed(int call_id, const QString& state, const QString& remote_uri,
                                    const QString& last_reason) = 0;
    virtual void call_media_active(int call_id) = 0;
    virtual void call_srtp_changed(int call_id, bool active) = 0;
    virtual void incoming_call(int call_id, const QString& remote_uri) = 0;
    virtual void transfer_status_changed(int call_id, int status_code, const QString& reason) = 0;
    virtual void audio_devices_ready(const QStringList& capture, const QStringList& playback) = 0;
    virtual void audio_levels_changed(int call_id, int first_level, int second_level) = 0;
    virtual void codecs_ready(const CodecPriorities& codecs) = 0;
    virtual void call_end_reason(int call_id, int sip_code, const QString& reason) = 0;
    // The devices a call's audio goes through (call 0: the ones the next call will take), by
    // their names in the device lists; sent when a call's audio starts and whenever a device
    // list change moved it.
    virtual void audio_route_changed(int call_id, const QString& input, const QString& output) = 0;
    // About once a second for each call whose audio runs.
    virtual void call_quality_changed(int call_id, const CallQuality& quality) = 0;
    // The microphone is muted and has heard speech for a while: the user is talking to nobody.
    virtual void muted_speech(int call_id) = 0;
    // The call ringing in is marked as intercom (paging) by the PBX: to be answered after
    // `after_s` seconds (0: at once); `answered`: the engine answered it already, as its
    // incoming-call policy asks. Sent just before its incoming_call.
    virtual void intercom_call(int call_id, int after_s, bool answered) = 0;
    // A call was refused the moment it came in, as the incoming-call policy asks ("Não
    // perturbe"): nothing rang, and nothing else of it is reported.
    virtual void incoming_refused(int call_id, const QString& remote_uri) = 0;
};

// The engine itself: run() is its thread's whole life, from the SIP library's start to its
// end, and returns once a shutdown command was handled.
class EngineCore {
public:
    virtual ~EngineCore() = default;
    virtual void run() = 0;
};

// The request URI for `number` under the account `cfg`.
inline QString request_uri(const QString& number, const PabxConfig& cfg) {
    return QStringLiteral("sip:%1@%2:%3;transport=%4")
        .arg(number, cfg.server, QString::number(cfg.port), cfg.transport);
}

// The module's one entry: a new engine reporting to `host`, which outlives it.
using EngineFactory = EngineCore* (*)(EngineHost* host);
inline constexpr char ENGINE_FACTORY[] = "nivo_engine_create";

} // namespace nivo
