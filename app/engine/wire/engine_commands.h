#pragma once

#include "app/engine/wire/engine_account.h"

#include <QString>
#include <QStringList>

#include <variant>

namespace nivo {

// How a call ringing in is met. The engine decides the moment the INVITE arrives, before the
// caller hears anything: a caller who hears ringing and then "busy" takes it for a refusal by
// hand, and a PBX that logs the ringing counts an answered-then-refused attempt. The window
// hands the engine its current policy whenever it changes and before any other command of a
// new engine process, so a restarted engine decides as the one before it did.
struct IncomingPolicy {
    // "Não perturbe": every call refused at once with 486 Busy Here.
    bool do_not_disturb = false;
    // A call the PBX marks as intercom, with answer-after=0 and nothing else going on, is
    // answered at once, without ringing first.
    bool auto_answer_intercom = false;
    bool operator==(const IncomingPolicy& o) const {
        return do_not_disturb == o.do_not_disturb && auto_answer_intercom == o.auto_answer_intercom;
    }
    bool operator!=(const IncomingPolicy& o) const { return !(*this == o); }
};

} // namespace nivo

// What the window asks of the SIP engine. Each command is a value of its own type, so the
// compiler checks that every command sent has a handler and carries what the handler needs;
// there is no command by name that the engine could fail to know.
namespace nivo::cmd {

struct Connect {
    EngineAccount account;
};
struct Disconnect {};
struct Shutdown {};
// `request_id` comes back on the call's first report, or on its failure: the window knows which
// of the calls it placed each one is.
struct MakeCall {
    QString number;
    int request_id = 0;
};
struct Answer {
    int call_id;
};
struct Reject {
    int call_id;
};
struct Hangup {
    int call_id;
};
struct Hold {
    int call_id;
    bool hold;
};
struct Mute {
    bool muted;
};
struct Dtmf {
    int call_id;
    QString digits;
};
struct BlindTransfer {
    int call_id;
    QString target;
};
// The consultation call it places reports `request_id` as MakeCall's does.
struct AssistedStart {
    int call_id;
    QString target;
    int request_id = 0;
};
struct AssistedComplete {
    int primary_id;
    int consult_id;
};
struct AssistedCancel {
    int primary_id;
    int consult_id;
};
struct ListAudioDevices {};
struct SetAudioDevices {
    QString input_name;
    QString output_name;
};
struct ListCodecs {};
struct SetCodecs {
    QStringList codecs;
};
struct SetDtmfMode {
    DtmfMode mode;
};
// The network came back or changed, or the machine woke up.
struct RefreshRegistration {};
struct SetIncomingPolicy {
    IncomingPolicy policy;
};

} // namespace nivo::cmd

namespace nivo {

using EngineCommand =
    std::variant<cmd::Connect, cmd::Disconnect, cmd::Shutdown, cmd::MakeCall, cmd::Answer,
                 cmd::Reject, cmd::Hangup, cmd::Hold, cmd::Mute, cmd::Dtmf, cmd::BlindTransfer,
                 cmd::AssistedStart, cmd::AssistedComplete, cmd::AssistedCancel,
                 cmd::ListAudioDevices, cmd::SetAudioDevices, cmd::ListCodecs, cmd::SetCodecs,
                 cmd::SetDtmfMode, cmd::RefreshRegistration, cmd::SetIncomingPolicy>;

// The command's name in the engine's command table ("connect", "hold", ...).
QString command_name(const EngineCommand& command);
// The name and what the command carries, for logs and tests: "hold:4,true", "make_call:1002",
// "set_codecs:PCMA/8000/1,PCMU/8000/1"; "connect" alone, whose configuration holds secrets.
QString command_text(const EngineCommand& command);

} // namespace nivo
