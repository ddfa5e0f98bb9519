/*
 * Reads the text messages of the presence feed into plain values and builds the token message the
 * client sends. parse_message() picks the kind of message by its "event" and hands a snapshot's
 * list and totals to read_snapshot(), which builds each entry through extension_text() and
 * lamp_group(). The functions share no state, so they can be called in any order; malformed input
 * gives empty or default values instead of an error.
 */
#include "app/server/blf_message.h"

#include "app/base/json_text.h"
#include "app/server/text_limits.h"

#include <QJsonDocument>
#include <QJsonValue>
#include <QLocale>

#include <algorithm>
#include <cmath>

namespace nivo::blf {

namespace {

struct StatusGroup {
    const char* status;
    const char* group;
};

// The device states the PBX sends. "UNKOWN" is spelt the way the PBX spells it.
constexpr StatusGroup STATUS_GROUP[] = {
    {"NOT_INUSE", "livre"},     {"INUSE", "ocupado"},   {"BUSY", "ocupado"},
    {"ONHOLD", "ocupado"},      {"RINGING", "tocando"}, {"RINGINUSE", "tocando"},
    {"UNAVAILABLE", "offline"}, {"INVALID", "offline"}, {"UNKOWN", "offline"},
};

// Beyond 2^53 a double no longer holds every whole number.
constexpr double EXACT_LIMIT = 9007199254740992.0;

// A number reads as it would be dialled, so 201 and 201.0 are both "201".
QString extension_text(const QJsonValue& value) {
    if (value.isString())
        return value.toString();
    if (!value.isDouble())
        return QString();
    const double number = value.toDouble();
    // The size check also keeps the cast within qint64, since converting a double outside its
    // range is undefined. 201.5 fails the first test and is written below as "201.5".
    if (std::trunc(number) == number && std::fabs(number) < EXACT_LIMIT)
        return QString::number(static_cast<qint64>(number));
    return QString::number(number, 'g', QLocale::FloatingPointShortest);
}

qint64 total_of(const QJsonObject& totals, QLatin1String key) {
    const QJsonValue value = totals.value(key);
    if (!value.isDouble())
        return 0;
    // Clamped before the cast for the same reason: 7.9 gives 7, and 1e300 gives 9007199254740992.
    return static_cast<qint64>(std::clamp(std::trunc(value.toDouble()), -EXACT_LIMIT, EXACT_LIMIT));
}

} // namespace

QString lamp_group(const QString& status) {
    for (const auto& entry : STATUS_GROUP) {
        if (status == QLatin1String(entry.status))
            return QString::fromLatin1(entry.group);
    }
    return QStringLiteral("unknown");
}

Snapshot read_snapshot(const QJsonArray& items, const QJsonObject& totals) {
    Snapshot out;
    out.extensions.reserve(std::min(items.size(), MAX_EXTENSIONS));
    for (const QJsonValue item : items) {
        // Counts the entries kept, not the position in the list, so skipped items do not use up
        // the limit.
        if (out.extensions.size() == MAX_EXTENSIONS)
            break;
        if (!item.isObject())
            continue;
        const QJsonObject object = item.toObject();
        // A missing or non-string "status" reads as an empty string, which matches no table entry
        // and so gives "unknown"; the extension is still listed.
        out.extensions.append(
            {limits::within(extension_text(object.value(QLatin1String("extensao"))),
                            limits::EXTENSION_CHARS),
             limits::one_line(object.value(QLatin1String("nome")).toString(), limits::NAME_CHARS),
             lamp_group(object.value(QLatin1String("status")).toString())});
    }
    out.totals = {total_of(totals, QLatin1String("livres")),
                  total_of(totals, QLatin1String("ocupados")),
                  total_of(totals, QLatin1String("tocando"))};
    return out;
}

// BlfSession turns these bytes into a QString as Latin-1, which is right only while they are all
// ASCII.
QByteArray token_message(const QString& token) {
    QByteArray text = "{\"token\": ";
    append_json_string(text, token);
    text += '}';
    return text;
}

Message parse_message(const QByteArray& text) {
    Message out;
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(text, &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject())
        return out;
    const QJsonObject o = doc.object();
    const QJsonValue event = o.value(QLatin1String("event"));
    // Compared as JSON values, so a missing "event" or one that is not a string equals neither
    // name and the message stays Ignored.
    if (event == QJsonValue(QStringLiteral("login"))) {
        out.kind = Message::Kind::Login;
    } else if (event == QJsonValue(QStringLiteral("blf"))) {
        out.kind = Message::Kind::Snapshot;
        // A value of another type reads as empty (QJsonValue::toArray and toObject).
        out.snapshot = read_snapshot(o.value(QLatin1String("message")).toArray(),
                                     o.value(QLatin1String("total")).toObject());
    }
    return out;
}

} // namespace nivo::blf
