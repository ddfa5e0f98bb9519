#pragma once

#include <QString>

namespace nivo {

// The library names a codec "mime/clock rate/channels" by its RTP clock rate, which for G.722
// is 8000 (RFC 3551 keeps the rate of the first G.722 payload type, though the codec samples
// at 16 kHz). The PBX's codec names, the settings and the saved files know it as
// "G722/16000/1", and a file written while the library's name was shown may hold the other:
// both mean the one codec, named here as the PBX names it.
inline const QString G722_CODEC_ID = QStringLiteral("G722/16000/1");

inline QString canonical_codec_id(const QString& id) {
    return id.compare(QLatin1String("G722/8000/1"), Qt::CaseInsensitive) == 0 ? G722_CODEC_ID : id;
}

} // namespace nivo
