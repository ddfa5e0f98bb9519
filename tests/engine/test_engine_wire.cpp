// What crosses between the window and an engine in a process of its own: every command and
// every report reads back as it was sent, secrets the engine does not need never cross, and a
// frame that is not exactly one known message is refused.
#include "app/engine/wire/engine_wire.h"

#include <QtEndian>
#include <QtTest>

#include <set>

using namespace nivo;

namespace {

// Each EngineHost call as one line of text.
class RecordingHost final : public EngineHost {
public:
    QStringList lines;

    std::optional<EngineCommand> next_command(int) override { return std::nullopt; }
    bool wake_on_command(std::function<void()>) override { return false; }
    void stop_waking() override {}
    void heartbeat(Beat beat) override { add("heartbeat", {static_cast<int>(beat)}); }
    void registration_state_changed(int code, const QString& reason, bool active) override {
        add("registration", {code, reason, active});
    }
    void transport_ports_changed(const TransportPorts& p) override {
        add("ports", {p.udp, p.tcp, p.tls});
    }
    void error_occurred(const QString& message) override { add("error", {message}); }
    void call_failed(const QString& message) override { add("call_failed", {message}); }
    void call_state_changed(int id, const QString& state, const QString& uri,
                            const QString& reason) override {
        add("call_state", {id, state, uri, reason});
    }
    void call_media_active(int id) override { add("media_active", {id}); }
    void call_srtp_changed(int id, bool active) override { add("srtp", {id, active}); }
    void incoming_call(int id, const QString& uri) override { add("incoming", {id, uri}); }
    void transfer_status_changed(int id, int code, const QString& reason) override {
        add("transfer", {id, code, reason});
    }
    void audio_devices_ready(const QStringList& capture, const QStringList& playback) override {
        add("devices", {capture.join('|'), playback.join('|')});
    }
    void audio_levels_changed(int id, int first, int second) override {
        add("levels", {id, first, second});
    }
    void codecs_ready(const CodecPriorities& codecs) override {
        QStringList parts;
        for (const auto& [name, priority] : codecs)
            parts << name + '=' + QString::number(priority);
        add("codecs", {parts.join('|')});
    }
    void call_end_reason(int id, int code, const QString& reason) override {
        add("end_reason", {id, code, reason});
    }
    void audio_route_changed(int id, const QString& input, const QString& output) override {
        add("route", {id, input, output});
    }
    void call_quality_changed(int id, const CallQuality& q) override {
        add("quality", {id, q.rating, q.received_loss, q.sent_loss, q.late, q.jitter_ms,
                        q.far_jitter_ms, q.round_trip_ms, q.jitter_buffer_ms, q.codec});
    }
    void muted_speech(int id) override { add("muted_speech", {id}); }
    void intercom_call(int id, int after_s, bool answered) override {
        add("intercom", {id, after_s, answered});
    }
    void incoming_refused(int id, const QString& uri) override { add("refused", {id, uri}); }

private:
    void add(const char* name, const QVariantList& values) {
        QStringList parts;
        for (const QVariant& v : values)
            parts << v.toString();
        lines << QString::fromLatin1(name) + ':' + parts.join(',');
    }
};

// The payload of a frame made by this build.
QByteArray payload_of(const QByteArray& frame) {
    return frame.mid(4);
}

PabxConfig account() {
    PabxConfig cfg;
    cfg.server = QStringLiteral("pbx.example.com");
    cfg.port = 5061;
    cfg.transport = QStringLiteral("tls");
    cfg.username = QStringLiteral("1001");
    cfg.password = QStringLiteral("sênha\"com'aspas");
    cfg.audio_input = QStringLiteral("Microfone USB");
    cfg.audio_output = QStringLiteral("Fone");
    cfg.tls_fingerprint = QStringLiteral("AB:CD");
    cfg.codecs = {QStringLiteral("G722/16000/1"), QStringLiteral("PCMA/8000/1")};
    cfg.dtmf_mode = QStringLiteral("inband");
    cfg.srtp_mandatory = true;
    cfg.nivo_token = QStringLiteral("token-do-painel");
    cfg.sip_nome = QStringLiteral("Ana");
    return cfg;
}

std::vector<EngineCommand> every_command() {
    return {cmd::Connect{account()},
            cmd::Disconnect{},
            cmd::Shutdown{},
            cmd::MakeCall{QStringLiteral("*97#")},
            cmd::Answer{3},
            cmd::Reject{4},
            cmd::Hangup{5},
            cmd::Hold{6, true},
            cmd::Mute{true},
            cmd::Dtmf{7, QStringLiteral("12#")},
            cmd::BlindTransfer{8, QStringLiteral("2002")},
            cmd::AssistedStart{9, QStringLiteral("2003")},
            cmd::AssistedComplete{9, 10},
            cmd::AssistedCancel{11, 12},
            cmd::ListAudioDevices{},
            cmd::SetAudioDevices{QStringLiteral("Mic ç"), QString()},
            cmd::ListCodecs{},
            cmd::SetCodecs{{QStringLiteral("PCMU/8000/1")}},
            cmd::SetDtmfMode{QStringLiteral("sipinfo")},
            cmd::RefreshRegistration{},
            cmd::SetIncomingPolicy{IncomingPolicy{true, false}}};
}

std::vector<std::pair<EngineReport, QString>> every_report() {
    return {
        {report::Registration{401, QStringLiteral("usuário ou senha incorretos"), false},
         QStringLiteral("registration:401,usuário ou senha incorretos,false")},
        {report::Ports{{TransportPorts::OUTGOING_ONLY, 0, 5061}},
         QStringLiteral("ports:-2,0,5061")},
        {report::Error{QStringLiteral("falha")}, QStringLiteral("error:falha")},
        {report::CallFailed{QStringLiteral("Ocupado")}, QStringLiteral("call_failed:Ocupado")},
        {report::CallState{1, QStringLiteral("CONFIRMED"), QStringLiteral("<sip:201@pbx>"),
                           QString()},
         QStringLiteral("call_state:1,CONFIRMED,<sip:201@pbx>,")},
        {report::MediaActive{2}, QStringLiteral("media_active:2")},
        {report::Srtp{3, true}, QStringLiteral("srtp:3,true")},
        {report::Incoming{4, QStringLiteral("\"Zé\" <sip:202@pbx>")},
         QStringLiteral("incoming:4,\"Zé\" <sip:202@pbx>")},
        {report::TransferStatus{5, 603, QStringLiteral("Decline")},
         QStringLiteral("transfer:5,603,Decline")},
        {report::AudioDevices{{QStringLiteral("a"), QStringLiteral("b")}, {}},
         QStringLiteral("devices:a|b,")},
        {report::AudioLevels{6, 40, 0}, QStringLiteral("levels:6,40,0")},
        {report::Codecs{{{QStringLiteral("PCMA/8000/1"), 2}, {QStringLiteral("opus"), -1}}},
         QStringLiteral("codecs:PCMA/8000/1=2|opus=-1")},
        {report::EndReason{7, 0, QString()}, QStringLiteral("end_reason:7,0,")},
        {report::Heartbeat{EngineHost::Beat::BOUNDED_WAIT}, QStringLiteral("heartbeat:1")},
        {report::AudioRoute{8, QStringLiteral("Fone USB"), QString()},
         QStringLiteral("route:8,Fone USB,")},
        {report::Quality{
             9, CallQuality{3.5, 10.25, -1, 0.5, 12, -1, 40.5, 60, QStringLiteral("PCMA/8000")}},
         QStringLiteral("quality:9,3.5,10.25,-1,0.5,12,-1,40.5,60,PCMA/8000")},
        {report::MutedSpeech{10}, QStringLiteral("muted_speech:10")},
        {report::Intercom{11, 3, false}, QStringLiteral("intercom:11,3,false")},
        {report::Intercom{12, 0, true}, QStringLiteral("intercom:12,0,true")},
        {report::Refused{13, QStringLiteral("<sip:203@pbx>")},
         QStringLiteral("refused:13,<sip:203@pbx>")},
    };
}

} // namespace

