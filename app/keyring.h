#pragma once

#include <QString>

// The operating system's credential store (Secret Service through QtKeychain), reached
// synchronously. Never falls back to storing a secret in a plain file.
namespace nivo::keyring {

// The secret stored for `account` under `service`, or an empty string when there is none.
// Throws ConfigError when the store cannot be reached.
QString read_secret(const QString& service, const QString& account);
// Creates or replaces the secret. Throws ConfigError on failure.
void write_secret(const QString& service, const QString& account, const QString& secret);
// Removes the secret; an absent entry or a refusing store is not an error.
void delete_secret(const QString& service, const QString& account);

} // namespace nivo::keyring
