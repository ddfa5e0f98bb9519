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
// The engine needs the SIP account, the devices, the codecs and the DTMF mode: the presence
// feed's token and the user's display data never leave the window.
template <typename V> void fields(PabxConfig& c, V&& v) {
    v(c.server);
    v(c.port);
    v(c.transport);
    v(c.username);
    v(c.password);
    v(c.audio_input);
    v(c.audio_output);
    v(c.tls_fingerprint);
    v(c.codecs);
    v(c.dtmf_mode);
    v(c.srtp_mandatory);
}
template <typename V> void fields(cmd::Connect& c, V&& v) {
    fields(c.cfg, v);
}
template <typename V> void fields(cmd::Disconnect&, V&&) {}
template <typename V> void fields(cmd::Shutdown&, V&&) {}
template <typename V> void fields(cmd::MakeCall& c, V&& v) {
    v(c.number);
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
    v(c.policy.do_not_disturb);
    v(c.policy.auto_answer_intercom);
}

template <typename V> void fields(report::Registration& r, V&& v) {
    v(r.code);
    v(r.reason);
    v(r.is_active);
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
    v(r.message);
}
template <typename V> void fields(report::CallState& r, V&& v) {
    v(r.call_id);
    v(r.state);
    v(r.remote_uri);
    v(r.last_reason);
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

// Enumerations go as their number, and only a known one reads back.
void put(QDataStream& out, EngineHost::Beat beat) {
    out << static_cast<quint8>(beat);
}
void get(QDataStream& in, EngineHost::Beat& beat) {
    quint8 n = 0;
    in >> n;
    if (n > static_cast<quint8>(EngineHost::Beat::STOPPED))
        in.setStatus(QDataStream::ReadCorruptData);
    beat = static_cast<EngineHost::Beat>(n);
}
// Lists are read one element at a time, and no longer than what is left could hold: Qt's own
// reading reserves the count it is sent first, and a count of four thousand million from a
// broken or hostile engine would take the window down with it.
bool fits(QDataStream& in, quint32 count, qint64 least_bytes_each) {
    if (in.status() != QDataStream::Ok)
        return false;
    if (static_cast<qint64>(count) * least_bytes_each > in.device()->bytesAvailable()) {
        in.setStatus(QDataStream::ReadCorruptData);
        return false;
    }
    return true;
}
void get(QDataStream& in, QStringList& list) {
    quint32 count = 0;
    in >> count;
    list.clear();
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
    if (!fits(in, count, 8))
        return;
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
        out << static_cast<quint8>(message.index());
        std::visit(
            [&out](const auto& m) {
                auto& fields_of = const_cast<std::decay_t<decltype(m)>&>(m);
                fields(fields_of, [&out](const auto& f) { put(out, f); });
            },
            message);
    }
    QByteArray framed(4, '\0');
    qToBigEndian<quint32>(static_cast<quint32>(payload.size()), framed.data());
    return framed + payload;
}

template <typename Variant, std::size_t I = 0>
std::optional<Variant> read_alternative(std::size_t index, QDataStream& in) {
    if constexpr (I < std::variant_size_v<Variant>) {
        if (index != I)
            return read_alternative<Variant, I + 1>(index, in);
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
    std::optional<Variant> message = read_alternative<Variant>(index, in);
    // Exactly one whole message: nothing missing, nothing left over.
    if (!message || in.status() != QDataStream::Ok || !in.atEnd())
        return std::nullopt;
    return message;
}

struct Deliver {
    EngineHost& h;
    void operator()(const report::Registration& r) const {
        h.registration_state_changed(r.code, r.reason, r.is_active);
    }
    void operator()(const report::Ports& r) const { h.transport_ports_changed(r.ports); }
    void operator()(const report::Error& r) const { h.error_occurred(r.message); }
    void operator()(const report::CallFailed& r) const { h.call_failed(r.message); }
    void operator()(const report::CallState& r) const {
        h.call_state_changed(r.call_id, r.state, r.remote_uri, r.last_reason);
    }
    void operator()(const report::MediaActive& r) const { h.call_media_active(r.call_id); }
    void operator()(const report::Srtp& r) const { h.call_srtp_changed(r.call_id, r.active); }
    void operator()(const report::Incoming& r) const { h.incoming_call(r.call_id, r.remote_uri); }
    void operator()(const report::TransferStatus& r) const {
        h.transfer_status_changed(r.call_id, r.status_code, r.reason);
    }
    void operator()(const report::AudioDevices& r) const {
        h.audio_devices_ready(r.capture, r.playback);
    }
    void operator()(const report::AudioLevels& r) const {
        h.audio_levels_changed(r.call_id, r.first_level, r.second_level);
    }
    void operator()(const report::Codecs& r) const { h.codecs_ready(r.codecs); }
    void operator()(const report::EndReason& r) const {
        h.call_end_reason(r.call_id, r.sip_code, r.reason);
    }
    void operator()(const report::Heartbeat& r) const { h.heartbeat(r.beat); }
    void operator()(const report::AudioRoute& r) const {
        h.audio_route_changed(r.call_id, r.input, r.output);
    }
    void operator()(const report::Quality& r) const {
        h.call_quality_changed(r.call_id, r.quality);
    }
    void operator()(const report::MutedSpeech& r) const { h.muted_speech(r.call_id); }
    void operator()(const report::Intercom& r) const {
        h.intercom_call(r.call_id, r.after_s, r.answered);
    }
    void operator()(const report::Refused& r) const { h.incoming_refused(r.call_id, r.remote_uri); }
};

} // namespace

void deliver(const EngineReport& report, EngineHost& host) {
    std::visit(Deliver{host}, report);
}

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

std::optional<EngineReport> read_report(const QByteArray& payload) {
    return read<EngineReport>(payload);
}

std::optional<QByteArray> FrameReader::next() {
    if (_broken || _buffer.size() < 4)
        return std::nullopt;
    const quint32 length = qFromBigEndian<quint32>(_buffer.constData());
    if (length > MAX_FRAME_BYTES) {
        _broken = true;
        _buffer.clear();
        return std::nullopt;
    }
    if (static_cast<quint64>(_buffer.size()) < 4u + length)
        return std::nullopt;
    QByteArray payload = _buffer.mid(4, static_cast<qsizetype>(length));
    _buffer.remove(0, static_cast<qsizetype>(4 + length));
    return payload;
}

} // namespace wire

} // namespace nivo
