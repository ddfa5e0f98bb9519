#pragma once

#include <QString>
#include <QStringList>

#include <functional>

class QObject;

// The operating system's credential store (Secret Service through QtKeychain), reached
// synchronously. Never falls back to storing a secret in a plain file.
namespace nivo::keyring {

// The secret stored for `account` under `service`, or an empty string when there is none.
// Throws ConfigError when the store cannot be reached.
QString read_secret(const QString& service, const QString& account);
// Creates or replaces the secret. Throws ConfigError on failure.
void write_secret(const QString& service, const QString& account, const QString& secret);
// Removes the secret. Returns false when the store refused; an absent entry is no failure.
bool delete_secret(const QString& service, const QString& account);

// Reads the secrets of `accounts` without waiting: `done` runs later on `context`'s thread with
// one secret per account (empty when absent), or with the store's error and no secrets. Nothing
// runs when `context` is gone by then. Unlike read_secret, no event loop turns inside a caller.
using SecretsDone = std::function<void(const QStringList& secrets, const QString& error)>;
void read_secrets_async(const QString& service, const QStringList& accounts, QObject* context,
                        SecretsDone done);

} // namespace nivo::keyring
