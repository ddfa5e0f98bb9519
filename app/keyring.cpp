#include "app/keyring.h"

#include "app/config.h"

#include <QEventLoop>
#include <qt6keychain/keychain.h>

namespace nivo::keyring {

namespace {

// QtKeychain jobs are asynchronous; the store is local and answers quickly, so a short private
// event loop keeps the callers simple. The job lives on the stack, so it must not delete itself.
void run_job(QKeychain::Job& job) {
    job.setAutoDelete(false);
    job.setInsecureFallback(false);
    QEventLoop loop;
    QObject::connect(&job, &QKeychain::Job::finished, &loop, &QEventLoop::quit);
    job.start();
    loop.exec(QEventLoop::ExcludeUserInputEvents);
}

QString describe(const QKeychain::Job& job) {
    return QStringLiteral("Cofre de senhas indisponível: %1").arg(job.errorString());
}

} // namespace

QString read_secret(const QString& service, const QString& account) {
    QKeychain::ReadPasswordJob job(service);
    job.setKey(account);
    run_job(job);
    if (job.error() == QKeychain::NoError)
        return job.textData();
    if (job.error() == QKeychain::EntryNotFound)
        return {};
    throw ConfigError(ConfigError::Source::Keyring, describe(job));
}

void write_secret(const QString& service, const QString& account, const QString& secret) {
    QKeychain::WritePasswordJob job(service);
    job.setKey(account);
    job.setTextData(secret);
    run_job(job);
    if (job.error() != QKeychain::NoError)
        throw ConfigError(ConfigError::Source::Keyring, describe(job));
}

void delete_secret(const QString& service, const QString& account) {
    QKeychain::DeletePasswordJob job(service);
    job.setKey(account);
    run_job(job);
}

} // namespace nivo::keyring
