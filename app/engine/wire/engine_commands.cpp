/*
 * Gives a queued engine command its readable forms: the bare name, and the name with its
 * arguments. Both come from a single visitor that turns whichever alternative the variant holds
 * into a name, a list of strings and a mark for whether there is anything to show. The public
 * functions only pick from that result or join it, so a command's name cannot differ between the
 * two. Nothing here keeps state or changes the command.
 */
#include "app/engine/wire/engine_commands.h"

namespace nivo {

namespace {

QString flag(bool value) {
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// RFC2833 leaves the switch and takes the final return, as would a value outside the enumeration,
// so every path gives a name. With no default case, a compiler that checks switches can point out
// an enumerator added later.
QString dtmf_name(DtmfMode mode) {
    switch (mode) {
    case DtmfMode::SIP_INFO:
        return QStringLiteral("info");
    case DtmfMode::INBAND:
        return QStringLiteral("inband");
    case DtmfMode::RFC2833:
        break;
    }
    return QStringLiteral("rfc2833");
}

// Inherits from every lambda it is given and brings their call operators into one overload set, so
// std::visit picks the lambda by the type of the alternative held.
template <class... Ts> struct Overloaded : Ts... { using Ts::operator()...; };
template <class... Ts> Overloaded(Ts...) -> Overloaded<Ts...>;

struct Described {
    QString name;
    QStringList args;
    bool carries = false; // whether the command carries anything to show after the name
};

// std::visit must be able to call the visitor for each alternative and get the same return type,
// so a command added to EngineCommand without a lambda here does not compile.
Described describe(const EngineCommand& command) {
    return std::visit(
        Overloaded{
            [](const cmd::Connect&) {
                return Described{QStringLiteral("connect"), {}};
            },
            [](const cmd::Disconnect&) {
                return Described{QStringLiteral("disconnect"), {}};
            },
            [](const cmd::Shutdown&) {
                return Described{QStringLiteral("shutdown"), {}};
            },
            [](const cmd::MakeCall& c) {
                // The request_id is left out, so two calls placed to the same number give the same
                // text.
                return Described{QStringLiteral("make_call"), {c.number}, true};
            },
            [](const cmd::Answer& c) {
                return Described{QStringLiteral("answer"), {QString::number(c.call_id)}, true};
            },
            [](const cmd::Reject& c) {
                return Described{QStringLiteral("reject"), {QString::number(c.call_id)}, true};
            },
            [](const cmd::Hangup& c) {
                return Described{QStringLiteral("hangup"), {QString::number(c.call_id)}, true};
            },
            [](const cmd::Hold& c) {
                // Call id first, then the wanted state: taking call 4 off hold reads
                // "hold:4,false".
                return Described{
                    QStringLiteral("hold"), {QString::number(c.call_id), flag(c.hold)}, true};
            },
            [](const cmd::Mute& c) {
                return Described{QStringLiteral("mute"), {flag(c.muted)}, true};
            },
            [](const cmd::Dtmf& c) {
                return Described{
                    QStringLiteral("dtmf"), {QString::number(c.call_id), c.digits}, true};
            },
            [](const cmd::BlindTransfer& c) {
                return Described{
                    QStringLiteral("blind_transfer"), {QString::number(c.call_id), c.target}, true};
            },
            [](const cmd::AssistedStart& c) {
                return Described{
                    QStringLiteral("assisted_start"), {QString::number(c.call_id), c.target}, true};
            },
            [](const cmd::AssistedComplete& c) {
                // The primary call comes before the consultation: with ids 3 and 5 the text is
                // "assisted_complete:3,5".
                return Described{QStringLiteral("assisted_complete"),
                                 {QString::number(c.primary_id), QString::number(c.consult_id)},
                                 true};
            },
            [](const cmd::AssistedCancel& c) {
                return Described{QStringLiteral("assisted_cancel"),
                                 {QString::number(c.primary_id), QString::number(c.consult_id)},
                                 true};
            },
            [](const cmd::ListAudioDevices&) {
                return Described{QStringLiteral("list_audio_devices"), {}};
            },
            [](const cmd::SetAudioDevices& c) {
                return Described{
                    QStringLiteral("set_audio_devices"), {c.input_name, c.output_name}, true};
            },
            [](const cmd::ListCodecs&) {
                return Described{QStringLiteral("list_codecs"), {}};
            },
            [](const cmd::SetCodecs& c) {
                // The list itself becomes the arguments, one per codec. It may be empty, and
                // `carries` is still true, so the text is then "set_codecs:" with nothing after
                // the colon.
                return Described{QStringLiteral("set_codecs"), c.codecs, true};
            },
            [](const cmd::SetDtmfMode& c) {
                return Described{QStringLiteral("set_dtmf_mode"), {dtmf_name(c.mode)}, true};
            },
            [](const cmd::RefreshRegistration&) {
                return Described{QStringLiteral("refresh_registration"), {}};
            },
            [](const cmd::SetIncomingPolicy& c) {
                // The order is do-not-disturb, then intercom: "set_incoming_policy:true,false"
                // refuses calls and answers no intercom by itself.
                return Described{
                    QStringLiteral("set_incoming_policy"),
                    {flag(c.policy.do_not_disturb), flag(c.policy.auto_answer_intercom)},
                    true};
            },
        },
        command);
}

} // namespace

QString command_name(const EngineCommand& command) {
    return describe(command).name;
}

QString command_text(const EngineCommand& command) {
    const Described d = describe(command);
    // The test is on `carries`, not on an empty list, so the colon tells a command sent with an
    // empty value from one that has no value at all.
    return d.carries ? d.name + QLatin1Char(':') + d.args.join(QLatin1Char(',')) : d.name;
}

} // namespace nivo
