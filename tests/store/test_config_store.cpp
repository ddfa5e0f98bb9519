// The configuration's one owner: it reads the file and the secrets once, takes changes only
// once they are written, leaves everything as it was when a write fails, and notices a file
// changed by hand.
#include "app/store/config_store.h"
#include "app/store/keyring.h"
#include "support/test_env.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QUuid>
#include <QtTest>

using namespace nivo;

namespace {

const QString SERVICE = QString::fromLatin1(KEYRING_SERVICE);

QString unique_user() {
    return QStringLiteral("u") + QUuid::createUuid().toString(QUuid::Id128).left(10);
}

QByteArray read_file(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

bool write_file(const QString& path, const QByteArray& data) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}

PabxConfig account(const QString& user) {
    PabxConfig cfg;
    cfg.server = QStringLiteral("pbx.example.com");
    cfg.username = user;
    cfg.sip_exten = user;
    cfg.password = QStringLiteral("senha-") + user;
    cfg.nivo_token = QStringLiteral("token-") + user;
    return cfg;
}

QString token_of(const QString& user) {
    return keyring::read_secret(SERVICE, QStringLiteral("nivo_token:") + user);
}

} // namespace

class TestConfigStore : public QObject {
    Q_OBJECT
    std::unique_ptr<QTemporaryDir> _home;
    QString config_file() const {
        return _home->path() + QStringLiteral("/NivoZaravDesktop/config.json");
    }

private slots:
    void init() {
        _home = std::make_unique<QTemporaryDir>();
        QVERIFY(_home->isValid());
        qputenv("XDG_CONFIG_HOME", _home->path().toUtf8());
    }

    // The file at once, the secrets a moment later and whole; whoever needs them is served when
    // they come, and at once after that.
    void reads_once_and_the_secrets_follow() {
        NIVO_REQUIRE_PEER(test::keyring_available(), "the Secret Service");
        const PabxConfig saved = account(unique_user());
        save_config(saved);
        ConfigStore store;
        QSignalSpy changed(&store, &ConfigStore::changed);
        store.load();
        QCOMPARE(store.config().server, saved.server);
        QVERIFY(store.configured());
        QVERIFY(!store.secrets_known());
        QCOMPARE(store.config().password, QString());
        std::optional<PabxConfig> early;
        store.with_secrets(this, [&](const std::optional<PabxConfig>& cfg) { early = cfg; });
        QVERIFY(!early);
        QTRY_VERIFY(store.secrets_known());
        QVERIFY(early);
        QCOMPARE(*early, saved);
        QCOMPARE(store.config(), saved);
        QCOMPARE(changed.size(), 1);
        bool late = false;
        store.with_secrets(this, [&](const std::optional<PabxConfig>& cfg) {
            late = cfg && cfg->password == saved.password;
        });
        QVERIFY(late);
        QVERIFY(!store.problem());
    }

    // An update writes what it changed, byte for byte as the file is always written, leaves
    // the rest alone, and only then is the record the new one; one that changes nothing
    // writes nothing.
    void an_update_writes_what_changed() {
        NIVO_REQUIRE_PEER(test::keyring_available(), "the Secret Service");
        const PabxConfig saved = account(unique_user());
        save_config(saved);
        ConfigStore store;
        store.load();
        QTRY_VERIFY(store.secrets_known());
        QSignalSpy changed(&store, &ConfigStore::changed);

        QVERIFY(!store.update([](PabxConfig& c) { c.do_not_disturb = true; }));
        QVERIFY(store.config().do_not_disturb);
        QCOMPARE(read_file(config_file()), config_file_text(store.config()));
        QCOMPARE(keyring::read_secret(SERVICE, saved.username), saved.password);
        QCOMPARE(changed.size(), 1);

        // The same bytes but another layout, by hand: an update that changes nothing leaves
        // them as they are.
        const QByteArray by_hand = config_file_text(store.config()) + "\n\n";
        QVERIFY(write_file(config_file(), by_hand));
        QVERIFY(!store.update([](PabxConfig& c) { c.do_not_disturb = true; }));
        QCOMPARE(read_file(config_file()), by_hand);
        QCOMPARE(changed.size(), 1);

        // A secret alone goes to the credential store alone.
        QVERIFY(!store.update([](PabxConfig& c) { c.nivo_token = QStringLiteral("novo"); }));
        QCOMPARE(token_of(saved.username), QStringLiteral("novo"));
        QCOMPARE(read_file(config_file()), by_hand);
        // Emptied, the token is removed from the store.
        QVERIFY(!store.update([](PabxConfig& c) { c.nivo_token.clear(); }));
        QCOMPARE(token_of(saved.username), QString());
        QCOMPARE(changed.size(), 3);
    }

