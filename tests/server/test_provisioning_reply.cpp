// What goes into the provisioning request and how every kind of answer is read, apart from the
// network (the exchange itself runs against a real HTTPS server in test_provisioning).

#include "app/server/provisioning_reply.h"
#include "app/server/text_limits.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

using namespace nivo;
using namespace nivo::provisioning;

namespace {

// These texts are compared whole, so changing one character of the wording breaks the rows that
// use them. INVALID is expected when a reply with status 200 or 302 holds no usable login.
const QString INVALID = QStringLiteral("Resposta inválida do servidor.");
// Expected for 400, 401 and 403 when the body offers no text to show, for example a 401 whose body
// is the bare word "Unauthorized".
const QString CREDENTIALS = QStringLiteral("Credenciais inválidas.");
// Takes the place of both the server's own text and the status text once "webrtc", in any mix of
// case, turns up in the message: the rows below reach it from 400, 401 and 500.
const QString WEBRTC =
    QStringLiteral("Este ramal está com WebRTC habilitado e não pode ser usado no softphone. "
                   "Desabilite o WebRTC do ramal no NIVO ou use outro ramal.");

// Domain and host are the same text here, so a test built on PBX cannot tell which of the two was
// used; web_port_and_domain_travel_with_the_result takes a bracketed address, where they differ.
const WebServer PBX{QStringLiteral("pbx.exemplo.com"), QStringLiteral("pbx.exemplo.com"), 443};

// A complete answer with `sip` members replaced or added by `sip_extra`.
QByteArray answer(const QByteArray& sip_extra = QByteArray(), const QByteArray& top_extra = {}) {
    // Plain concatenation: sip_extra lands before the brace that closes "sip", top_extra before
    // the last one. Each extra therefore has to begin with a comma. answer(R"(, "codecs": [])")
    // gives {"sip": {"username": "1001", "secret": "s3nh@", "codecs": []}}.
    return R"({"sip": {"username": "1001", "secret": "s3nh@")" + sip_extra + "}" + top_extra + "}";
}

// Reads the body as a 200 from PBX and unwraps the result, for tests where failure to parse is not
// the subject.
ProvisioningResult ok(const QByteArray& body) {
    const ReplyOutcome out = parse_reply(200, body, PBX);
    // qFatal ends the whole run. A failed QVERIFY leaves its function with a bare return, which
    // does not fit one that returns a value, and going on would dereference an empty optional.
    if (!out.result)
        qFatal("expected a result, got \"%s\"", qPrintable(out.error));
    // Result and error exclude each other: a caller may take a filled result as success without
    // looking at the text.
    if (!out.error.isEmpty())
        qFatal("a result must come without an error");
    return *out.result;
}

} // namespace

