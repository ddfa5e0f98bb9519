#include "app/assets.h"

#include <QCoreApplication>
#include <QDir>

namespace nivo {

QString assets_dir_for(const QString& bin_dir) {
    const QDir bin(bin_dir);
    // Beside the binary in a build; test programs live one level below and share it; an
    // installed program has its data under share/ of its prefix.
    for (const QString& candidate :
         {bin.filePath(QStringLiteral("assets")), bin.filePath(QStringLiteral("../assets")),
          bin.filePath(QStringLiteral("../share/nivo-zarav/assets"))}) {
        if (QDir(candidate).exists())
            return QDir::cleanPath(candidate);
    }
    return bin.filePath(QStringLiteral("assets"));
}

QString assets_dir() {
    return assets_dir_for(QCoreApplication::applicationDirPath());
}

QString asset_path(const QString& file_name) {
    return assets_dir() + QLatin1Char('/') + file_name;
}

} // namespace nivo
