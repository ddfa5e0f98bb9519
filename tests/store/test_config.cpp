/*
 * Checks how a configuration travels between a PabxConfig, its JSON file and the session's
 * credential store, and that failures come back as ConfigError. Each test gets a new temporary
 * folder as XDG_CONFIG_HOME, so no file passes from one test to the next. The credential store is
 * shared and outlives that folder, so tests that store secrets use random user names. load_config
 * and save_config handle the file and the secrets together, while load_config_file and
 * save_config_file handle the file alone and need no credential store. Tests that lock a file or
 * change the process's mask undo it before their first check, because a failed check leaves the
 * function at once.
 */
#include "app/store/config.h"
#include "app/store/keyring.h"
#include "support/test_env.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QUuid>
#include <QtTest>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace nivo;

namespace {

// Taken from the program's own constant, so the tests look up secrets where the program stores
// them.
const QString SERVICE = QString::fromLatin1(KEYRING_SERVICE);

// Id128 is 32 hex digits without braces or dashes. Ten of them after the "u" make an 11-character
// name, random enough that a secret found under it comes from this run.
QString unique_user() {
    return QStringLiteral("u") + QUuid::createUuid().toString(QUuid::Id128).left(10);
}

// A file that cannot be opened reads as empty, just as an empty file does. Comparisons with a
// known text still notice the difference.
QByteArray read_file(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

// Makes the folders above the file as needed and replaces what was there. A failed open is
// recorded as a test failure, but QVERIFY returns from this helper only, so the caller goes on.
// The data is flushed when `f` goes out of scope.
void write_file(const QString& path, const QByteArray& data) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(data);
}

// Makes a file undeletable even for root (the immutable attribute), or deletable again.
bool set_immutable(const QString& path, bool on) {
    // The attribute is changed through an open descriptor, for which reading is enough, and which
    // works for a folder as well as a file.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY);
    if (fd < 0)
        return false;
    int flags = 0;
    // The current flags are read first and a single bit is changed, so the file's other attributes
    // stay. File systems without such flags, and users without the privilege, end in false, and
    // callers skip their test on that.
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
}

mode_t mode_of(const QString& path) {
    struct stat info {};
    // Cuts off the file type and keeps the permission bits: 0100600 becomes 0600. A path that
    // cannot be examined gives 0, which matches none of the modes expected below. Links are
    // followed.
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// A configuration as save_config writes it, padded with blanks after its last brace to
// `size` bytes: still a valid file.
QByteArray padded_config(qint64 size) {
    PabxConfig cfg;
    cfg.server = QStringLiteral("pbx.exemplo.com.br");
    cfg.username = QStringLiteral("1001");
    QByteArray text = config_file_text(cfg);
    // JSON allows blanks after the last brace. A text of 400 bytes and a size of 1000 give 600
    // blanks; the size must not be below the text's own length.
    text.append(QByteArray(size - text.size(), ' '));
    return text;
}

// True when any file under `root` contains `needle`.
bool tree_contains(const QString& root, const QByteArray& needle) {
    // Hidden and system files are included, so that a leftover temporary file with a leading dot
    // is searched too.
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        if (read_file(it.next()).contains(needle))
            return true;
    return false;
}

} // namespace

class TestConfig : public QObject {
    Q_OBJECT
private:
    std::unique_ptr<QTemporaryDir> _home;
    // The folder and file names are spelled out here and not asked of the program, so a change of
    // location shows up as a failing test.
    QString config_dir() const { return _home->path() + QStringLiteral("/NivoZaravDesktop"); }
    QString config_file() const { return config_dir() + QStringLiteral("/config.json"); }

private slots:
    void init() {
        // The old folder is deleted by this assignment, which needs it to be writable again by
        // then.
        _home = std::make_unique<QTemporaryDir>();
        QVERIFY(_home->isValid());
        // Must be set before anything asks for the configuration's path, or the test would work on
        // the real one of whoever runs it.
        qputenv("XDG_CONFIG_HOME", _home->path().toUtf8());
    }

    void path_is_created_on_demand() {
        QVERIFY(!QDir(config_dir()).exists());
        // Asking for the path is what makes the folder; the checks around this line show it absent
        // before and present after.
        QCOMPARE(_config_path(), config_file());
        QVERIFY(QDir(config_dir()).exists());
    }

