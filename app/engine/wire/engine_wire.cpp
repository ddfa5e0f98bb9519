/*
 * Turns commands and reports into length-prefixed frames and back. A payload is one byte with the
 * message's position in its variant, then its fields in the order its `fields` overload visits
 * them; writing and reading run the same overload with `put` or `get`, so their layouts cannot
 * drift apart. On the receiving side FrameReader cuts payloads out of the byte stream, and `read`
 * rebuilds a message from each. Read errors gather in the stream's status, which `read` checks at
 * the end. Both ends need the same variant order and the same field lists.
 */
#include "app/engine/wire/engine_wire.h"

#include <QDataStream>
#include <QIODevice>
#include <QtEndian>

#include <type_traits>

namespace nivo {

namespace {

// Both ends are the same install; the version only pins Qt's own encodings.
constexpr QDataStream::Version STREAM_VERSION = QDataStream::Qt_6_4;

// Each message's fields, once, for writing and for reading alike.
template <typename V> void fields(EngineAccount& a, V&& v) {
    // The order of these calls is the order of the bytes, for this and every overload below.
    v(a.server);
    v(a.port);
    v(a.transport);
    v(a.username);
    v(a.password);
    v(a.audio_input);
    v(a.audio_output);
    v(a.tls_fingerprint);
    v(a.codecs);
    v(a.dtmf_mode);
    v(a.srtp_mandatory);
}
template <typename V> void fields(cmd::Connect& c, V&& v) {
    fields(c.account, v);
}
// A command without data still needs an overload, since both directions are compiled for every
// alternative. Its payload is the index byte alone: Disconnect, index 1, is framed as 00 00 00 01
// 01.
template <typename V> void fields(cmd::Disconnect&, V&&) {}
template <typename V> void fields(cmd::Shutdown&, V&&) {}
template <typename V> void fields(cmd::MakeCall& c, V&& v) {
    v(c.number);
    v(c.request_id);
}
template <typename V> void fields(cmd::Answer& c, V&& v) {
    v(c.call_id);
}
template <typename V> void fields(cmd::Reject& c, V&& v) {
    v(c.call_id);
}
template <typename V> void fields(cmd::Hangup& c, V&& v) {
    v(c.call_id);
}
template <typename V> void fields(cmd::Hold& c, V&& v) {
    v(c.call_id);
    v(c.hold);
}
template <typename V> void fields(cmd::Mute& c, V&& v) {
    v(c.muted);
}
template <typename V> void fields(cmd::Dtmf& c, V&& v) {
    v(c.call_id);
    v(c.digits);
}
template <typename V> void fields(cmd::BlindTransfer& c, V&& v) {
    v(c.call_id);
    v(c.target);
}
template <typename V> void fields(cmd::AssistedStart& c, V&& v) {
    v(c.call_id);
    v(c.target);
    v(c.request_id);
}
template <typename V> void fields(cmd::AssistedComplete& c, V&& v) {
    v(c.primary_id);
    v(c.consult_id);
}
template <typename V> void fields(cmd::AssistedCancel& c, V&& v) {
    v(c.primary_id);
    v(c.consult_id);
}
template <typename V> void fields(cmd::ListAudioDevices&, V&&) {}
template <typename V> void fields(cmd::SetAudioDevices& c, V&& v) {
    v(c.input_name);
    v(c.output_name);
}
template <typename V> void fields(cmd::ListCodecs&, V&&) {}
template <typename V> void fields(cmd::SetCodecs& c, V&& v) {
    v(c.codecs);
}
template <typename V> void fields(cmd::SetDtmfMode& c, V&& v) {
    v(c.mode);
}
template <typename V> void fields(cmd::RefreshRegistration&, V&&) {}
template <typename V> void fields(cmd::SetIncomingPolicy& c, V&& v) {
    // The policy's members are listed one by one; one added to IncomingPolicy but not here would
    // still compile, and would arrive with its default value.
    v(c.policy.do_not_disturb);
    v(c.policy.auto_answer_intercom);
}

template <typename V> void fields(report::Registration& r, V&& v) {
    v(r.state);
    v(r.code);
    v(r.phrase);
    v(r.cause);
}
template <typename V> void fields(report::Ports& r, V&& v) {
    v(r.ports.udp);
    v(r.ports.tcp);
    v(r.ports.tls);
}
template <typename V> void fields(report::Error& r, V&& v) {
    v(r.message);
}
template <typename V> void fields(report::CallFailed& r, V&& v) {
    v(r.request_id);
    v(r.message);
}
template <typename V> void fields(report::CallState& r, V&& v) {
    v(r.call_id);
    v(r.stage);
    v(r.remote_uri);
    v(r.last_reason);
    v(r.request_id);
}
template <typename V> void fields(report::MediaActive& r, V&& v) {
    v(r.call_id);
}
template <typename V> void fields(report::Srtp& r, V&& v) {
    v(r.call_id);
    v(r.active);
}
template <typename V> void fields(report::Incoming& r, V&& v) {
    v(r.call_id);
    v(r.remote_uri);
}
template <typename V> void fields(report::TransferStatus& r, V&& v) {
    v(r.call_id);
    v(r.status_code);
    v(r.reason);
}
template <typename V> void fields(report::AudioDevices& r, V&& v) {
    v(r.capture);
    v(r.playback);
}
template <typename V> void fields(report::AudioLevels& r, V&& v) {
    v(r.call_id);
    v(r.first_level);
    v(r.second_level);
}
template <typename V> void fields(report::Codecs& r, V&& v) {
    v(r.codecs);
}
template <typename V> void fields(report::EndReason& r, V&& v) {
    v(r.call_id);
    v(r.sip_code);
    v(r.reason);
}
template <typename V> void fields(report::Heartbeat& r, V&& v) {
    v(r.beat);
}
template <typename V> void fields(report::AudioRoute& r, V&& v) {
    v(r.call_id);
    v(r.input);
    v(r.output);
}
template <typename V> void fields(report::Quality& r, V&& v) {
    v(r.call_id);
    // As with the policy, a figure missing from this list would reach the window as its default.
    // The -1 for "not known yet" travels as an ordinary number.
    v(r.quality.rating);
    v(r.quality.received_loss);
    v(r.quality.sent_loss);
    v(r.quality.late);
    v(r.quality.jitter_ms);
    v(r.quality.far_jitter_ms);
    v(r.quality.round_trip_ms);
    v(r.quality.jitter_buffer_ms);
    v(r.quality.codec);
}
template <typename V> void fields(report::MutedSpeech& r, V&& v) {
    v(r.call_id);
}
template <typename V> void fields(report::Intercom& r, V&& v) {
    v(r.call_id);
    v(r.after_s);
    v(r.answered);
}
template <typename V> void fields(report::Refused& r, V&& v) {
    v(r.call_id);
    v(r.remote_uri);
}

// Enumerations go as their number, and only a known one reads back: `LAST` is the highest.
template <typename E, E LAST> void put_enum(QDataStream& out, E value) {
    out << static_cast<quint8>(value);
}
template <typename E, E LAST> void get_enum(QDataStream& in, E& value) {
    quint8 n = 0;
    in >> n;
    // Only the upper end is checked, so the enumerators must run from 0 to LAST without gaps. For
    // Beat, whose last is STOPPED (2), a 3 marks the stream corrupt; the value is still assigned
    // below, but `read` then drops the whole message.
    if (n > static_cast<quint8>(LAST))
        in.setStatus(QDataStream::ReadCorruptData);
    value = static_cast<E>(n);
}
// Defines plain functions, which overload resolution prefers to the generic templates below. An
// enumeration without a line here would go through those, with no range check.
#define NIVO_WIRE_ENUM(E, LAST)                                                                    \
    void put(QDataStream& out, E value) {                                                          \
        put_enum<E, LAST>(out, value);                                                             \
    }                                                                                              \
    void get(QDataStream& in, E& value) {                                                          \
        get_enum<E, LAST>(in, value);                                                              \
    }
// Each line must name the highest enumerator: one added after it is refused by the reader until it
// is named here.
NIVO_WIRE_ENUM(report::Beat, report::Beat::STOPPED)
NIVO_WIRE_ENUM(Transport, Transport::TLS)
NIVO_WIRE_ENUM(DtmfMode, DtmfMode::INBAND)
NIVO_WIRE_ENUM(RegistrationState, RegistrationState::FAILED)
NIVO_WIRE_ENUM(RegistrationCause, RegistrationCause::NO_NETWORK)
NIVO_WIRE_ENUM(CallStage, CallStage::Disconnected)
#undef NIVO_WIRE_ENUM
// Lists are read one element at a time, and no longer than what is left could hold: Qt's own
// reading reserves the count it is sent first, and a count of four thousand million from a
// broken or hostile engine would take the window down with it.
bool fits(QDataStream& in, quint32 count, qint64 least_bytes_each) {
    // A count that failed to read is not worth testing, and the stream already holds its error.
    if (in.status() != QDataStream::Ok)
        return false;
    // A lower bound only. With 12 bytes left, five strings of at least 4 bytes would need 20, so
    // the count is refused before any element is read. The product is taken in 64 bits, where no
    // 32-bit count can overflow it.
    if (static_cast<qint64>(count) * least_bytes_each > in.device()->bytesAvailable()) {
        in.setStatus(QDataStream::ReadCorruptData);
        return false;
    }
    return true;
}
// Must stay above read_alternative: declared after it, this overload would not be found for a Qt
// type, and the generic `get` would quietly use Qt's own list reading. Writing needs no
// counterpart, as Qt writes the same count and elements.
void get(QDataStream& in, QStringList& list) {
    quint32 count = 0;
    in >> count;
    list.clear();
    // An empty string still takes the 4 bytes of its length.
    if (!fits(in, count, 4))
        return;
    for (quint32 i = 0; i < count && in.status() == QDataStream::Ok; ++i) {
        QString item;
        in >> item;
        list.append(item);
    }
}
void get(QDataStream& in, CodecPriorities& list) {
    quint32 count = 0;
    in >> count;
    list.clear();
    // 4 bytes for the string's length and 4 for the priority.
    if (!fits(in, count, 8))
        return;
    // The status is tested on each turn because longer strings can use up the payload before the
    // count is reached.
    for (quint32 i = 0; i < count && in.status() == QDataStream::Ok; ++i) {
        QString codec;
        qint32 priority = 0;
        in >> codec >> priority;
        list.append({codec, priority});
    }
}
template <typename T> void put(QDataStream& out, const T& value) {
    out << value;
}
template <typename T> void get(QDataStream& in, T& value) {
    in >> value;
}

template <typename Variant> QByteArray frame(const Variant& message) {
    QByteArray payload;
    {
        QDataStream out(&payload, QIODevice::WriteOnly);
        out.setVersion(STREAM_VERSION);
        // The index is the alternative's place in the variant, so inserting a type in the middle
        // renumbers those after it. One byte has room for 256 alternatives.
        out << static_cast<quint8>(message.index());
        std::visit(
            [&out](const auto& m) {
                // `fields` takes a mutable reference because reading shares it; the visitor passed
                // here takes each field as const, so the message is not changed.
                auto& fields_of = const_cast<std::decay_t<decltype(m)>&>(m);
                fields(fields_of, [&out](const auto& f) { put(out, f); });
            },
            message);
    }
    QByteArray framed(4, '\0');
    // The length counts the payload without these 4 bytes: Mute{true} has the payload 08 01 and is
    // framed as 00 00 00 02 08 01.
    qToBigEndian<quint32>(static_cast<quint32>(payload.size()), framed.data());
    return framed + payload;
}

// Turns the index known at run time into a type known at compile time by trying I = 0, 1, 2 and so
// on. Index 3 passes three instances and builds a MakeCall; an index past the last alternative
// gives nothing.
template <typename Variant, std::size_t I = 0>
std::optional<Variant> read_alternative(std::size_t index, QDataStream& in) {
    if constexpr (I < std::variant_size_v<Variant>) {
        if (index != I)
            return read_alternative<Variant, I + 1>(index, in);
        // Value-initialised, so no field is left indeterminate if reading stops early.
        std::variant_alternative_t<I, Variant> message{};
        fields(message, [&in](auto& f) { get(in, f); });
        return Variant(std::in_place_index<I>, std::move(message));
    } else {
        return std::nullopt;
    }
}

template <typename Variant> std::optional<Variant> read(const QByteArray& payload) {
    QDataStream in(payload);
    in.setVersion(STREAM_VERSION);
    quint8 index = 0;
    in >> index;
    if (in.status() != QDataStream::Ok)
        return std::nullopt;
    // A message comes back even when one of its fields failed to read, hence the status test
    // below. As a command, 08 01 is Mute{true}; 08 alone runs out of bytes and 08 01 00 leaves one
    // over, and both are refused.
    std::optional<Variant> message = read_alternative<Variant>(index, in);
    // Exactly one whole message: nothing missing, nothing left over.
    if (!message || in.status() != QDataStream::Ok || !in.atEnd())
        return std::nullopt;
    return message;
}

} // namespace

namespace wire {

QByteArray frame_command(const EngineCommand& command) {
    return frame(command);
}

QByteArray frame_report(const EngineReport& report) {
    return frame(report);
}

std::optional<EngineCommand> read_command(const QByteArray& payload) {
    return read<EngineCommand>(payload);
}

// Report indexes overlap the commands': 8 is TransferStatus here and Mute there, so the caller
// must know which way a payload was travelling. Like read_command, it takes the payload without
// its length prefix.
std::optional<EngineReport> read_report(const QByteArray& payload) {
    return read<EngineReport>(payload);
}

// Meant to be called until it gives nothing, as one append may complete several frames. Nothing
// can also mean a broken stream, which broken() tells apart.
std::optional<QByteArray> FrameReader::next() {
    if (_broken || _buffer.size() < 4)
        return std::nullopt;
    const quint32 length = qFromBigEndian<quint32>(_buffer.constData());
    // Checked before waiting for the payload, so an absurd length does not keep the buffer
    // growing. The mark is never cleared: with a wrong length, the start of the next frame is
    // unknown.
    if (length > MAX_FRAME_BYTES) {
        _broken = true;
        _buffer.clear();
        return std::nullopt;
    }
    // The sum cannot wrap, since the length is at most MAX_FRAME_BYTES by now.
    if (static_cast<quint64>(_buffer.size()) < 4u + length)
        return std::nullopt;
    QByteArray payload = _buffer.mid(4, static_cast<qsizetype>(length));
    // Removes prefix and payload together, so the next frame's length is again at offset 0.
    _buffer.remove(0, static_cast<qsizetype>(4 + length));
    return payload;
}

} // namespace wire

} // namespace nivo