// QtTest runs each private slot as a test, except that a slot ending in _data first fills a table
// for the slot of the same name, which then runs once per row. The two names must stay paired, and
// QFETCH must repeat the column's name and type.
class TestProvisioningReply : public QObject {
    Q_OBJECT

private slots:
    void host_is_normalised_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("host");
        QTest::newRow("bare") << "pbx.exemplo.com"
                              << "pbx.exemplo.com";
        QTest::newRow("blanks") << "  pbx.exemplo.com \t"
                                << "pbx.exemplo.com";
        QTest::newRow("https and slashes") << " https://pbx.exemplo.com/// "
                                           << "pbx.exemplo.com";
        QTest::newRow("http") << "http://pbx.exemplo.com/"
                              << "pbx.exemplo.com";
        // One of each, in that order: what is left is taken as typed.
        QTest::newRow("https then http") << "https://http://pbx"
                                         << "pbx";
        // The scheme is matched in lower case only, while the trailing slash still goes. The text
        // that comes out is fed to split_web_server in the row "upper-case scheme" further down.
        QTest::newRow("upper-case scheme kept") << "HTTPS://pbx/"
                                                << "HTTPS://pbx";
        // Slashes are removed from the end alone; one inside the text stays.
        QTest::newRow("path kept") << "pbx/admin/"
                                   << "pbx/admin";
    }
    void host_is_normalised() {
        QFETCH(QString, typed);
        QFETCH(QString, host);
        QCOMPARE(normalise_host(typed), host);
    }

    // The input is text as normalise_host leaves it. The domain is that text without its port and
    // keeps any brackets; the host also loses the brackets. 443 stands in when no port is named.
    void web_port_comes_from_the_server_text_data() {
        QTest::addColumn<QString>("normalised");
        QTest::addColumn<QString>("domain");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        QTest::newRow("none") << "pbx.exemplo.com"
                              << "pbx.exemplo.com"
                              << "pbx.exemplo.com" << 443;
        QTest::newRow("port") << "pbx.exemplo.com:8443"
                              << "pbx.exemplo.com"
                              << "pbx.exemplo.com" << 8443;
        QTest::newRow("ipv4") << "10.0.0.5:9443"
                              << "10.0.0.5"
                              << "10.0.0.5" << 9443;
        // The colon after the closing bracket starts the port, those inside belong to the address:
        // domain "[2001:db8::1]", host "2001:db8::1", port 8443.
        QTest::newRow("bracketed ipv6") << "[2001:db8::1]:8443"
                                        << "[2001:db8::1]"
                                        << "2001:db8::1" << 8443;
        QTest::newRow("bracketed ipv6 alone") << "[::1]"
                                              << "[::1]"
                                              << "::1" << 443;
        // Without brackets the last ":1" could pass for port 1. More than one colon therefore
        // means an address, and nothing is cut off.
        QTest::newRow("bare ipv6 names no port") << "2001:db8::1"
                                                 << "2001:db8::1"
                                                 << "2001:db8::1" << 443;
        // Not a port: the text stays whole and the connection reports what is wrong with it.
        QTest::newRow("letters") << "pbx:abc"
                                 << "pbx:abc"
                                 << "pbx:abc" << 443;
        // With the row for 65536 this marks the two ends of the usable range, 1 to 65535. A number
        // outside it is neither clamped nor dropped: ":0" remains in both domain and host.
        QTest::newRow("zero") << "pbx:0"
                              << "pbx:0"
                              << "pbx:0" << 443;
        QTest::newRow("too large") << "pbx:65536"
                                   << "pbx:65536"
                                   << "pbx:65536" << 443;
        QTest::newRow("empty") << "pbx:"
                               << "pbx:"
                               << "pbx:" << 443;
        // What follows the colon is "//pbx", not digits, so no port is split off.
        QTest::newRow("upper-case scheme") << "HTTPS://pbx"
                                           << "HTTPS://pbx"
                                           << "HTTPS://pbx" << 443;
    }
    void web_port_comes_from_the_server_text() {
        QFETCH(QString, normalised);
        QFETCH(QString, domain);
        QFETCH(QString, host);
        QFETCH(int, port);
        const WebServer s = split_web_server(normalised);
        QCOMPARE(s.domain, domain);
        QCOMPARE(s.host, host);
        QCOMPARE(s.port, port);
    }

    // Compared byte by byte, so the order of the members and the blank after each colon and comma
    // are part of what is held fixed.
    void body_is_plain_ascii_json_in_order() {
        QCOMPARE(request_body(QStringLiteral("ana"), QStringLiteral("x")),
                 QByteArray(R"({"username": "ana", "password": "x"})"));
        const QByteArray body = request_body(QStringLiteral("joão"), QStringLiteral(" a\"b\\ç😀\n"));
        QCOMPARE(body, QByteArray("{\"username\": \"jo\\u00e3o\", \"password\": \" a\\\"b\\\\"
                                  "\\u00e7\\ud83d\\ude00\\n\"}"));
        // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there
        // and slip through the comparison.
        for (const char c : body)
            QVERIFY(static_cast<unsigned char>(c) < 0x80);
        // The server reads back exactly what was typed.
        const QJsonObject o = QJsonDocument::fromJson(body).object();
        QCOMPARE(o.value(QLatin1String("password")).toString(), QStringLiteral(" a\"b\\ç😀\n"));
    }

    void codec_names_map_exactly() {
        // The right-hand side reads name/clock rate/channels. The ten rows match the ten entries
        // that codec_list_is_as_long_as_the_codecs expects, so a new codec concerns both tests.
        const QList<QPair<const char*, const char*>> table = {
            {"alaw", "PCMA/8000/1"},   {"ulaw", "PCMU/8000/1"},      {"g722", "G722/16000/1"},
            {"gsm", "GSM/8000/1"},     {"opus", "opus/48000/2"},     {"ilbc", "iLBC/8000/1"},
            {"speex", "speex/8000/1"}, {"speex16", "speex/16000/1"}, {"speex32", "speex/32000/1"},
            {"g729", "G729/8000/1"}};
        for (const auto& [pbx, ours] : table)
            QCOMPARE(map_codec(QLatin1String(pbx)), std::optional<QString>(QLatin1String(ours)));
        // Matching is case-sensitive, and the name used on our side ("pcma") is no key either. An
        // unknown name gives nullopt, which lets a codec list drop that entry and keep the rest.
        for (const char* unknown : {"OPUS", "Alaw", "pcma", "", "g729a"})
            QCOMPARE(map_codec(QLatin1String(unknown)), std::nullopt);
    }

    void dtmf_names_map_exactly() {
        // Three names lead to "rfc2833" and two to "info". Anything else, a known name in other
        // case included, gives the empty string, the same value a result has when the answer names
        // no mode.
        const QList<QPair<const char*, const char*>> table = {{"rfc4733", "rfc2833"},
                                                              {"rfc2833", "rfc2833"},
                                                              {"auto", "rfc2833"},
                                                              {"info", "info"},
                                                              {"sipinfo", "info"},
                                                              {"inband", "inband"},
                                                              {"SIPINFO", ""},
                                                              {"Info", ""},
                                                              {"", ""},
                                                              {"dtmf", ""}};
        for (const auto& [pbx, ours] : table)
            QCOMPARE(map_dtmf(QLatin1String(pbx)), QLatin1String(ours));
    }

    void full_answer_becomes_the_result() {
        // The username "u1001" and the extension "201" differ so that a mix-up of the two fails.
        // Unknown members ("outro", "ignorado") are passed over, and the codecs keep the server's
        // order once "vp8", which has no mapping, is dropped.
        const ProvisioningResult r = ok(
            R"({"sip": {"username": "u1001", "secret": "pw", "codecs": ["opus", "g729", "vp8"],
                        "dtmf_mode": "sipinfo", "outro": 1},
                "extensao": {"exten": "201", "nome": "Ana Souza"},
                "servidor": {"porta": 5080}, "token": "tok-1", "ignorado": [1, 2]})");
        QCOMPARE(r.domain, PBX.domain);
        QCOMPARE(r.sip_extension, QStringLiteral("u1001"));
        QCOMPARE(r.sip_password, QStringLiteral("pw"));
        QCOMPARE(r.sip_exten, QStringLiteral("201"));
        QCOMPARE(r.sip_nome, QStringLiteral("Ana Souza"));
        QCOMPARE(r.nivo_token, QStringLiteral("tok-1"));
        // This port is read from "servidor" in the body; web_port below comes from the WebServer
        // argument. Neither may overwrite the other.
        QCOMPARE(r.port, 5080);
        QCOMPARE(r.codecs, (QStringList{"opus/48000/2", "G729/8000/1"}));
        QCOMPARE(r.dtmf_mode, QStringLiteral("info"));
        QCOMPARE(r.web_port, 443);
    }

    void web_port_and_domain_travel_with_the_result() {
        // Splits into domain "[::1]" and host "::1", so the check on the domain fails if the host
        // is stored in its place.
        const WebServer s = split_web_server(QStringLiteral("[::1]:8443"));
        const ReplyOutcome out = parse_reply(200, answer(), s);
        QVERIFY(out.result);
        QCOMPARE(out.result->domain, QStringLiteral("[::1]"));
        QCOMPARE(out.result->web_port, 8443);
    }

    // All rows share one expectation, so each body must keep the login that answer() writes and
    // differ in optional members only.
    void optional_members_default_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("absent") << answer();
        QTest::newRow("nulls") << answer(R"(, "codecs": null, "dtmf_mode": null)",
                                         R"(, "extensao": null, "servidor": null, "token": null)");
        // Port 0 counts as no port and gives 5060, like an absent "servidor".
        QTest::newRow("empty objects")
            << answer(R"(, "codecs": [])", R"(, "extensao": {}, "servidor": {"porta": 0})");
        // Names that map to nothing leave an empty list and an empty mode; they do not turn the
        // answer into an error.
        QTest::newRow("nothing mapped")
            << answer(R"(, "codecs": ["OPUS", "h264"], "dtmf_mode": "INFO")");
        // Types the answer does not promise: counted as absent, never half a result.
        QTest::newRow("wrong types")
            << answer(R"(, "codecs": "opus", "dtmf_mode": 1)",
                      R"(, "extensao": "201", "servidor": [5080], "token": 42)");
        // Above 65535, so the default 5060 is used instead of a wrapped or clamped number.
        QTest::newRow("unusable ports") << answer({}, R"(, "servidor": {"porta": 70000})");
        QTest::newRow("fractional port") << answer({}, R"(, "servidor": {"porta": 5060.5})");
        QTest::newRow("negative port") << answer({}, R"(, "servidor": {"porta": -5})");
        QTest::newRow("port text not digits") << answer({}, R"(, "servidor": {"porta": "abc"})");
    }
    void optional_members_default() {
        QFETCH(QByteArray, body);
        const ProvisioningResult r = ok(body);
        // Checked in each row as well: a bad optional member must not cost the user a good login.
        QCOMPARE(r.sip_extension, QStringLiteral("1001"));
        QCOMPARE(r.sip_password, QStringLiteral("s3nh@"));
        QCOMPARE(r.sip_exten, QString());
        QCOMPARE(r.sip_nome, QString());
        QCOMPARE(r.nivo_token, QString());
        QCOMPARE(r.port, 5060);
        QCOMPARE(r.codecs, QStringList());
        QCOMPARE(r.dtmf_mode, QString());
    }

    void lenient_members_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("exten");
        QTest::addColumn<int>("port");
        QTest::addColumn<QStringList>("codecs");
        // Number and text are interchangeable for these two members: 201 becomes "201" and "5070"
        // becomes 5070. The SIP username gets no such leniency, see the row "numeric user".
        QTest::newRow("numeric extension and port text")
            << answer({}, R"(, "extensao": {"exten": 201}, "servidor": {"porta": "5070"})") << "201"
            << 5070 << QStringList();
        // Of six entries the number, the null, the object and the array are skipped, even though
        // two of them contain a valid codec name. Both "alaw" entries stay: duplicates are not
        // merged.
        QTest::newRow("non-text codec entries skipped")
            << answer(R"(, "codecs": [1, null, "alaw", {"n": "ulaw"}, ["g722"], "alaw"])") << ""
            << 5060 << QStringList{"PCMA/8000/1", "PCMA/8000/1"};
    }
    void lenient_members() {
        QFETCH(QByteArray, body);
        QFETCH(QString, exten);
        QFETCH(int, port);
        QFETCH(QStringList, codecs);
        const ProvisioningResult r = ok(body);
        QCOMPARE(r.sip_exten, exten);
        QCOMPARE(r.port, port);
        QCOMPARE(r.codecs, codecs);
    }

    // A login needs "sip" to be an object with a non-empty text username and a text secret. Where
    // that fails, one fixed message is expected, whatever part was missing.
    void unusable_success_answers_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("html") << 200 << QByteArray("<html><body>Login</body></html>");
        QTest::newRow("empty") << 200 << QByteArray();
        QTest::newRow("array") << 200 << QByteArray(R"([{"sip": {}}])");
        // The bytes 0xFF and 0xFE never occur in UTF-8, so this fails as a document before the
        // type of "sip" matters.
        QTest::newRow("not utf-8") << 200 << QByteArray("{\"sip\": \"\xff\xfe\"}");
        QTest::newRow("no sip") << 200 << QByteArray(R"({"token": "t"})");
        QTest::newRow("sip null") << 200 << QByteArray(R"({"sip": null})");
        QTest::newRow("sip empty") << 200 << QByteArray(R"({"sip": {}})");
        QTest::newRow("sip text") << 200 << QByteArray(R"({"sip": "1001"})");
        QTest::newRow("no secret") << 200 << QByteArray(R"({"sip": {"username": "1001"}})");
        QTest::newRow("empty user")
            << 200 << QByteArray(R"({"sip": {"username": "", "secret": "x"}})");
        // A number may have lost leading zeros on the way: not guessed into a login.
        QTest::newRow("numeric user")
            << 200 << QByteArray(R"({"sip": {"username": 1001, "secret": "x"}})");
        QTest::newRow("numeric secret")
            << 200 << QByteArray(R"({"sip": {"username": "1001", "secret": 1234}})");
        // Redirects are not followed; their body is read like any other.
        QTest::newRow("redirect") << 302 << QByteArray("<a href='/login'>moved</a>");
    }
    void unusable_success_answers() {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        const ReplyOutcome out = parse_reply(status, body, PBX);
        QVERIFY(!out.result);
        QCOMPARE(out.error, INVALID);
    }

    // The text comes from the first truthy member among "detail", "message" and "error". If that
    // gives no text, the status decides: 400, 401 and 403 blame the credentials, 404 and the 5xx
    // rows have their own wording, and others show "HTTP" and the number.
    void error_statuses_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("message");
        QTest::newRow("401 detail")
            << 401 << QByteArray(R"({"detail": "Senha expirada."})") << "Senha expirada.";
        QTest::newRow("401 not json") << 401 << QByteArray("Unauthorized") << CREDENTIALS;
        QTest::newRow("400 empty") << 400 << QByteArray() << CREDENTIALS;
        QTest::newRow("400 webrtc")
            << 400 << QByteArray(R"({"detail": "Ramal usa WEBRTC"})") << WEBRTC;
        // The search also covers "message", ignores case, and wins over the text for a server
        // error.
        QTest::newRow("500 webrtc in message")
            << 500 << QByteArray(R"({"message": "sem webRtc aqui"})") << WEBRTC;
        // A filled array is truthy, so the search stops at "detail" although it holds no text.
        // "texto" is not used, and the status supplies the message.
        QTest::newRow("403 detail array")
            << 403 << QByteArray(R"({"detail": ["x"], "message": "texto"})") << CREDENTIALS;
        QTest::newRow("403 detail object")
            << 403 << QByteArray(R"({"detail": {"a": 1}})") << CREDENTIALS;
        // Falsy values are skipped in favour of the next member.
        QTest::newRow("falsy detail, message used")
            << 401 << QByteArray(R"({"detail": "", "message": null, "error": "Bloqueado."})")
            << "Bloqueado.";
        QTest::newRow("zero and false skipped")
            << 401 << QByteArray(R"({"detail": 0, "message": false, "error": "E"})") << "E";
        // The 0 is skipped, the 7 is truthy and ends the search, but a number is not shown as a
        // message, so the 401 text follows.
        QTest::newRow("number after falsy")
            << 401 << QByteArray(R"({"detail": 0, "error": 7})") << CREDENTIALS;
        QTest::newRow("404") << 404 << QByteArray("<h1>Not Found</h1>")
                             << QStringLiteral("Endpoint de provisionamento não encontrado — NIVO "
                                               "desatualizado? Use a configuração manual.");
        QTest::newRow("500") << 500 << QByteArray() << QStringLiteral("Erro no servidor.");
        // Valid JSON that is not an object has no members to look up and is treated like an empty
        // body.
        QTest::newRow("503") << 503 << QByteArray("[]") << QStringLiteral("Erro no servidor.");
        QTest::newRow("418") << 418 << QByteArray() << QStringLiteral("HTTP 418");
        QTest::newRow("402") << 402 << QByteArray("{}") << QStringLiteral("HTTP 402");
        // A server text is used for statuses outside the credential group too; without it this
        // would read "HTTP 405". The doubled escapes leave \" in the JSON, which decodes to plain
        // quotes.
        QTest::newRow("405 with detail")
            << 405 << QByteArray("{\"detail\": \"Método \\\"GET\\\".\"}")
            << QStringLiteral("Método \"GET\".");
    }
    void error_statuses() {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, message);
        // Asked directly and then through parse_reply, so that the latter is held to pass the
        // message on unchanged.
        QCOMPARE(_extract_error_message(status, body), message);
        const ReplyOutcome out = parse_reply(status, body, PBX);
        QVERIFY(!out.result);
        QCOMPARE(out.error, message);
    }

    // What the PBX sends is held to what each field can be: an extension to a number anybody
    // dials (a longer one is none, never another number), a name to a line, a token to what a
    // header carries; credentials are never cut, a longer one makes the answer unusable.
    void fields_are_held_to_their_lengths_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("exten");
        QTest::addColumn<QString>("nome");
        QTest::addColumn<int>("token_chars");
        // Goes through QJsonObject and not through answer(), because names here contain line
        // breaks that must be escaped to be valid JSON.
        auto body = [](const QString& exten, const QString& nome, qsizetype token) {
            QJsonObject top{{"sip", QJsonObject{{"username", "1001"}, {"secret", "pw"}}},
                            {"extensao", QJsonObject{{"exten", exten}, {"nome", nome}}},
                            {"token", QString(token, QLatin1Char('t'))}};
            return QJsonDocument(top).toJson(QJsonDocument::Compact);
        };
        const QString ext32(limits::EXTENSION_CHARS, QLatin1Char('9'));
        // The rows follow the limit, except the emoji one, which counts 98 letters by hand and so
        // relies on a limit of 100. There 98 + 2 + 1 is 101 units, one too many; keeping 99 would
        // split the pair, so 98 letters and the ellipsis remain.
        const QString name100(limits::NAME_CHARS, QLatin1Char('n'));
        // The cast is needed because the column is declared int, and QtTest checks the type of
        // each value against its column.
        QTest::newRow("all at their limits") << body(ext32, name100, limits::TOKEN_CHARS) << ext32
                                             << name100 << int(limits::TOKEN_CHARS);
        // The extension becomes empty while name and token stay, so an overlong field is dropped
        // without making the answer unusable.
        QTest::newRow("extension a digit too long")
            << body(ext32 + "9", "Ana", 5) << QString() << "Ana" << 5;
        QTest::newRow("50,000-digit extension")
            << body(QString(50000, QLatin1Char('1')), "Ana", 5) << QString() << "Ana" << 5;
        // The ellipsis counts towards the limit: 101 letters become 99 and U+2026, again 100
        // characters.
        QTest::newRow("name a character too long")
            << body("201", name100 + "n", 5) << "201"
            << QString(limits::NAME_CHARS - 1, QLatin1Char('n')) + QChar(0x2026) << 5;
        // Each control character turns into one blank and runs are not merged, so "\r\n\t" leaves
        // three.
        QTest::newRow("name on several lines") << body("201", "Ana\nSouza\r\n\tVendas", 5) << "201"
                                               << "Ana Souza   Vendas" << 5;
        // 98 letters and an emoji (two UTF-16 units) fill the hundred: the cut falls before
        // the emoji, never between its halves.
        QTest::newRow("name cut before a character outside the basic plane")
            << body("201", QString(98, QLatin1Char('a')) + QString::fromUtf8("😀b"), 5) << "201"
            << QString(98, QLatin1Char('a')) + QChar(0x2026) << 5;
        // One character over the limit empties the token, as with the extension; a shortened token
        // would be a different one.
        QTest::newRow("token a character too long")
            << body("201", "Ana", limits::TOKEN_CHARS + 1) << "201"
            << "Ana" << 0;
    }
    void fields_are_held_to_their_lengths() {
        QFETCH(QByteArray, body);
        QFETCH(QString, exten);
        QFETCH(QString, nome);
        QFETCH(int, token_chars);
        const ProvisioningResult r = ok(body);
        QCOMPARE(r.sip_exten, exten);
        QCOMPARE(r.sip_nome, nome);
        QCOMPARE(r.nivo_token.size(), token_chars);
    }

    void credentials_are_never_cut_data() {
        // The columns are qsizetype, hence the casts on the plain numbers 8 and 4 in the rows
        // below.
        QTest::addColumn<qsizetype>("user_chars");
        QTest::addColumn<qsizetype>("secret_chars");
        QTest::addColumn<bool>("usable");
        QTest::newRow("at the limits")
            << limits::SIP_USER_CHARS << limits::SIP_SECRET_CHARS << true;
        // One credential exceeds its limit while the other is short, so the failure can be put
        // down to a single check.
        QTest::newRow("user a character too long")
            << limits::SIP_USER_CHARS + 1 << qsizetype(8) << false;
        QTest::newRow("secret a character too long")
            << qsizetype(4) << limits::SIP_SECRET_CHARS + 1 << false;
    }
    void credentials_are_never_cut() {
        QFETCH(qsizetype, user_chars);
        QFETCH(qsizetype, secret_chars);
        QFETCH(bool, usable);
        const QJsonObject top{
            {"sip", QJsonObject{{"username", QString(user_chars, QLatin1Char('1'))},
                                {"secret", QString(secret_chars, QLatin1Char('s'))}}}};
        const ReplyOutcome out =
            parse_reply(200, QJsonDocument(top).toJson(QJsonDocument::Compact), PBX);
        QCOMPARE(out.result.has_value(), usable);
        // The result may be read in this branch only; in the other the optional is empty and the
        // error text is checked.
        if (usable) {
            QCOMPARE(out.result->sip_extension.size(), user_chars);
            QCOMPARE(out.result->sip_password.size(), secret_chars);
        } else {
            QCOMPARE(out.error, INVALID);
        }
    }

    // Each codec once is all a list can say: a longer one stops at the number of codecs.
    void codec_list_is_as_long_as_the_codecs() {
        QByteArray list = R"(, "codecs": [)";
        // The first entry goes in without a comma, since a leading one would make the array
        // invalid JSON. All 200 names can be mapped, so the shorter result is due to the cap and
        // not to skipped entries.
        for (int i = 0; i < 200; ++i)
            list += i ? R"(, "alaw")" : R"("alaw")";
        list += "]";
        // Ten, not one: repeats count towards the cap and are not merged.
        QCOMPARE(ok(answer(list)).codecs, QStringList(10, QStringLiteral("PCMA/8000/1")));
    }

    // A server's error text goes under the form on one line's terms and at most 500
    // characters; WebRTC is found anywhere in it.
    void long_server_messages_are_cut_data() {
        QTest::addColumn<QString>("detail");
        QTest::addColumn<QString>("message");
        const QString long_text = QString(600, QLatin1Char('x'));
        // 600 letters come out one short of the limit plus U+2026, so the result is exactly
        // SERVER_MESSAGE_CHARS long.
        QTest::newRow("600 characters")
            << long_text
            << QString(limits::SERVER_MESSAGE_CHARS - 1, QLatin1Char('x')) + QChar(0x2026);
        // Text of exactly the permitted length passes untouched, without an ellipsis.
        QTest::newRow("at the limit") << QString(limits::SERVER_MESSAGE_CHARS, QLatin1Char('x'))
                                      << QString(limits::SERVER_MESSAGE_CHARS, QLatin1Char('x'));
        QTest::newRow("line breaks") << "Conta\r\nbloqueada."
                                     << "Conta  bloqueada.";
        // The word begins after 600 letters, beyond the 500 that are kept, so the search has to
        // run on the whole text before it is cut.
        QTest::newRow("webrtc past the cut") << long_text + "WebRTC" << WEBRTC;
    }
    void long_server_messages_are_cut() {
        QFETCH(QString, detail);
        QFETCH(QString, message);
        const QByteArray body = QJsonDocument(QJsonObject{{"detail", detail}}).toJson();
        // With 401, a detail that failed to be read would show up as the CREDENTIALS text and not
        // as an empty string.
        QCOMPARE(_extract_error_message(401, body), message);
    }
};

// Supplies main() with a QCoreApplication, so no display is needed. The .moc include has to follow
// because a Q_OBJECT class defined in a .cpp file gets its generated code that way.
QTEST_GUILESS_MAIN(TestProvisioningReply)
#include "test_provisioning_reply.moc"
