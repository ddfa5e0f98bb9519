// The presence feed's messages come from the network: whatever arrives, reading one must
// neither crash nor hang, and a snapshot is always whole (the items and totals the message
// carried, or none at all), never a mix.
//
// Input: one text message as the server would send it. The token message is checked on the
// same bytes read as the token.

#include "app/server/blf_message.h"

#include "fuzz_check.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray text(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const nivo::blf::Message m = nivo::blf::parse_message(text);

    // An independent reading of the same bytes says what the message should have been.
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(text, &err);
    const bool object = err.error == QJsonParseError::NoError && doc.isObject();
    const QJsonValue event = object ? doc.object().value(QLatin1String("event")) : QJsonValue();
    switch (m.kind) {
    case nivo::blf::Message::Kind::Login:
        expect(object && event.toString() == QLatin1String("login"), "login only from login");
        expect(m.items.isEmpty() && m.totals.isEmpty(), "a login carries no snapshot");
        break;
    case nivo::blf::Message::Kind::Snapshot: {
        expect(object && event.toString() == QLatin1String("blf"), "snapshot only from blf");
        const QJsonValue items = doc.object().value(QLatin1String("message"));
        const QJsonValue totals = doc.object().value(QLatin1String("total"));
        expect(m.items == (items.isArray() ? items.toArray() : QJsonArray()),
               "the items are the message's array, or none");
        expect(m.totals == (totals.isObject() ? totals.toObject() : QJsonObject()),
               "the totals are the message's object, or none");
        break;
    }
    case nivo::blf::Message::Kind::Ignored:
        expect(!object || !event.isString() ||
                   (event.toString() != QLatin1String("login") &&
                    event.toString() != QLatin1String("blf")),
               "a login or blf event is never ignored");
        expect(m.items.isEmpty() && m.totals.isEmpty(), "an ignored message carries nothing");
        break;
    }

    // The token travels as plain ASCII JSON and reads back as sent.
    const QString token = QString::fromUtf8(text);
    const QByteArray sent = nivo::blf::token_message(token);
    for (const char c : sent)
        expect(static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x80,
               "the token message is printable ASCII");
    const QJsonDocument back = QJsonDocument::fromJson(sent);
    expect(back.isObject() && back.object().size() == 1, "the token message is one member");
    expect(back.object().value(QLatin1String("token")).toString() == token,
           "the token reads back as sent");
    return 0;
}