    void first_start_gives_defaults_and_leaves_the_folder() {
        // No user name is known on a first start, so there are no secrets to look up and the test
        // needs no credential store.
        const PabxConfig cfg = load_config();
        QCOMPARE(cfg, PabxConfig{});
        QCOMPARE(cfg.transport, QStringLiteral("udp"));
        QCOMPARE(cfg.port, 5060);
        QCOMPARE(cfg.dtmf_mode, QStringLiteral("rfc2833"));
        QVERIFY(cfg.blf_enabled);
        QVERIFY(!cfg.srtp_mandatory);
        QVERIFY(cfg.codecs.isEmpty());
        QVERIFY(cfg.server.isEmpty() && cfg.username.isEmpty() && cfg.password.isEmpty());
        QVERIFY(QDir(config_dir()).exists());
        // Loading gives defaults in memory only; it writes no file to hold them.
        QVERIFY(QDir(config_dir()).isEmpty());
    }

    void file_layout_is_exact() {
        PabxConfig cfg;
        cfg.server = QStringLiteral("pbx.exemplo.com.br");
        cfg.port = 5061;
        cfg.transport = QStringLiteral("tls");
        cfg.username = QStringLiteral("1001");
        // The password and, further down, the token are set but have no place in the expected
        // text: secrets never belong in the file.
        cfg.password = QStringLiteral("segredo");
        // The texts here and below cover the cases of escaping: quotes, a backslash, a tab,
        // accented letters and a character beyond 16 bits.
        cfg.audio_input = QStringLiteral("Microfone (Áudio \"USB\")");
        cfg.audio_output = QStringLiteral("Saída\\1\t");
        cfg.sip_exten = QStringLiteral("1001");
        cfg.sip_nome = QStringLiteral("João 😀");
        cfg.nivo_token = QStringLiteral("tok");
        cfg.blf_enabled = false;
        cfg.tls_fingerprint = QStringLiteral("AB:CD");
        cfg.codecs = QStringList{QStringLiteral("PCMA/8000/1"), QStringLiteral("opus/48000/2")};
        cfg.dtmf_mode = QStringLiteral("info");
        cfg.srtp_mandatory = true;
        const QByteArray expected = "{\n"
                                    "  \"server\": \"pbx.exemplo.com.br\",\n"
                                    "  \"port\": 5061,\n"
                                    "  \"transport\": \"tls\",\n"
                                    "  \"username\": \"1001\",\n"
                                    "  \"audio_input\": \"Microfone (\\u00c1udio \\\"USB\\\")\",\n"
                                    "  \"audio_output\": \"Sa\\u00edda\\\\1\\t\",\n"
                                    "  \"sip_exten\": \"1001\",\n"
                                    "  \"sip_nome\": \"Jo\\u00e3o \\ud83d\\ude00\",\n"
                                    "  \"blf_enabled\": false,\n"
                                    "  \"tls_fingerprint\": \"AB:CD\",\n"
                                    "  \"codecs\": [\n"
                                    "    \"PCMA/8000/1\",\n"
                                    "    \"opus/48000/2\"\n"
                                    "  ],\n"
                                    "  \"dtmf_mode\": \"info\",\n"
                                    "  \"srtp_mandatory\": true\n"
                                    "}";
        QCOMPARE(config_file_text(cfg), expected);
    }

