#include "app/base/assets.h"

#include <QDir>
#include <QFileInfo>

namespace nivo {

QString assets_dir_for(const QString& bin_dir) {
    const QDir bin(bin_dir);
    // At the top of the build tree, where test programs (one level below) share it, and the
    // program (in lib/nivo-zarav) finds it two levels up; an installed program has its data
    // under share/ of its prefix.
    for (const QString& candidate :
         {bin.filePath(QStringLiteral("assets")), bin.filePath(QStringLiteral("../assets")),
          bin.filePath(QStringLiteral("../../assets")),
          bin.filePath(QStringLiteral("../share/nivo-zarav/assets")),
          bin.filePath(QStringLiteral("../../share/nivo-zarav/assets"))}) {
        if (QDir(candidate).exists())
            return QDir::cleanPath(candidate);
    }
    return bin.filePath(QStringLiteral("assets"));
}

QString assets_dir() {
    // Found from the running binary's own folder, as QCoreApplication::applicationDirPath()
    // finds it, but without the application: the start decodes the logo before the application
    // exists. Neither can change while the program runs, so the folder is looked for once.
    static const QString dir = assets_dir_for(
        QFileInfo(QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath()).path());
    return dir;
}

QString asset_path(const QString& file_name) {
    return assets_dir() + QLatin1Char('/') + file_name;
}

} // namespace nivo