    // A file that cannot be written (a folder where it should be): the record, the file and
    // the secrets stay as they were, and the update says why.
    void a_write_that_fails_changes_nothing() {
        NIVO_REQUIRE_PEER(test::keyring_available(), "the Secret Service");
        const PabxConfig saved = account(unique_user());
        save_config(saved);
        ConfigStore store;
        store.load();
        QTRY_VERIFY(store.secrets_known());
        QVERIFY(QFile::remove(config_file()));
        QVERIFY(QDir().mkpath(config_file()));
        QSignalSpy changed(&store, &ConfigStore::changed);
        const std::optional<ConfigError> error = store.update([](PabxConfig& c) {
            c.server = QStringLiteral("outro.example.com");
            c.password = QStringLiteral("nova-senha");
        });
        QVERIFY(error);
        QCOMPARE(error->source(), ConfigError::Source::Unsaved);
        QVERIFY2(error->message().startsWith(QStringLiteral("Não foi possível gravar")),
                 qPrintable(error->message()));
        QCOMPARE(store.config(), saved);
        QCOMPARE(changed.size(), 0);
        // The password written before the file failed was put back.
        QCOMPARE(keyring::read_secret(SERVICE, saved.username), saved.password);
        QVERIFY(QFileInfo(config_file()).isDir());
    }

    // A damaged file is never written over with a record made without it.
    void an_unreadable_file_is_not_written_over() {
        const QByteArray damaged = "{\"server\": \"pbx\", \"port\": ";
        QVERIFY(write_file(config_file(), damaged));
        ConfigStore store;
        QSignalSpy problems(&store, &ConfigStore::problem_changed);
        store.load();
        QVERIFY(store.problem());
        QCOMPARE(store.problem()->source(), ConfigError::Source::File);
        QCOMPARE(problems.size(), 1);
        QVERIFY(store.update([](PabxConfig& c) { c.do_not_disturb = true; }));
        QCOMPARE(read_file(config_file()), damaged);
        // Mended by hand, it is read again by the next update, which then goes through.
        PabxConfig mended;
        mended.server = QStringLiteral("pbx");
        QVERIFY(write_file(config_file(), config_file_text(mended)));
        QVERIFY(!store.update([](PabxConfig& c) { c.do_not_disturb = true; }));
        QVERIFY(!store.problem());
        QCOMPARE(store.config().server, QStringLiteral("pbx"));
        QVERIFY(load_config_file().do_not_disturb);
    }

