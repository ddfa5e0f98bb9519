#pragma once

#include <QString>

namespace nivo {

// The folder of data files that ships with the program ("assets" beside the binary).
QString assets_dir();
// Full path of one data file in it (which may not exist: a missing file only leaves out
// an image or a sound).
QString asset_path(const QString& file_name);

} // namespace nivo
