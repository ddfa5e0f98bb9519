#include "app/base/assets.h"
#include "app/desktop/command_line.h"
#include "app/program/malloc_tuning.h"
#include "support/proc_children.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

using namespace nivo;

// The Debian package and the install layout: what a person gets who installs the softphone
// instead of building it.

namespace {

// Four times what run allows by default, yet below the five minutes after which Qt Test by default
// aborts a test function.
constexpr int CPACK_TIMEOUT_MS = 240000;

QString build_dir() {
    // Test programs live in tests/ of the build folder.
    return QDir::cleanPath(QCoreApplication::applicationDirPath() + QStringLiteral("/.."));
}

// The code stays -1 unless the process ended by itself, so a check for 0 also covers a crash, a
// timeout and a program that could not be started.
struct Run {
    int code = -1;
    QByteArray out;
};

Run run(const QString& program, const QStringList& args, int timeout_ms = 60000) {
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    Run r;
    if (!p.waitForFinished(timeout_ms)) {
        // The second wait reaps the killed child before p is destroyed. Output gathered up to a
        // timeout is dropped, so the caller sees an empty out.
        p.kill();
        p.waitForFinished();
        return r;
    }
    // After a crash exitCode() means nothing, hence the -1.
    r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = p.readAll();
    return r;
}

} // namespace

class TestPackage : public QObject {
    Q_OBJECT
private slots:
    void assets_are_found_where_each_layout_puts_them_data() {
        QTest::addColumn<QString>("bin");
        QTest::addColumn<QString>("assets");
        QTest::newRow("build folder") << "build"
                                      << "build/assets";
        QTest::newRow("test program below it") << "build/tests"
                                               << "build/assets";
        // This row and the last one both end in lib/nivo-zarav, so the tail of the path cannot
        // tell them apart: the assets are at ../../assets here and at
        // ../../share/nivo-zarav/assets there.
        QTest::newRow("the program in the build folder") << "build/lib/nivo-zarav"
                                                         << "build/assets";
        QTest::newRow("installed") << "usr/bin"
                                   << "usr/share/nivo-zarav/assets";
        QTest::newRow("the program installed") << "usr/lib/nivo-zarav"
                                               << "usr/share/nivo-zarav/assets";
    }
    void assets_are_found_where_each_layout_puts_them() {
        QFETCH(QString, bin);
        QFETCH(QString, assets);
        QTemporaryDir root;
        // Each row gets a fresh root holding just its own two folders, so no other layout's assets
        // are there to be found.
        QVERIFY(QDir(root.path()).mkpath(bin));
        QVERIFY(QDir(root.path()).mkpath(assets));
        QCOMPARE(assets_dir_for(root.filePath(bin)), QDir::cleanPath(root.filePath(assets)));
    }