    // Standard set-ups keep their files byte for byte; what later versions added follows the
    // last member, and only where it differs from its default.
    // Each row changes one member from its default (or several), and says how the file ends.
    void optional_members_are_written_only_when_set_data() {
        QTest::addColumn<QString>("member");
        QTest::addColumn<QByteArray>("tail");
        // The last member that is always written. It has a comma after it only when an optional
        // one follows, so each tail begins here to catch a missing or a stray comma.
        const QByteArray last = "  \"srtp_mandatory\": false";
        QTest::newRow("none") << "" << last + "\n}";
        QTest::newRow("web port") << "web_port" << last + ",\n  \"web_port\": 8443\n}";
        QTest::newRow("ring device")
            << "ring_device" << last + ",\n  \"ring_device\": \"Alto-falantes \\\"HDMI\\\"\"\n}";
        QTest::newRow("do not disturb")
            << "do_not_disturb" << last + ",\n  \"do_not_disturb\": true\n}";
        QTest::newRow("intercom") << "auto_answer_intercom"
                                  << last + ",\n  \"auto_answer_intercom\": true\n}";
        QTest::newRow("pickup code") << "pickup_code" << last + ",\n  \"pickup_code\": \"*8\"\n}";
        // With every member set, the order is fixed too: it is the program's order and not that of
        // the rows above, should they be rearranged.
        QTest::newRow("all, in their order")
            << "all"
            << last + ",\n  \"web_port\": 8443,\n  \"ring_device\": \"Alto-falantes "
                      "\\\"HDMI\\\"\",\n  \"do_not_disturb\": true,\n"
                      "  \"auto_answer_intercom\": true,\n  \"pickup_code\": \"*8\"\n}";
    }
    void optional_members_are_written_only_when_set() {
        QFETCH(QString, member);
        QFETCH(QByteArray, tail);
        PabxConfig cfg;
        cfg.server = QStringLiteral("pbx");
        // One name picks one member and "all" picks each of them; "none" matches no branch and
        // leaves the defaults.
        const bool all = member == QLatin1String("all");
        if (all || member == QLatin1String("web_port"))
            cfg.web_port = 8443;
        if (all || member == QLatin1String("ring_device"))
            cfg.ring_device = QStringLiteral("Alto-falantes \"HDMI\"");
        if (all || member == QLatin1String("do_not_disturb"))
            cfg.do_not_disturb = true;
        if (all || member == QLatin1String("auto_answer_intercom"))
            cfg.auto_answer_intercom = true;
        if (all || member == QLatin1String("pickup_code"))
            cfg.pickup_code = QStringLiteral("*8");
        const QByteArray text = config_file_text(cfg);
        // Comparing the end also shows that nothing, not even a newline, follows the closing
        // brace.
        QVERIFY2(text.endsWith(tail), text.constData());
        // The tail alone would miss a member written earlier in the file. Counting each key shows
        // that the chosen ones occur once and the others not at all.
        for (const char* key :
             {"web_port", "ring_device", "do_not_disturb", "auto_answer_intercom", "pickup_code"})
            QCOMPARE(text.count(key), all || member == QLatin1String(key) ? 1 : 0);
        // The members also have to survive the way back. No user name is set, so the round trip
        // needs only the file.
        save_config(cfg);
        QCOMPARE(load_config_file(), cfg);
    }

    // A file naming no pickup code, or an empty one, gives the usual one.
    void pickup_code_defaults_to_two_stars() {
        // The value is two blanks, not an empty string: a code made of blanks counts as none.
        write_file(config_file(), R"({"server": "pbx", "pickup_code": "  "})");
        QCOMPARE(load_config_file().pickup_code, QStringLiteral("**"));
        write_file(config_file(), R"({"server": "pbx"})");
        QCOMPARE(load_config_file().pickup_code, QStringLiteral("**"));
    }

    void web_port_reads_as_443_when_absent_or_unusable_data() {
        // Each row is a piece of JSON with its own leading comma, so "absent" can be truly empty
        // and still leave a valid file.
        QTest::addColumn<QByteArray>("member");
        QTest::newRow("absent") << QByteArray();
        QTest::newRow("text") << QByteArray(R"(, "web_port": "8443")");
        QTest::newRow("zero") << QByteArray(R"(, "web_port": 0)");
        QTest::newRow("too large") << QByteArray(R"(, "web_port": 70000)");
    }
    void web_port_reads_as_443_when_absent_or_unusable() {
        QFETCH(QByteArray, member);
        // The "text" row, for example, makes {"server": "pbx", "web_port": "8443"}. A number in
        // quotes is not taken as a number, and 0 and 70000 lie outside the ports 1 to 65535. Such
        // a value costs only the member, not the whole file: the load succeeds with 443.
        write_file(config_file(), R"({"server": "pbx")" + member + "}");
        QCOMPARE(load_config_file().web_port, 443);
    }

    void empty_codec_list_is_two_brackets() {
        const QByteArray text = config_file_text(PabxConfig{});
        // An empty list stays on one line, unlike a filled one, which has a line for each codec.
        QVERIFY(text.contains("  \"codecs\": [],\n"));
        QVERIFY(!text.endsWith('\n'));
        // The key itself is absent, so the file does not even hint at an empty password.
        QVERIFY(!text.contains("password"));
    }