class TestEngineWire : public QObject {
    Q_OBJECT
private slots:
    void every_command_reads_back_as_sent() {
        std::set<std::size_t> kinds;
        for (const EngineCommand& sent : every_command()) {
            kinds.insert(sent.index());
            const std::optional<EngineCommand> read =
                wire::read_command(payload_of(wire::frame_command(sent)));
            QVERIFY2(read, qPrintable(command_text(sent)));
            QCOMPARE(read->index(), sent.index());
            QCOMPARE(command_text(*read), command_text(sent));
        }
        QCOMPARE(kinds.size(), std::variant_size_v<EngineCommand>);
    }

    // The account crosses with what the engine needs of it and nothing else.
    void connect_carries_the_account_but_not_the_panel_token() {
        const PabxConfig sent = account();
        const auto read = wire::read_command(payload_of(wire::frame_command(cmd::Connect{sent})));
        QVERIFY(read);
        const PabxConfig got = std::get<cmd::Connect>(*read).cfg;
        QCOMPARE(got.server, sent.server);
        QCOMPARE(got.port, sent.port);
        QCOMPARE(got.transport, sent.transport);
        QCOMPARE(got.username, sent.username);
        QCOMPARE(got.password, sent.password);
        QCOMPARE(got.audio_input, sent.audio_input);
        QCOMPARE(got.audio_output, sent.audio_output);
        QCOMPARE(got.tls_fingerprint, sent.tls_fingerprint);
        QCOMPARE(got.codecs, sent.codecs);
        QCOMPARE(got.dtmf_mode, sent.dtmf_mode);
        QCOMPARE(got.srtp_mandatory, sent.srtp_mandatory);
        QVERIFY(got.nivo_token.isEmpty());
        QVERIFY(got.sip_nome.isEmpty());
        QVERIFY(!wire::frame_command(cmd::Connect{sent}).contains("token-do-painel"));
    }

