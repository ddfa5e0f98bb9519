// What crosses between the window and an engine in a process of its own: every command and
// every report reads back as it was sent, secrets the engine does not need never cross, and a
// frame that is not exactly one known message is refused.
#include "app/engine/host/sip_worker.h"
#include "app/engine/wire/engine_wire.h"

#include <QtEndian>
#include <QtTest>

#include <set>

using namespace nivo;

namespace {

// Each report as one line of text: its kind and every field, in order.
struct Describe {
    QString operator()(const report::Registration& r) const {
        return line("registration", {int(r.state), r.code, r.phrase, int(r.cause)});
    }
    QString operator()(const report::Ports& r) const {
        return line("ports", {r.ports.udp, r.ports.tcp, r.ports.tls});
    }
    QString operator()(const report::Error& r) const { return line("error", {r.message}); }
    QString operator()(const report::CallFailed& r) const {
        return line("call_failed", {r.request_id, r.message});
    }
    QString operator()(const report::CallState& r) const {
        return line("call_state", {r.call_id, call_stage_name(r.stage), r.remote_uri, r.last_reason,
                                   r.request_id});
    }
    QString operator()(const report::MediaActive& r) const {
        return line("media_active", {r.call_id});
    }
    QString operator()(const report::Srtp& r) const { return line("srtp", {r.call_id, r.active}); }
    QString operator()(const report::Incoming& r) const {
        return line("incoming", {r.call_id, r.remote_uri});
    }
    QString operator()(const report::TransferStatus& r) const {
        return line("transfer", {r.call_id, r.status_code, r.reason});
    }
    QString operator()(const report::AudioDevices& r) const {
        return line("devices", {r.capture.join('|'), r.playback.join('|')});
    }
    QString operator()(const report::AudioLevels& r) const {
        return line("levels", {r.call_id, r.first_level, r.second_level});
    }
    QString operator()(const report::Codecs& r) const {
        QStringList parts;
        for (const auto& [name, priority] : r.codecs)
            parts << name + '=' + QString::number(priority);
        return line("codecs", {parts.join('|')});
    }
    QString operator()(const report::EndReason& r) const {
        return line("end_reason", {r.call_id, r.sip_code, r.reason});
    }
    QString operator()(const report::Heartbeat& r) const {
        return line("heartbeat", {int(r.beat)});
    }
    QString operator()(const report::AudioRoute& r) const {
        return line("route", {r.call_id, r.input, r.output});
    }
    QString operator()(const report::Quality& r) const {
        const CallQuality& q = r.quality;
        return line("quality",
                    {r.call_id, q.rating, q.received_loss, q.sent_loss, q.late, q.jitter_ms,
                     q.far_jitter_ms, q.round_trip_ms, q.jitter_buffer_ms, q.codec});
    }
    QString operator()(const report::MutedSpeech& r) const {
        return line("muted_speech", {r.call_id});
    }
    QString operator()(const report::Intercom& r) const {
        return line("intercom", {r.call_id, r.after_s, r.answered});
    }
    QString operator()(const report::Refused& r) const {
        return line("refused", {r.call_id, r.remote_uri});
    }

private:
    static QString line(const char* name, const QVariantList& values) {
        QStringList parts;
        for (const QVariant& v : values)
            parts << v.toString();
        return QString::fromLatin1(name) + ':' + parts.join(',');
    }
};

// The payload of a frame made by this build.
QByteArray payload_of(const QByteArray& frame) {
    // Drops the four-byte length that opens a frame. read_command() and read_report() take what
    // follows it, beginning with the kind, which is also what FrameReader::next() hands out.
    return frame.mid(4);
}

EngineAccount account() {
    EngineAccount a;
    a.server = QStringLiteral("pbx.example.com");
    a.port = 5061;
    a.transport = Transport::TLS;
    a.username = QStringLiteral("1001");
    a.password = QStringLiteral("sênha\"com'aspas");
    a.audio_input = QStringLiteral("Microfone USB");
    a.audio_output = QStringLiteral("Fone");
    a.tls_fingerprint = QStringLiteral("AB:CD");
    a.codecs = {QStringLiteral("G722/16000/1"), QStringLiteral("PCMA/8000/1")};
    a.dtmf_mode = DtmfMode::INBAND;
    a.srtp_mandatory = true;
    return a;
}

std::vector<EngineCommand> every_command() {
    return {cmd::Connect{account()},
            cmd::Disconnect{},
            cmd::Shutdown{},
            cmd::MakeCall{QStringLiteral("*97#"), 41},
            cmd::Answer{3},
            cmd::Reject{4},
            cmd::Hangup{5},
            cmd::Hold{6, true},
            cmd::Mute{true},
            cmd::Dtmf{7, QStringLiteral("12#")},
            cmd::BlindTransfer{8, QStringLiteral("2002")},
            cmd::AssistedStart{9, QStringLiteral("2003"), 42},
            cmd::AssistedComplete{9, 10},
            cmd::AssistedCancel{11, 12},
            cmd::ListAudioDevices{},
            cmd::SetAudioDevices{QStringLiteral("Mic ç"), QString()},
            cmd::ListCodecs{},
            cmd::SetCodecs{{QStringLiteral("PCMU/8000/1")}},
            cmd::SetDtmfMode{DtmfMode::SIP_INFO},
            cmd::RefreshRegistration{},
            cmd::SetIncomingPolicy{IncomingPolicy{true, false}}};
}

std::vector<std::pair<EngineReport, QString>> every_report() {
    return {
        {report::Registration{RegistrationState::FAILED, 401, QStringLiteral("Unauthorized"),
                              RegistrationCause::ANSWER},
         QStringLiteral("registration:3,401,Unauthorized,0")},
        {report::Registration{RegistrationState::FAILED, 503, QStringLiteral("io error"),
                              RegistrationCause::TLS_CONNECTION},
         QStringLiteral("registration:3,503,io error,2")},
        {report::Ports{{TransportPorts::OUTGOING_ONLY, 0, 5061}},
         QStringLiteral("ports:-2,0,5061")},
        {report::Error{QStringLiteral("falha")}, QStringLiteral("error:falha")},
        {report::CallFailed{41, QStringLiteral("Ocupado")},
         QStringLiteral("call_failed:41,Ocupado")},
        {report::CallState{1, CallStage::Confirmed, QStringLiteral("<sip:201@pbx>"), QString(), 0},
         QStringLiteral("call_state:1,CONFIRMED,<sip:201@pbx>,,0")},
        {report::CallState{2, CallStage::Calling, QStringLiteral("<sip:202@pbx>"), QString(), 41},
         QStringLiteral("call_state:2,CALLING,<sip:202@pbx>,,41")},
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
        {report::Heartbeat{report::Beat::BOUNDED_WAIT}, QStringLiteral("heartbeat:1")},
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
        // A set, so a second sample of the same kind would not make up for a missing one when the
        // sizes are compared at the end.
        std::set<std::size_t> kinds;
        for (const EngineCommand& sent : every_command()) {
            kinds.insert(sent.index());
            const std::optional<EngineCommand> read =
                wire::read_command(payload_of(wire::frame_command(sent)));
            // Has to come before the optional is dereferenced: on failure QVERIFY2 returns from
            // the slot, and the message names the command that was refused.
            QVERIFY2(read, qPrintable(command_text(sent)));
            QCOMPARE(read->index(), sent.index());
            // This compares only what command_text() prints. The account inside Connect is checked
            // field by field in the next test.
            QCOMPARE(command_text(*read), command_text(sent));
        }
        QCOMPARE(kinds.size(), std::variant_size_v<EngineCommand>);
    }

    // The account crosses whole, and the configuration's edge keeps back what the engine does
    // not need: the presence feed's token and the user's display data.
    void connect_carries_the_account_but_not_the_panel_token() {
        const EngineAccount sent = account();
        const auto read = wire::read_command(payload_of(wire::frame_command(cmd::Connect{sent})));
        QVERIFY(read);
        const EngineAccount got = std::get<cmd::Connect>(*read).account;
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

        PabxConfig cfg;
        cfg.server = QStringLiteral("pbx.example.com");
        cfg.transport = QStringLiteral("tcp");
        cfg.username = QStringLiteral("1001");
        cfg.password = QStringLiteral("segredo");
        cfg.dtmf_mode = QStringLiteral("info");
        cfg.nivo_token = QStringLiteral("token-do-painel");
        cfg.sip_nome = QStringLiteral("Ana Lúcia");
        const QByteArray frame = wire::frame_command(cmd::Connect{engine_account(cfg)});
        QVERIFY(!frame.contains("token-do-painel"));
        QVERIFY(!QString::fromUtf8(frame).contains(QStringLiteral("Ana Lúcia")));
        const EngineAccount edge = engine_account(cfg);
        QCOMPARE(edge.transport, Transport::TCP);
        QCOMPARE(edge.dtmf_mode, DtmfMode::SIP_INFO);
        QCOMPARE(edge.password, cfg.password);
    }

    // The configuration's names, as the file and the PBX give them, map onto the engine's.
    void configuration_names_map_at_the_edge_data() {
        QTest::addColumn<QString>("dtmf");
        QTest::addColumn<int>("mode");
        QTest::newRow("rfc2833") << "rfc2833" << int(DtmfMode::RFC2833);
        QTest::newRow("info") << "info" << int(DtmfMode::SIP_INFO);
        QTest::newRow("inband") << "inband" << int(DtmfMode::INBAND);
        QTest::newRow("empty") << "" << int(DtmfMode::RFC2833);
        QTest::newRow("unknown sends as rfc2833") << "INFO" << int(DtmfMode::RFC2833);
    }
    void configuration_names_map_at_the_edge() {
        QFETCH(QString, dtmf);
        QFETCH(int, mode);
        QCOMPARE(int(dtmf_mode_from_name(dtmf)), mode);
        for (Transport t : {Transport::UDP, Transport::TCP, Transport::TLS})
            QCOMPARE(transport_from_name(transport_name(t)), std::optional<Transport>(t));
        QVERIFY(!transport_from_name(QStringLiteral("sctp")));
        EngineAccount a = account();
        QCOMPARE(request_uri(QStringLiteral("*97#"), a),
                 QStringLiteral("sip:*97#@pbx.example.com:5061;transport=tls"));
    }

    void every_report_reaches_the_host_as_sent() {
        std::set<std::size_t> kinds;
        for (const auto& [sent, line] : every_report()) {
            kinds.insert(sent.index());
            const std::optional<EngineReport> read =
                wire::read_report(payload_of(wire::frame_report(sent)));
            QVERIFY2(read, qPrintable(line));
            QCOMPARE(std::visit(Describe{}, *read), line);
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
        // An enumeration's value past its last.
        QByteArray beat = payload_of(wire::frame_report(report::Heartbeat{}));
        beat[beat.size() - 1] = char(7);
        QVERIFY(!wire::read_report(beat));
        QByteArray state = payload_of(wire::frame_report(report::Registration{}));
        state[1] = char(4);
        QVERIFY(!wire::read_report(state));
    }

    // A list that claims more elements than its frame could hold is refused at once, without
    // reserving room for them.
    void a_list_longer_than_its_frame_is_refused() {
        // Starts from a report with two empty lists, and offset 1 steps over the kind byte to
        // overwrite the first count.
        QByteArray payload = payload_of(wire::frame_report(report::AudioDevices{}));
        // Kind, then the capture list's count, then the playback list's.
        qToBigEndian<quint32>(0xFFFFFFFFu, payload.data() + 1);
        QVERIFY(!wire::read_report(payload));
        // The same for the codec list. 0x40000000 is still positive as a signed 32-bit number,
        // unlike 0xFFFFFFFF, so a test for negative counts would not be enough to refuse it.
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
        // Pieces of 1 and 3 bytes split even the four-byte length, 7 and 64 cut at shifting places
        // within frames, and 100000 delivers many frames in one append.
        for (int piece : {1, 3, 7, 64, 100000}) {
            wire::FrameReader reader;
            QStringList got;
            for (qsizetype at = 0; at < stream.size(); at += piece) {
                reader.append(stream.mid(at, piece));
                // Drained in a loop because one append may complete several frames, or none. An
                // empty result here means only that more bytes are needed, which is why broken()
                // is checked separately afterwards.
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

    // Only the length is sent, one above the limit, with no payload behind it: the reader must
    // give up on the number alone instead of waiting for the bytes.
    void an_oversized_frame_breaks_the_stream() {
        wire::FrameReader reader;
        QByteArray length(4, '\0');
        qToBigEndian<quint32>(wire::MAX_FRAME_BYTES + 1, length.data());
        reader.append(length);
        QVERIFY(!reader.next());
        QVERIFY(reader.broken());
        // Being broken is final. Once a length is refused there is no telling where the next frame
        // starts, so even a well-formed one appended later must not come out.
        reader.append(wire::frame_command(cmd::Shutdown{}));
        QVERIFY(!reader.next());
    }
};

QTEST_GUILESS_MAIN(TestEngineWire)
#include "test_engine_wire.moc"