    void missing_keys_take_defaults_and_unknown_keys_are_dropped() {
        // Holds one key the program does not know and a password, which it knows but does not
        // accept from a file. Port, DTMF mode and BLF are left out to get their defaults.
        write_file(config_file(), R"({"server": "10.0.0.1", "transport": "tcp", "extra": 1,
                                     "password": "no-file-secrets", "codecs": ["PCMU/8000/1"]})");
        PabxConfig cfg = load_config();
        QCOMPARE(cfg.server, QStringLiteral("10.0.0.1"));
        QCOMPARE(cfg.transport, QStringLiteral("tcp"));
        QCOMPARE(cfg.port, 5060);
        QCOMPARE(cfg.codecs, QStringList{QStringLiteral("PCMU/8000/1")});
        QCOMPARE(cfg.dtmf_mode, QStringLiteral("rfc2833"));
        QVERIFY(cfg.blf_enabled);
        QVERIFY(cfg.password.isEmpty());
        // The file is written anew from the record, not edited in place, so whatever the load did
        // not take over is gone after one save.
        save_config(cfg);
        const QByteArray text = read_file(config_file());
        QVERIFY(!text.contains("extra"));
        QVERIFY(!text.contains("no-file-secrets"));
        QCOMPARE(text, config_file_text(cfg));
    }

    void damaged_file_fails_and_stays_untouched_data() {
        QTest::addColumn<QByteArray>("content");
        // The rows cover text that ends too early, valid JSON whose top level is not an object,
        // and bytes that are no text at all.
        QTest::newRow("not json") << QByteArray("{\"server\": ");
        QTest::newRow("array") << QByteArray("[1, 2]");
        QTest::newRow("string") << QByteArray("\"texto\"");
        // The length is given because the data starts with a null byte, at which a plain literal
        // would end. The 12 bytes are the three escapes, the eight characters of " garbage" and
        // the literal's closing null.
        QTest::newRow("binary") << QByteArray("\x00\xff\xfe garbage", 12);
    }
    void damaged_file_fails_and_stays_untouched() {
        QFETCH(QByteArray, content);
        write_file(config_file(), content);
        // Caught by hand rather than with the macro, because the error's source and message are
        // checked as well.
        try {
            load_config();
            QFAIL("a damaged file must be reported");
        } catch (const ConfigError& e) {
            QCOMPARE(e.source(), ConfigError::Source::File);
            QVERIFY(!e.message().isEmpty());
        }
        // Clearing has to read the file too, and refuses a damaged one instead of deleting it. The
        // next line then shows that neither call changed a byte.
        QVERIFY_THROWS_EXCEPTION(ConfigError, clear_config());
        QCOMPARE(read_file(config_file()), content);
    }

    void unreadable_file_fails() {
        // A folder where the file should be cannot be read even by root.
        QVERIFY(QDir().mkpath(config_file()));
        QVERIFY_THROWS_EXCEPTION(ConfigError, load_config());
        // ...and cannot be replaced either: the save reports it and stores no secret.
        PabxConfig cfg;
        cfg.server = QStringLiteral("s");
        // A fresh name, so that an empty answer from the credential store below speaks of this
        // save and not of an earlier run.
        cfg.username = unique_user();
        cfg.password = QStringLiteral("never-stored");
        // The file comes first and the secrets after it, so a save that fails on the file has not
        // touched the credential store yet.
        QVERIFY_THROWS_EXCEPTION(ConfigError, save_config(cfg));
        if (test::keyring_available())
            QCOMPARE(keyring::read_secret(SERVICE, cfg.username), QString());
    }

    void save_replaces_the_whole_file() {
        PabxConfig cfg;
        cfg.server = QStringLiteral("a-very-long-server-name.example.com");
        save_config(cfg);
        // The second text is shorter than the first. Written over it without truncation, the file
        // would keep the end of the long name, and the comparison would fail.
        cfg.server = QStringLiteral("b");
        save_config(cfg);
        QCOMPARE(read_file(config_file()), config_file_text(cfg));
        // Nothing is left behind from the write-and-rename.
        QCOMPARE(QDir(config_dir()).entryList(QDir::Files | QDir::Hidden),
                 QStringList{QStringLiteral("config.json")});
    }

