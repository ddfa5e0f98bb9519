#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>

// The PBX's presence feed, apart from the network: what the client sends and how each message
// it receives is read. Qt Core only, so a fuzzer can build it alone.
namespace nivo::blf {

// {"token": "…"}: one blank after the colon, every non-ASCII character as a \u escape.
QByteArray token_message(const QString& token);

// One message from the server, read: a login, a snapshot, or nothing to act on.
struct Message {
    enum class Kind { Ignored, Login, Snapshot };
    Kind kind = Kind::Ignored;
    QJsonArray items;   // the snapshot's extensions, as sent
    QJsonObject totals; // the snapshot's totals, as sent
};

// Anything that is not a JSON object with a known "event" is ignored. A snapshot whose
// "message" is not an array reads as an empty list, and "total" that is not an object as an
// empty one: a snapshot always replaces the whole panel, so half of one is never kept.
Message parse_message(const QByteArray& text);

} // namespace nivo::blf