    void every_report_reaches_the_host_as_sent() {
        std::set<std::size_t> kinds;
        for (const auto& [sent, line] : every_report()) {
            kinds.insert(sent.index());
            const std::optional<EngineReport> read =
                wire::read_report(payload_of(wire::frame_report(sent)));
            QVERIFY2(read, qPrintable(line));
            RecordingHost host;
            deliver(*read, host);
            QCOMPARE(host.lines, QStringList{line});
        }
        QCOMPARE(kinds.size(), std::variant_size_v<EngineReport>);
    }

    // Cut short, with a byte too many, of an unknown kind or with a value out of range: none
    // of them is a message.
    void broken_payloads_are_refused() {
        for (const EngineCommand& command : every_command()) {
            const QByteArray whole = payload_of(wire::frame_command(command));
            for (qsizetype cut = 0; cut < whole.size(); ++cut)
                QVERIFY2(!wire::read_command(whole.left(cut)),
                         qPrintable(command_text(command) + QStringLiteral(" cut at ") +
                                    QString::number(cut)));
            QVERIFY(!wire::read_command(whole + '\0'));
        }
        QVERIFY(!wire::read_command(QByteArray(1, char(std::variant_size_v<EngineCommand>))));
        QVERIFY(!wire::read_report(QByteArray(1, char(std::variant_size_v<EngineReport>))));
        QByteArray beat = payload_of(wire::frame_report(report::Heartbeat{}));
        beat[beat.size() - 1] = char(7);
        QVERIFY(!wire::read_report(beat));
    }

    // A list that claims more elements than its frame could hold is refused at once, without
    // reserving room for them.
    void a_list_longer_than_its_frame_is_refused() {
        QByteArray payload = payload_of(wire::frame_report(report::AudioDevices{}));
        // Kind, then the capture list's count, then the playback list's.
        qToBigEndian<quint32>(0xFFFFFFFFu, payload.data() + 1);
        QVERIFY(!wire::read_report(payload));
        QByteArray codecs = payload_of(wire::frame_report(report::Codecs{}));
        qToBigEndian<quint32>(0x40000000u, codecs.data() + 1);
        QVERIFY(!wire::read_report(codecs));
    }

    // Frames come out whole and in order however the stream is cut up.
    void frames_survive_any_cutting_of_the_stream() {
        QByteArray stream;
        QStringList sent;
        for (const EngineCommand& command : every_command()) {
            stream += wire::frame_command(command);
            sent << command_text(command);
        }
        for (int piece : {1, 3, 7, 64, 100000}) {
            wire::FrameReader reader;
            QStringList got;
            for (qsizetype at = 0; at < stream.size(); at += piece) {
                reader.append(stream.mid(at, piece));
                while (const std::optional<QByteArray> payload = reader.next()) {
                    const auto command = wire::read_command(*payload);
                    QVERIFY(command);
                    got << command_text(*command);
                }
            }
            QCOMPARE(got, sent);
            QVERIFY(!reader.broken());
        }
    }

    void an_oversized_frame_breaks_the_stream() {
        wire::FrameReader reader;
        QByteArray length(4, '\0');
        qToBigEndian<quint32>(wire::MAX_FRAME_BYTES + 1, length.data());
        reader.append(length);
        QVERIFY(!reader.next());
        QVERIFY(reader.broken());
        reader.append(wire::frame_command(cmd::Shutdown{}));
        QVERIFY(!reader.next());
    }
};

QTEST_GUILESS_MAIN(TestEngineWire)
#include "test_engine_wire.moc"