    // Only what a configuration can be is read: a file past the limit, a device that never
    // ends and a pipe nobody writes are refused at once as unreadable, and left as they are.
    void only_a_file_of_a_configuration_s_size_is_read_data() {
        // `kind` says what is put in the file's place, and `read` whether loading it should
        // succeed.
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("read");
        QTest::newRow("at the limit") << "limit" << true;
        QTest::newRow("a byte past it") << "past" << false;
        QTest::newRow("link to /dev/zero") << "zero" << false;
        QTest::newRow("named pipe") << "fifo" << false;
    }
    void only_a_file_of_a_configuration_s_size_is_read() {
        QFETCH(QString, kind);
        QFETCH(bool, read);
        // The link and the pipe are made with system calls, which do not create missing folders.
        QVERIFY(QDir().mkpath(config_dir()));
        const QByteArray path = QFile::encodeName(config_file());
        // The limit is inclusive: a file of exactly MAX_CONFIG_BYTES loads, and one more blank has
        // it refused although the JSON is just as valid.
        if (kind == QLatin1String("limit"))
            write_file(config_file(), padded_config(MAX_CONFIG_BYTES));
        else if (kind == QLatin1String("past"))
            write_file(config_file(), padded_config(MAX_CONFIG_BYTES + 1));
        else if (kind == QLatin1String("zero"))
            QCOMPARE(::symlink("/dev/zero", path.constData()), 0);
        else
            QCOMPARE(::mkfifo(path.constData(), 0600), 0);
        if (read) {
            QCOMPARE(load_config_file().server, QStringLiteral("pbx.exemplo.com.br"));
            return;
        }
        // Neither the device nor the pipe gives a useful size: reading the first would never end,
        // and opening the second the ordinary way would wait for a writer. The test finishing at
        // all is part of what it shows.
        try {
            load_config_file();
            QFAIL("refused files must be reported");
        } catch (const ConfigError& e) {
            QCOMPARE(e.source(), ConfigError::Source::File);
            QVERIFY2(e.message().contains(config_file()), qPrintable(e.message()));
        }
        // exists() follows a link to its target, so the second half accepts the link itself as
        // still in place.
        QVERIFY(QFileInfo::exists(config_file()) || QFileInfo(config_file()).isSymLink());
    }

    // Whatever the process's file mode mask, another user of the machine reads neither the
    // configuration nor its folder.
    void files_are_the_users_alone() {
        // With the mask at 0 nothing is taken off the modes a program asks for, so the ones found
        // below are the program's own doing. The mask belongs to the whole process and has to be
        // put back whatever the save does, hence the catch that only notes the failure.
        const mode_t mask = ::umask(0);
        PabxConfig cfg;
        cfg.server = QStringLiteral("pbx");
        bool saved = true;
        try {
            save_config_file(cfg);
        } catch (const ConfigError&) {
            saved = false;
        }
        ::umask(mask);
        QVERIFY(saved);
        // The save made this folder as well as the file. It needs the execute bit to be entered,
        // the file does not.
        QCOMPARE(mode_of(config_dir()), static_cast<mode_t>(0700));
        QCOMPARE(mode_of(config_file()), static_cast<mode_t>(0600));
    }

    // Earlier versions left both open (0755 and 0644): reading leaves them as they are, and
    // the next save closes them up.
    void open_files_of_earlier_versions_are_closed_up_by_the_next_save() {
        write_file(config_file(), "{\"server\": \"pbx\"}");
        // Set outright, because the modes write_file leaves depend on the mask of whoever runs the
        // tests.
        QCOMPARE(::chmod(QFile::encodeName(config_dir()).constData(), 0755), 0);
        QCOMPARE(::chmod(QFile::encodeName(config_file()).constData(), 0644), 0);
        PabxConfig cfg = load_config_file();
        QCOMPARE(cfg.server, QStringLiteral("pbx"));
        QCOMPARE(mode_of(config_dir()), static_cast<mode_t>(0755));
        QCOMPARE(mode_of(config_file()), static_cast<mode_t>(0644));
        // This save finds both already there, so it has to change existing modes and not only
        // choose those of new files.
        save_config_file(cfg);
        QCOMPARE(mode_of(config_dir()), static_cast<mode_t>(0700));
        QCOMPARE(mode_of(config_file()), static_cast<mode_t>(0600));
        QCOMPARE(load_config_file().server, QStringLiteral("pbx"));
    }

