#pragma once

#include <QString>

namespace nivo {

// The folder of data files that ships with the program ("assets" beside the binary, or
// share/nivo-zarav/assets of the prefix it is installed in). Any thread may ask, before the
// application exists too.
QString assets_dir();
// The same for a binary in `bin_dir`.
QString assets_dir_for(const QString& bin_dir);
// Full path of one data file in it (which may not exist: a missing file only leaves out
// an image or a sound).
QString asset_path(const QString& file_name);

} // namespace nivo
