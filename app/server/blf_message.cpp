#include "app/server/blf_message.h"

#include "app/store/json_text.h"

#include <QJsonDocument>
#include <QJsonValue>

namespace nivo::blf {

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
    if (event == QJsonValue(QStringLiteral("login"))) {
        out.kind = Message::Kind::Login;
    } else if (event == QJsonValue(QStringLiteral("blf"))) {
        out.kind = Message::Kind::Snapshot;
        const QJsonValue items = o.value(QLatin1String("message"));
        if (items.isArray())
            out.items = items.toArray();
        const QJsonValue totals = o.value(QLatin1String("total"));
        if (totals.isObject())
            out.totals = totals.toObject();
    }
    return out;
}

} // namespace nivo::blf