    // A folder that takes no writes (read-only for its user, or immutable for root), or a file
    // that cannot be replaced (immutable): the save says the change was not saved, and the
    // file still reads as before.
    void a_configuration_that_takes_no_writes_is_not_unreadable_data() {
        QTest::addColumn<bool>("folder");
        QTest::newRow("folder") << true;
        QTest::newRow("file") << false;
    }
    void a_configuration_that_takes_no_writes_is_not_unreadable() {
        QFETCH(bool, folder);
        PabxConfig cfg;
        cfg.server = QStringLiteral("pbx");
        save_config_file(cfg);
        // An immutable folder or one without write permission takes no new file and no rename,
        // while an immutable file can be neither changed nor renamed over.
        const QString locked_path = folder ? config_dir() : config_file();
        // A read-only file of the user's is still replaced (renamed over): only immutable holds.
        if (!folder && ::geteuid() != 0)
            QSKIP("needs root to make a file immutable");
        const bool root = ::geteuid() == 0;
        // Permission bits do not stop root, so root uses the immutable attribute. Other users take
        // the write bit off the folder, leaving 0500: it can still be entered and read.
        const bool locked =
            root ? set_immutable(locked_path, true)
                 : QFile::setPermissions(config_dir(), QFile::ReadOwner | QFile::ExeOwner);
        if (!locked)
            QSKIP("this file system cannot keep a configuration from being written");
        cfg.server = QStringLiteral("outro");
        // Starts as a value other than the expected one, so the comparison below cannot pass on
        // its initial value.
        ConfigError::Source source = ConfigError::Source::File;
        bool thrown = false;
        try {
            save_config_file(cfg);
        } catch (const ConfigError& e) {
            thrown = true;
            source = e.source();
        }
        // Unlocked before any check, since a failing one would leave a folder that QTemporaryDir
        // cannot remove.
        if (root)
            set_immutable(locked_path, false);
        else
            QFile::setPermissions(config_dir(),
                                  QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QVERIFY(thrown);
        // A failed write is told apart from an unreadable file: the stored configuration is still
        // good, as the next line shows by finding the first server name and not "outro".
        QCOMPARE(source, ConfigError::Source::Unsaved);
        QCOMPARE(load_config_file().server, QStringLiteral("pbx"));
    }

    // A file the user made read-only is replaced as before, and stays read-only; only the
    // access of others is taken off.
    void the_users_own_mode_is_kept() {
        write_file(config_file(), "{}");
        // Replacing a file by rename needs write permission on its folder, not on the file, so
        // 0444 does not stand in the way.
        QCOMPARE(::chmod(QFile::encodeName(config_file()).constData(), 0444), 0);
        PabxConfig cfg;
        cfg.server = QStringLiteral("pbx");
        save_config_file(cfg);
        // The owner's bits stay and the others go: 0444 & 0700 is 0400.
        QCOMPARE(mode_of(config_file()), static_cast<mode_t>(0400));
        QCOMPARE(load_config_file().server, QStringLiteral("pbx"));
    }

    // --- with the credential store

    void round_trip_with_secrets() {
        NIVO_REQUIRE_PEER(test::keyring_available(), "the Secret Service");
        PabxConfig cfg;
        cfg.server = QStringLiteral("127.0.0.1");
        cfg.username = unique_user();
        // Quotes, a blank and an accented letter, to show that a secret comes back from the
        // credential store unaltered.
        cfg.password = QStringLiteral("p@ss \"wörd\"");
        cfg.nivo_token = QStringLiteral("token-123");
        cfg.audio_input = QStringLiteral("Microfone Embutido — Análogo");
        cfg.codecs = QStringList{QStringLiteral("PCMA/8000/1")};
        save_config(cfg);
        // Compares the whole record, so the secrets fetched from the credential store and the
        // members read from the file are both covered.
        QCOMPARE(load_config(), cfg);
        const QByteArray text = read_file(config_file());
        QVERIFY(!text.contains("p@ss"));
        QVERIFY(!text.contains("token-123"));
        // Both secrets are kept under one service. The password's account is the user name itself;
        // the token's has the prefix "nivo_token:", which keeps the two apart.
        QCOMPARE(keyring::read_secret(SERVICE, cfg.username), cfg.password);
        QCOMPARE(keyring::read_secret(SERVICE, QStringLiteral("nivo_token:") + cfg.username),
                 cfg.nivo_token);
        // Looks through the whole home and not just the configuration, so a copy left in a
        // temporary file would be found as well.
        QVERIFY(!tree_contains(_home->path(), "p@ss"));
    }

    void empty_username_touches_no_secret() {
        NIVO_REQUIRE_PEER(test::keyring_available(), "the Secret Service");
        PabxConfig cfg;
        cfg.server = QStringLiteral("s");
        cfg.password = QStringLiteral("lost");
        cfg.nivo_token = QStringLiteral("lost-too");
        // Secrets are filed under the user name, so without one there is nowhere to put them. The
        // save still succeeds, and the password and token are dropped.
        save_config(cfg);
        QCOMPARE(keyring::read_secret(SERVICE, QString()), QString());
        const PabxConfig loaded = load_config();
        QVERIFY(loaded.password.isEmpty());
        QVERIFY(loaded.nivo_token.isEmpty());
    }

    void empty_password_keeps_the_stored_one() {
        NIVO_REQUIRE_PEER(test::keyring_available(), "the Secret Service");
        PabxConfig cfg;
        cfg.username = unique_user();
        cfg.password = QStringLiteral("first");
        save_config(cfg);
        // An empty password means "not changed", so a form that does not show the stored one can
        // be saved without losing it. The token works the other way round, as the next test shows.
        cfg.password.clear();
        save_config(cfg);
        QCOMPARE(load_config().password, QStringLiteral("first"));
    }

    void empty_token_deletes_the_stored_one() {
        NIVO_REQUIRE_PEER(test::keyring_available(), "the Secret Service");
        PabxConfig cfg;
        cfg.username = unique_user();
        cfg.password = QStringLiteral("x");
        save_config(cfg); // no token stored yet: deleting nothing is no error
        cfg.nivo_token = QStringLiteral("tok");
        save_config(cfg);
        QCOMPARE(load_config().nivo_token, QStringLiteral("tok"));
        // For the token, empty means "none": saving removes the stored one. The password saved
        // beside it must stay, which the last check covers.
        cfg.nivo_token.clear();
        save_config(cfg);
        QCOMPARE(load_config().nivo_token, QString());
        QCOMPARE(load_config().password, QStringLiteral("x"));
    }

    void clear_removes_only_the_current_user() {
        NIVO_REQUIRE_PEER(test::keyring_available(), "the Secret Service");
        PabxConfig old_user;
        old_user.username = unique_user();
        old_user.password = QStringLiteral("old");
        old_user.nivo_token = QStringLiteral("old-token");
        save_config(old_user);
        // The second save replaces the file, which names one user at a time. The first user's
        // secrets stay in the credential store, though no file mentions them any more.
        PabxConfig current = old_user;
        current.username = unique_user();
        current.password = QStringLiteral("new");
        current.nivo_token = QStringLiteral("new-token");
        save_config(current);

        // The user whose secrets go is the one named in the file, so this has to be read before
        // the file is deleted. Only that user's password and token are removed, and the folder
        // stays.
        clear_config();
        QVERIFY(!QFile::exists(config_file()));
        QVERIFY(QDir(config_dir()).exists());
        QCOMPARE(keyring::read_secret(SERVICE, current.username), QString());
        QCOMPARE(keyring::read_secret(SERVICE, QStringLiteral("nivo_token:") + current.username),
                 QString());
        QCOMPARE(keyring::read_secret(SERVICE, old_user.username), QStringLiteral("old"));
        QCOMPARE(keyring::read_secret(SERVICE, QStringLiteral("nivo_token:") + old_user.username),
                 QStringLiteral("old-token"));
        clear_config(); // nothing left: still fine
    }

    // Removing the configuration and being told it is gone while the file stays would be a
    // failure reported as success.
    void clear_reports_a_file_it_could_not_delete() {
        PabxConfig cfg;
        cfg.server = QStringLiteral("pbx");
        // No user name is set, so the only thing clear_config can fail on is the file.
        save_config(cfg);
        const QString path = config_file();
        bool undeletable = false;
        // Deleting a file is a change to its folder, so for an ordinary user it is enough to take
        // the folder's write bit. Root is not held by that and needs the attribute on the file.
        if (::geteuid() == 0)
            undeletable = set_immutable(path, true);
        else
            undeletable = QFile::setPermissions(config_dir(), QFile::ReadOwner | QFile::ExeOwner);
        if (!undeletable)
            QSKIP("this file system cannot make a file undeletable");
        bool thrown = false;
        // Begins as a source other than the expected one, so that an error that never came cannot
        // pass for the right one.
        ConfigError::Source source = ConfigError::Source::Keyring;
        QString message;
        try {
            clear_config();
        } catch (const ConfigError& e) {
            thrown = true;
            source = e.source();
            message = e.message();
        }
        // Undone before any check, so that the temporary folder can go whatever happens.
        if (::geteuid() == 0)
            set_immutable(path, false);
        else
            QFile::setPermissions(config_dir(),
                                  QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QVERIFY(thrown);
        QCOMPARE(source, ConfigError::Source::Unsaved);
        QVERIFY2(message.startsWith(QStringLiteral("Não foi possível apagar")),
                 qPrintable(message));
        QVERIFY(QFile::exists(path));
        // With the lock gone the same call succeeds: the failed attempt left nothing that stands
        // in the way of another.
        clear_config();
        QVERIFY(!QFile::exists(path));
    }

    // The window reads the secrets without blocking: the same record as load_config, later,
    // and nothing at all once the receiver is gone.
    void secrets_arrive_later_and_whole() {
        NIVO_REQUIRE_PEER(test::keyring_available(), "the Secret Service");
        PabxConfig cfg;
        cfg.server = QStringLiteral("pbx");
        cfg.username = unique_user();
        cfg.password = QStringLiteral("p");
        cfg.nivo_token = QStringLiteral("t");
        save_config(cfg);
        // The file part comes back with both secrets empty. It carries the user name under which
        // load_secrets_async then looks them up.
        const PabxConfig file_part = load_config_file();
        QCOMPARE(file_part.password, QString());
        QCOMPARE(file_part.nivo_token, QString());
        std::optional<PabxConfig> got;
        // Neither empty nor a likely message, so the check for an empty error also proves that the
        // callback ran.
        QString error = QStringLiteral("not called");
        // The callback is tied to this object's life. It writes to locals by reference, so they
        // have to outlive the wait, as they do here.
        QObject context;
        load_secrets_async(file_part, &context,
                           [&](const std::optional<PabxConfig>& c, const QString& e) {
                               got = c;
                               error = e;
                           });
        // Nothing has run the event loop yet, so a result here would mean that the callback was
        // called before the function returned.
        QVERIFY(!got); // not from inside the call
        QTRY_VERIFY(got.has_value());
        QCOMPARE(error, QString());
        QCOMPARE(*got, load_config());
        QCOMPARE(got->password, QStringLiteral("p"));

        bool called = false;
        {
            // Destroyed at the end of this block, before the event loop gets a chance to deliver
            // the answer. `called` sits outside the block so that it can still be read afterwards.
            QObject gone;
            load_secrets_async(
                file_part, &gone,
                [&](const std::optional<PabxConfig>&, const QString&) { called = true; });
        }
        // Keeps the event loop running for half a second, so that a callback wrongly kept alive
        // has the time to arrive.
        QTest::qWait(500);
        QVERIFY(!called);
    }

    void without_secret_service_nothing_secret_is_written() {
        NIVO_REQUIRE_PEER(test::keyring_available(), "the harness (runs a child without a bus)");
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Names a socket that does not exist, so the child's attempts to reach a session bus fail,
        // and the credential store with them.
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                   QStringLiteral("unix:path=") + _home->path() + QStringLiteral("/no-bus"));
        // Unlocks the child's test function, which skips itself in an ordinary run of all the
        // tests.
        env.insert(QStringLiteral("NIVO_TEST_CHILD"), QStringLiteral("1"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), _home->path());
        child.setProcessEnvironment(env);
        // Runs this same program again. QtTest takes a function's name as an argument and then
        // runs that function alone.
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("child_without_secret_service")});
        QVERIFY(child.waitForFinished(60000));
        const QByteArray out = child.readAllStandardOutput();
        QVERIFY2(child.exitCode() == 0, out.constData());
        // A skipped test also ends with exit code 0, so the output must show that the function
        // really ran and passed.
        QVERIFY2(out.contains("PASS   : TestConfig::child_without_secret_service"),
                 out.constData());
        QVERIFY(!tree_contains(_home->path(), "plain-secret"));
    }

    void child_without_secret_service() {
        if (qEnvironmentVariable("NIVO_TEST_CHILD") != QLatin1String("1"))
            QSKIP("runs only as the child of without_secret_service_nothing_secret_is_written");
        PabxConfig cfg;
        cfg.server = QStringLiteral("s");
        cfg.username = QStringLiteral("1001");
        cfg.password = QStringLiteral("plain-secret");
        // The user name and password are both set, so this save must reach for the credential
        // store and cannot succeed without it.
        try {
            save_config(cfg);
            QFAIL("saving a password without a credential store must fail");
        } catch (const ConfigError& e) {
            QCOMPARE(e.source(), ConfigError::Source::Keyring);
        }
        // The file was written first, as the store promises; reading it back needs the
        // credential store again and says so.
        try {
            load_config();
            QFAIL("loading a user's secrets without a credential store must fail");
        } catch (const ConfigError& e) {
            QCOMPARE(e.source(), ConfigError::Source::Keyring);
        }
    }
};

// Builds a QCoreApplication, so no display is needed. There is still an event loop, which the
// child process and the later arrival of the secrets depend on.
QTEST_GUILESS_MAIN(TestConfig)
#include "test_config.moc"
