/*
 * Stores, reads and deletes secrets by giving each operation its own QtKeychain job. The blocking
 * calls build a job on the stack and hand it to run_job, which turns a private event loop until
 * the job finishes. The asynchronous read instead keeps its progress in a shared AsyncRead and
 * chains heap jobs, one account after another. Both paths switch off the insecure fallback before
 * starting a job and treat a missing entry as a normal result.
 */
#include "app/store/keyring.h"

#include "app/store/config_error.h"

#include <QEventLoop>
#include <QPointer>
#include <qt6keychain/keychain.h>

#include <memory>

namespace nivo::keyring {

namespace {

// QtKeychain jobs are asynchronous; the store is local and answers quickly, so a short private
// event loop keeps the callers simple. The job lives on the stack, so it must not delete itself.
void run_job(QKeychain::Job& job) {
    job.setAutoDelete(false);
    job.setInsecureFallback(false);
    QEventLoop loop;
    // Connected before start(), so the signal that ends the loop cannot be missed.
    QObject::connect(&job, &QKeychain::Job::finished, &loop, &QEventLoop::quit);
    job.start();
    // Clicks and key presses are held back until the loop ends, so they cannot re-enter the
    // waiting caller; timers and other events still run.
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

bool delete_secret(const QString& service, const QString& account) {
    QKeychain::DeletePasswordJob job(service);
    job.setKey(account);
    run_job(job);
    return job.error() == QKeychain::NoError || job.error() == QKeychain::EntryNotFound;
}

namespace {

struct AsyncRead {
    QString service;
    QStringList accounts;
    QPointer<QObject> context;
    SecretsDone done;
    // Its size doubles as the index of the next account to read.
    QStringList secrets;
};

void read_next(const std::shared_ptr<AsyncRead>& read) {
    if (!read->context)
        return;
    if (read->secrets.size() == read->accounts.size()) {
        read->done(read->secrets, QString());
        return;
    }
    // Deletes itself once it has finished.
    auto* job = new QKeychain::ReadPasswordJob(read->service);
    job->setInsecureFallback(false);
    // With two secrets gathered, size() is 2 and the third account is next.
    job->setKey(read->accounts.at(read->secrets.size()));
    // With the context as receiver, Qt drops the connection when that object dies. The captured
    // shared_ptr keeps the state alive between jobs.
    QObject::connect(job, &QKeychain::Job::finished, read->context, [read, job] {
        if (job->error() == QKeychain::NoError) {
            read->secrets << job->textData();
        } else if (job->error() == QKeychain::EntryNotFound) {
            // The placeholder keeps secrets lined up with accounts; without it read_next would ask
            // for the same account again.
            read->secrets << QString();
        } else {
            // One failure ends the chain, and the secrets read so far are not passed on.
            read->done({}, describe(*job));
            return;
        }
        read_next(read);
    });
    job->start();
}

} // namespace

void read_secrets_async(const QString& service, const QStringList& accounts, QObject* context,
                        SecretsDone done) {
    auto read = std::make_shared<AsyncRead>();
    read->service = service;
    read->accounts = accounts;
    read->context = context;
    read->done = std::move(done);
    read_next(read);
}

} // namespace nivo::keyring