    // A file changed by hand (or by another copy of the program) is read in once watched:
    // the record follows, a new user's secrets are fetched, the store's own saves are no news,
    // and a file broken by hand leaves the record as it was and says why.
    void a_file_changed_by_hand_is_noticed() {
        NIVO_REQUIRE_PEER(test::keyring_available(), "the Secret Service");
        const PabxConfig first = account(unique_user());
        const PabxConfig second = account(unique_user());
        save_config(first);
        save_config(second);
        save_config(first);
        ConfigStore store;
        store.load();
        QTRY_VERIFY(store.secrets_known());
        store.watch();
        QSignalSpy changed(&store, &ConfigStore::changed);

        PabxConfig by_hand = load_config_file();
        by_hand.ring_device = QStringLiteral("Alto-falantes");
        QVERIFY(write_file(config_file(), config_file_text(by_hand)));
        QTRY_COMPARE(store.config().ring_device, QStringLiteral("Alto-falantes"));
        QCOMPARE(store.config().password, first.password); // same user: the secrets stay
        QCOMPARE(changed.size(), 1);

        QVERIFY(!store.update([](PabxConfig& c) { c.do_not_disturb = true; }));
        QTest::qWait(300);
        QCOMPARE(changed.size(), 2); // its own save, told once

        PabxConfig other = load_config_file();
        other.username = second.username;
        QVERIFY(write_file(config_file(), config_file_text(other)));
        QTRY_COMPARE(store.config().username, second.username);
        QTRY_VERIFY(store.secrets_known());
        QCOMPARE(store.config().password, second.password);

        QVERIFY(write_file(config_file(), "not json"));
        QTRY_VERIFY(store.problem().has_value());
        QCOMPARE(store.config().username, second.username);
    }

    // Removing takes the file and both secrets; the record is the defaults again.
    void clear_removes_the_file_and_both_secrets() {
        NIVO_REQUIRE_PEER(test::keyring_available(), "the Secret Service");
        const PabxConfig saved = account(unique_user());
        save_config(saved);
        ConfigStore store;
        store.load();
        QTRY_VERIFY(store.secrets_known());
        QVERIFY(!store.clear());
        QVERIFY(!QFile::exists(config_file()));
        QCOMPARE(store.config(), PabxConfig{});
        QVERIFY(!store.configured());
        QCOMPARE(keyring::read_secret(SERVICE, saved.username), QString());
        QCOMPARE(token_of(saved.username), QString());
    }

    // Without a credential store, nothing secret is written and the file is left as it was;
    // what needs no secret still saves.
    void without_a_credential_store_no_secret_is_written() {
        NIVO_REQUIRE_PEER(test::keyring_available(), "the harness (runs a child without a bus)");
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                   QStringLiteral("unix:path=") + _home->path() + QStringLiteral("/no-bus"));
        env.insert(QStringLiteral("NIVO_TEST_CHILD"), QStringLiteral("1"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), _home->path());
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("child_without_a_credential_store")});
        QVERIFY(child.waitForFinished(60000));
        const QByteArray out = child.readAllStandardOutput();
        QVERIFY2(child.exitCode() == 0, out.constData());
        QVERIFY2(out.contains("PASS   : TestConfigStore::child_without_a_credential_store"),
                 out.constData());
    }

    void child_without_a_credential_store() {
        if (qEnvironmentVariable("NIVO_TEST_CHILD") != QLatin1String("1"))
            QSKIP("runs only as the child of without_a_credential_store_no_secret_is_written");
        PabxConfig cfg;
        cfg.server = QStringLiteral("s");
        cfg.username = QStringLiteral("1001");
        QVERIFY(write_file(config_file(), config_file_text(cfg)));
        ConfigStore store;
        store.load();
        QTRY_VERIFY(store.problem().has_value());
        QCOMPARE(store.problem()->source(), ConfigError::Source::Keyring);
        bool served = false;
        bool without = false;
        store.with_secrets(this, [&](const std::optional<PabxConfig>& whole) {
            served = true;
            without = !whole;
        });
        QTRY_VERIFY(served);
        QVERIFY(without);
        const std::optional<ConfigError> error =
            store.update([](PabxConfig& c) { c.password = QStringLiteral("plain-secret"); });
        QVERIFY(error);
        QCOMPARE(error->source(), ConfigError::Source::Keyring);
        QCOMPARE(read_file(config_file()), config_file_text(cfg));
        QVERIFY(store.config().password.isEmpty());
        // A switch of the window's needs no secret.
        QVERIFY(!store.update([](PabxConfig& c) { c.do_not_disturb = true; }));
        QVERIFY(load_config_file().do_not_disturb);
    }
};

QTEST_GUILESS_MAIN(TestConfigStore)
#include "test_config_store.moc"
