/*
 * Reads, writes and deletes single entries of the system credential store through QtKeychain, with
 * one job per call, and translates job errors into the secure storage failures. Each operation
 * creates its job, starts it, awaits its finished signal and only then looks at the error. An
 * entry that does not exist is a normal result for reading and deleting. When the library header
 * is absent at build time, the same three methods just report the store as unavailable.
 */
#include "platform/secure_storage_failures.h"
#include "tellaro_controller/secure_storage.h"

#include <QCoro/QCoroSignal>
#include <QLoggingCategory>

#if __has_include(<qt6keychain/keychain.h>)
#include <qt6keychain/keychain.h>
#define TLR_HAVE_KEYCHAIN 1
#endif

namespace tlr {

// The category is defined in secure_storage.cpp, so both layers log under one name.
Q_DECLARE_LOGGING_CATEGORY(lcStorage)

KeychainCredentialStore::KeychainCredentialStore(QString service) : _service(std::move(service)) {}

#ifdef TLR_HAVE_KEYCHAIN

namespace {

// Jobs are released with deleteLater: the keychain may still be inside one of its signals when we resume.
template <typename Job> std::unique_ptr<Job, void (*)(Job*)> makeJob(const QString& service, const QString& name) {
    auto job = std::unique_ptr<Job, void (*)(Job*)>(new Job(service), [](Job* j) { j->deleteLater(); });
    // A job normally deletes itself once finished, but its error and data are read after the await
    // and the unique_ptr already owns its release.
    job->setAutoDelete(false);
    // Never let the library fall back to a plain-text settings file.
    job->setInsecureFallback(false);
    job->setKey(name);
    return job;
}

// Separates a store that cannot be used, denied access included, from one that rejected a single
// operation. Writing and deleting use the distinction; reading reports every error except a
// missing entry as unavailable.
bool storeMissing(QKeychain::Error error) {
    return error == QKeychain::NoBackendAvailable || error == QKeychain::NotImplemented ||
           error == QKeychain::AccessDenied || error == QKeychain::AccessDeniedByUser;
}

} // namespace

QCoro::Task<std::optional<QByteArray>> KeychainCredentialStore::readEntry(QString name) {
    auto job = makeJob<QKeychain::ReadPasswordJob>(_service, name);
    auto finished = qCoro(job.get(), &QKeychain::Job::finished);
    job->start();
    co_await finished;
    switch (job->error()) {
    case QKeychain::NoError:
        co_return job->binaryData();
    case QKeychain::EntryNotFound:
        co_return std::nullopt;
    default:
        // Only the numeric code is logged, neither the entry's name nor its content.
        qCWarning(lcStorage) << "secure store read failed, error" << int(job->error());
        throw secureStorageUnavailable();
    }
}

QCoro::Task<> KeychainCredentialStore::writeEntry(QString name, QByteArray value) {
    auto job = makeJob<QKeychain::WritePasswordJob>(_service, name);
    job->setBinaryData(value);
    auto finished = qCoro(job.get(), &QKeychain::Job::finished);
    job->start();
    co_await finished;
    if (job->error() != QKeychain::NoError) {
        qCWarning(lcStorage) << "secure store write failed, error" << int(job->error());
        if (storeMissing(job->error())) {
            throw secureStorageUnavailable();
        }
        throw secureStorageRefused();
    }
}

QCoro::Task<> KeychainCredentialStore::deleteEntry(QString name) {
    auto job = makeJob<QKeychain::DeletePasswordJob>(_service, name);
    auto finished = qCoro(job.get(), &QKeychain::Job::finished);
    job->start();
    co_await finished;
    // Deleting an absent entry succeeds, which lets deleteChunksOf clean up after a write that
    // stopped before all its chunks existed.
    if (job->error() != QKeychain::NoError && job->error() != QKeychain::EntryNotFound) {
        qCWarning(lcStorage) << "secure store delete failed, error" << int(job->error());
        if (storeMissing(job->error())) {
            throw secureStorageUnavailable();
        }
        throw secureStorageRefused();
    }
}

#else

// Built without a credential store library: the store is simply absent.
QCoro::Task<std::optional<QByteArray>> KeychainCredentialStore::readEntry(QString) {
    throw secureStorageUnavailable();
    // Never reached, but it makes this function a coroutine, so the exception surfaces when the
    // task is awaited and not at the call.
    co_return std::nullopt;
}
QCoro::Task<> KeychainCredentialStore::writeEntry(QString, QByteArray) {
    throw secureStorageUnavailable();
    co_return;
}
QCoro::Task<> KeychainCredentialStore::deleteEntry(QString) {
    throw secureStorageUnavailable();
    co_return;
}

#endif

} // namespace tlr
