// The presence feed's messages come from the network: whatever arrives, reading one must
// neither crash nor hang, and a snapshot is always whole (one extension for each object in
// the message's list, and its totals, or none at all), never a mix.
//
// Input: one text message as the server would send it. The token message is checked on the
// same bytes read as the token.

#include "app/server/blf_message.h"
#include "app/server/text_limits.h"

#include "fuzz_check.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

bool empty(const nivo::blf::Snapshot& s) {
    return s.extensions.isEmpty() && s.totals.livres == 0 && s.totals.ocupados == 0 &&
           s.totals.tocando == 0;
}

} // namespace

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
        expect(empty(m.snapshot), "a login carries no snapshot");
        break;
    case nivo::blf::Message::Kind::Snapshot: {
        expect(object && event.toString() == QLatin1String("blf"), "snapshot only from blf");
        const QJsonValue items = doc.object().value(QLatin1String("message"));
        const QJsonValue totals = doc.object().value(QLatin1String("total"));
        qsizetype objects = 0;
        for (const QJsonValue item : items.toArray())
            objects += item.isObject() ? 1 : 0;
        expect(m.snapshot.extensions.size() == std::min(objects, nivo::blf::MAX_EXTENSIONS),
               "one extension for each object of the message's array, up to the panel's most");
        for (const nivo::blf::Extension& e : m.snapshot.extensions) {
            expect(e.extension.size() <= nivo::limits::EXTENSION_CHARS, "an extension is short");
            expect(e.name.size() <= nivo::limits::NAME_CHARS && !e.name.contains(QLatin1Char('\n')),
                   "a name is one line");
        }
        const QJsonObject sums = totals.toObject();
        expect(m.snapshot.totals.livres ==
                   (sums.value(QLatin1String("livres")).isDouble() ? m.snapshot.totals.livres : 0),
               "a total that is not a number counts as none");
        break;
    }
    case nivo::blf::Message::Kind::Ignored:
        expect(!object || !event.isString() ||
                   (event.toString() != QLatin1String("login") &&
                    event.toString() != QLatin1String("blf")),
               "a login or blf event is never ignored");
        expect(empty(m.snapshot), "an ignored message carries nothing");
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