    void the_package_declares_what_it_needs_and_its_program_starts() {
        const QString cpack = QStandardPaths::findExecutable(QStringLiteral("cpack"));
        const QString dpkg_deb = QStandardPaths::findExecutable(QStringLiteral("dpkg-deb"));
        if (cpack.isEmpty() || dpkg_deb.isEmpty())
            QSKIP("needs cpack and dpkg-deb (scripts/test installs them)");
        QTemporaryDir out;
        const Run made = run(cpack,
                             {QStringLiteral("--config"), build_dir() + "/CPackConfig.cmake",
                              QStringLiteral("-B"), out.path()},
                             CPACK_TIMEOUT_MS);
        QVERIFY2(made.code == 0, made.out.constData());
        const QStringList debs = QDir(out.path()).entryList({QStringLiteral("*.deb")});
        QCOMPARE(debs.size(), 1);
        const QString deb = out.filePath(debs.first());

        // Control data: the libraries it links, and what it loads at run time.
        const Run control = run(dpkg_deb, {QStringLiteral("--field"), deb});
        QCOMPARE(control.code, 0);
        for (const char* wanted :
             {"Package: nivo-zarav", "libmediastreamer12", "libqt6widgets6", "qt6-qpa-plugins",
              "libqt6sql6-sqlite", "libsecret-1-0", "libqt6keychain1", "libqt6multimedia6",
              "libqt6svg6", "libqt6websockets6", "Section: comm"})
            QVERIFY2(control.out.contains(wanted), wanted);

        // The files a desktop looks for.
        const Run listing = run(dpkg_deb, {QStringLiteral("--contents"), deb});
        QCOMPARE(listing.code, 0);
        QStringList wanted = {"./usr/bin/nivo_zarav",
                              "./usr/lib/nivo-zarav/libnivo_engine.so",
                              "./usr/lib/nivo-zarav/libnivo_net.so",
                              "./usr/lib/nivo-zarav/libnivo_sounds.so",
                              "./usr/lib/nivo-zarav/nivo_zarav",
                              "./usr/lib/nivo-zarav/nivo_zarav_engine",
                              "./usr/lib/nivo-zarav/libbellesip.so.1",
                              "./usr/lib/nivo-zarav/liblinphone.so.10",
                              "./usr/lib/nivo-zarav/liblinphone++.so.10",
                              "./usr/share/doc/nivo-zarav/copyright",
                              "./usr/share/doc/nivo-zarav/changelog.gz",
                              "./usr/share/man/man1/nivo_zarav.1.gz",
                              "./usr/share/applications/nivo-zarav.desktop",
                              "./usr/share/nivo-zarav/assets/icon.png",
                              "./usr/share/nivo-zarav/assets/ringtone.wav"};
        for (const char* size : {"16", "22", "24", "32", "48", "64", "128", "256"})
            wanted << QStringLiteral("./usr/share/icons/hicolor/%1x%1/apps/nivo-zarav.png")
                          .arg(QLatin1String(size));
        for (const QString& file : wanted)
            QVERIFY2(listing.out.contains(file.toLatin1()), qPrintable(file));

        // Debian's own checker finds nothing wrong with it (its warnings are the README's).
        const QString lintian = QStandardPaths::findExecutable(QStringLiteral("lintian"));
        if (!lintian.isEmpty()) {
            const Run checked = run(lintian, {deb}, CPACK_TIMEOUT_MS);
            for (const QByteArray& line : checked.out.split('\n')) {
                QVERIFY2(!line.startsWith("E: "), checked.out.constData());
                // The manual page is there, and man reads it without a complaint.
                QVERIFY2(!line.contains("manual-page") && !line.contains("manpage"),
                         checked.out.constData());
            }
            // The one error it would report, a statically linked launcher, is overridden on
            // purpose and says why.
            QVERIFY2(listing.out.contains("./usr/share/lintian/overrides/nivo-zarav"),
                     listing.out.constData());
        }

        // Unpacked into a root of its own, the menu entry is valid and names the program and
        // the link types, and the program starts and keeps running.
        QTemporaryDir root;
        QCOMPARE(run(dpkg_deb, {QStringLiteral("-x"), deb, root.path()}).code, 0);
        // The SIP stack it carries comes with its copyrights and licences, each part's as Debian
        // ships it.
        QFile copyright(root.filePath("usr/share/doc/nivo-zarav/copyright"));
        QVERIFY(copyright.open(QIODevice::ReadOnly));
        const QByteArray notice = copyright.readAll();
        QVERIFY2(notice.contains("Belledonne Communications") && notice.contains("GPL-3"),
                 notice.constData());
        for (const char* part : {"-- belle-sip, as Debian ships its copyright:\n\nFormat: ",
                                 "-- liblinphone, as Debian ships its copyright:\n\nFormat: "})
            QVERIFY2(notice.contains(part), notice.constData());
        // The manual page names every option the program's own usage names.
        const Run page =
            run(QStringLiteral("gzip"),
                {QStringLiteral("-dc"), root.filePath("usr/share/man/man1/nivo_zarav.1.gz")});
        QCOMPARE(page.code, 0);
        const QString page_text =
            QString::fromUtf8(page.out).replace(QStringLiteral("\\-"), QStringLiteral("-"));
        const QRegularExpression option(QStringLiteral("--[a-z]+"));
        QStringList options;
        for (auto it = option.globalMatch(nivo::usage_text()); it.hasNext();)
            options << it.next().captured();
        QVERIFY2(options.contains(QStringLiteral("--atender")), qPrintable(nivo::usage_text()));
        for (const QString& name : options)
            QVERIFY2(page_text.contains(QStringLiteral(".B ") + name) ||
                         page_text.contains(QStringLiteral(".BI ") + name),
                     qPrintable(name));
        const QString entry = root.filePath("usr/share/applications/nivo-zarav.desktop");
        const QString validate =
            QStandardPaths::findExecutable(QStringLiteral("desktop-file-validate"));
        if (!validate.isEmpty()) {
            const Run valid = run(validate, {entry});
            QVERIFY2(valid.code == 0 && valid.out.isEmpty(), valid.out.constData());
        }
        QFile f(entry);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray text = f.readAll();
        for (const char* line :
             {"Exec=nivo_zarav %u", "Categories=Network;Telephony;", "x-scheme-handler/sip;",
              "x-scheme-handler/tel;", "x-scheme-handler/callto;", "Icon=nivo-zarav"})
            QVERIFY2(text.contains(line), line);

        QTemporaryDir home;
        QProcess program;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("HOME"), home.path());
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath("config"));
        env.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath("data"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.path());
        program.setProcessEnvironment(env);
        program.setProcessChannelMode(QProcess::MergedChannels);
        program.start(root.filePath("usr/bin/nivo_zarav"), {});
        QVERIFY(program.waitForStarted());
        // Still up once it is past start-up: it found its libraries and did not crash, and its
        // engine, loaded after the first frame from the package's own folder, started.
        QVERIFY2(!program.waitForFinished(4000), program.readAll().constData());
        const QByteArray said = program.readAll();
        QVERIFY2(!said.contains("SIP engine:") && !said.contains("Falha ao iniciar") &&
                     !said.contains("nivo.sounds"),
                 said.constData());
        // The launcher in bin/ became the program in lib/, which runs with its malloc settings.
        const QString proc = QStringLiteral("/proc/%1/").arg(program.processId());
        QCOMPARE(QFileInfo(proc + QStringLiteral("exe")).symLinkTarget(),
                 QFileInfo(root.filePath("usr/lib/nivo-zarav/nivo_zarav")).canonicalFilePath());
        QFile environ(proc + QStringLiteral("environ"));
        QVERIFY(environ.open(QIODevice::ReadOnly));
        // glibc's tunables parser may end each setting it has read with a NUL, in place.
        const QByteArray block = '\0' + environ.readAll();
        const QByteArray set = QByteArrayLiteral("GLIBC_TUNABLES=") + nivo::MALLOC_TUNABLE;
        QVERIFY2(block.contains('\0' + set + '\0') ||
                     block.contains('\0' + QByteArray(set).replace(':', '\0') + '\0'),
                 QByteArray(block).replace('\0', '\n').constData());
        // Its engine runs as a process of its own, the package's.
        QStringList children_exes;
        for (qint64 child : nivo::test::child_processes(program.processId()))
            children_exes << QFileInfo(QStringLiteral("/proc/%1/exe").arg(child)).symLinkTarget();
        QVERIFY2(
            children_exes.contains(QFileInfo(root.filePath("usr/lib/nivo-zarav/nivo_zarav_engine"))
                                       .canonicalFilePath()),
            qPrintable(children_exes.join(QLatin1Char(' '))));
        // And it runs on the package's own patched SIP stack, not the system's: each of its
        // libraries is mapped from the package's folder, and none from Debian's.
        const qint64 engine = nivo::test::engine_process_of(program.processId());
        QFile maps(QStringLiteral("/proc/%1/maps").arg(engine));
        QVERIFY(maps.open(QIODevice::ReadOnly));
        const QByteArray mapped = maps.readAll();
        for (const char* lib : {"libbellesip.so.1", "liblinphone.so.10", "liblinphone++.so.10"}) {
            const QString own =
                QFileInfo(root.filePath(QStringLiteral("usr/lib/nivo-zarav/") + QLatin1String(lib)))
                    .canonicalFilePath();
            QVERIFY2(mapped.contains(QFile::encodeName(own) + '\n'), lib);
            QVERIFY2(!mapped.contains("/usr/lib/x86_64-linux-gnu/" + QByteArray(lib)), lib);
        }
        program.terminate();
        if (!program.waitForFinished(10000))
            program.kill();
    }
};

QTEST_GUILESS_MAIN(TestPackage)
#include "test_package.moc"
