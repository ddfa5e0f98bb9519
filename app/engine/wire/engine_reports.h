#pragma once

#include "app/engine/wire/call_stage.h"

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <variant>

// What the SIP engine tells the window. Each report is a value of its own type, as the commands
// are: a new report is one struct here, one line in the framing (engine_wire.cpp) and one case
// in the window's visitor (SipWorker), and the compiler finds any of the three missing. The
// engine says what happened in its own terms (states, codes, the library's words); what the user
// reads is made on the window's side.
namespace nivo {

using CodecPriorities = QList<QPair<QString, int>>;

// Where the account's registration stands.
enum class RegistrationState : quint8 {
    DISCONNECTED, // no account, or the user disconnected it
    CONNECTING,   // a registration (or a retry of one) under way
    REGISTERED,
    FAILED, // the last attempt failed; the engine tries again by itself
};

// What made an attempt fail, besides the registrar's own answer.
enum class RegistrationCause : quint8 {
    ANSWER,         // the registrar answered with `code` and `phrase`
    CONNECTION,     // the connection failed under it (no route, refused, dropped)
    TLS_CONNECTION, // the same over TLS: most often a certificate neither trusted nor pinned
    NO_NETWORK,     // the library holds the registration while the network is down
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

namespace report {

// The heartbeat the window watches for a wedged engine: the loop came round, a wait the engine
// bounds itself begins, or the loop has stopped.
enum class Beat : quint8 { TURNED, BOUNDED_WAIT, STOPPED };

struct Registration {
    RegistrationState state = RegistrationState::DISCONNECTED;
    int code = 0;   // the registrar's status for the last attempt; 0 when none came
    QString phrase; // its reason phrase, or the library's word for the failure
    RegistrationCause cause = RegistrationCause::ANSWER;
};
struct Ports {
    TransportPorts ports;
};
// Something the engine could not do, in the window's language; written to standard output.
struct Error {
    QString message;
};
// A call placed with `request_id` did not start.
struct CallFailed {
    int request_id = 0;
    QString message;
};
// A call reached a stage (each at most once). The first report of a call placed with a request
// id carries it; 0 on every other.
struct CallState {
    int call_id = 0;
    CallStage stage = CallStage::None;
    QString remote_uri;
    QString last_reason;
    int request_id = 0;
};
struct MediaActive {
    int call_id = 0;
};
struct Srtp {
    int call_id = 0;
    bool active = false;
};
struct Incoming {
    int call_id = 0;
    QString remote_uri;
};
struct TransferStatus {
    int call_id = 0;
    int status_code = 0;
    QString reason;
};
struct AudioDevices {
    QStringList capture;
    QStringList playback;
};
struct AudioLevels {
    int call_id = 0;
    int first_level = 0;
    int second_level = 0;
};
struct Codecs {
    CodecPriorities codecs;
};
// Why a call ended, when it ended on a SIP error or without any answer (code 0), just before
// its Disconnected stage.
struct EndReason {
    int call_id = 0;
    int sip_code = 0;
    QString reason;
};
struct Heartbeat {
    Beat beat = Beat::TURNED;
};
// The devices a call's audio goes through (call 0: the ones the next call will take), by their
// names in the device lists; when a call's audio starts and whenever a device change moved it.
struct AudioRoute {
    int call_id = 0;
    QString input;
    QString output;
};
// About once a second for each call whose audio runs.
struct Quality {
    int call_id = 0;
    CallQuality quality;
};
// The microphone is muted and has heard speech for a while: the user is talking to nobody.
struct MutedSpeech {
    int call_id = 0;
};
// The call ringing in is marked as intercom (paging) by the PBX: to be answered after
// `after_s` seconds (0: at once); `answered`: the engine answered it already, as its
// incoming-call policy asks. Sent just before its Incoming.
struct Intercom {
    int call_id = 0;
    int after_s = 0;
    bool answered = false;
};
// A call was refused the moment it came in, as the incoming-call policy asks ("Não
// perturbe"): nothing rang, and nothing else of it is reported.
struct Refused {
    int call_id = 0;
    QString remote_uri;
};

} // namespace report

using EngineReport =
    std::variant<report::Registration, report::Ports, report::Error, report::CallFailed,
                 report::CallState, report::MediaActive, report::Srtp, report::Incoming,
                 report::TransferStatus, report::AudioDevices, report::AudioLevels, report::Codecs,
                 report::EndReason, report::Heartbeat, report::AudioRoute, report::Quality,
                 report::MutedSpeech, report::Intercom, report::Refused>;

} // namespace nivo
