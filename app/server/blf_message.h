#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMetaType>
#include <QString>

// The PBX's presence feed, apart from the network: what the client sends and how each message
// it receives is read. Qt Core only, so a fuzzer can build it alone.
namespace nivo::blf {

// The most extensions a snapshot shows, the first ones in the server's order: the panel draws
// a full snapshot of 10,000 in 9 ms (bench_blf_panel), and its filter and scrolling stay
// instant there. No PBX this phone serves has that many extensions on one feed.
inline constexpr qsizetype MAX_EXTENSIONS = 10000;

// The largest message, and frame, the feed takes. A snapshot of MAX_EXTENSIONS items is about
// 1 MB as the PBX writes it (extension, a name with accents in \u escapes and the state, some
// 100 bytes an item); 8 MiB leaves more than 800 bytes an item, for longer names and members
// this client ignores. A longer one ends the connection (close code 1009) before it is held in
// memory.
inline constexpr qint64 MAX_MESSAGE_BYTES = 8 * 1024 * 1024;

// {"token": "…"}: one blank after the colon, every non-ASCII character as a \u escape.
QByteArray token_message(const QString& token);

// The lamp group of a PBX device state: "livre", "ocupado", "tocando" or "offline"; any state
// the PBX is not known to send (matched exactly, case and all) is "unknown".
QString lamp_group(const QString& status);

// One extension of a snapshot, read.
struct Extension {
    QString extension; // as dialled: the feed sends it as a string or as a JSON number
    QString name;
    QString group; // lamp_group() of its state
    bool operator==(const Extension& o) const {
        return extension == o.extension && name == o.name && group == o.group;
    }
};

// The server's totals; one it left out or sent as something else than a number counts as
// none, a fractional one is cut to its whole part.
struct Totals {
    qint64 livres = 0;
    qint64 ocupados = 0;
    qint64 tocando = 0;
};

// One complete snapshot: every extension in the server's order, and the totals.
struct Snapshot {
    QList<Extension> extensions;
    Totals totals;
};

// A snapshot's "message" list and "total" object, as sent. Whatever in the list is not an
// object has nothing to show or to call and is left out, and so is every object past the first
// MAX_EXTENSIONS. An extension longer than a number anybody dials reads as none; a name is
// kept to one line of limits::NAME_CHARS (text_limits.h).
Snapshot read_snapshot(const QJsonArray& items, const QJsonObject& totals);

// One message from the server, read: a login, a snapshot, or nothing to act on.
struct Message {
    enum class Kind { Ignored, Login, Snapshot };
    Kind kind = Kind::Ignored;
    blf::Snapshot snapshot;
};

// Anything that is not a JSON object with a known "event" is ignored. A snapshot whose
// "message" is not an array reads as an empty list, and "total" that is not an object as no
// totals: a snapshot always replaces the whole panel, so half of one is never kept.
Message parse_message(const QByteArray& text);

} // namespace nivo::blf

Q_DECLARE_METATYPE(nivo::blf::Snapshot)
