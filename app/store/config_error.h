#pragma once

#include <QString>

#include <stdexcept>

namespace nivo {

// Any failure of the file or of the credential store that the caller has to hear about.
class ConfigError : public std::runtime_error {
public:
    // File: the file cannot be read or is not a configuration. Unsaved: the change did not
    // reach the file (a folder that cannot be written, a full disk); what it held still stands.
    enum class Source { File, Keyring, Unsaved };
    ConfigError(Source source, const QString& message);
    Source source() const { return _source; }
    QString message() const { return QString::fromStdString(what()); }

private:
    Source _source;
};

} // namespace nivo
