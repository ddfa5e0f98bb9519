#include "app/assets.h"

#include <QCoreApplication>
#include <QDir>

namespace nivo {

QString assets_dir() {
    const QDir bin(QCoreApplication::applicationDirPath());
    // Test programs live one level below the binary's folder; they share its assets.
    for (const QString& candidate :
         {bin.filePath(QStringLiteral("assets")), bin.filePath(QStringLiteral("../assets"))}) {
        if (QDir(candidate).exists())
            return QDir::cleanPath(candidate);
    }
    return bin.filePath(QStringLiteral("assets"));
}

QString asset_path(const QString& file_name) {
    return assets_dir() + QLatin1Char('/') + file_name;
}

} // namespace nivo
