// The engine process's file-system restriction, on the real kernel: after it, nothing can be
// created, written, renamed or removed outside /dev, while reading, /dev/null and connecting to
// a local socket (the sound server's way) still work. Each case runs in a child process, since
// the restriction is for good.
#include "app/engine/process/engine_sandbox.h"

#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

bool kernel_has_landlock() {
    return ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION) >= 1;
}

// Runs `step` in a child process after the restriction; its answer is the child's exit code:
// 0 when the step did what was expected, 1 when not, 2 when the restriction failed.
template <typename Step> int restricted(Step step) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
        if (!nivo::forbid_file_changes().applied)
            ::_exit(2);
        ::_exit(step() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 3;
}

} // namespace

class TestEngineSandbox : public QObject {
    Q_OBJECT
    QTemporaryDir _dir;
    QByteArray path(const char* name) const { return QFile::encodeName(_dir.filePath(name)); }

private slots:
    void init() {
        if (!kernel_has_landlock())
            QSKIP("this kernel has no Landlock");
        QVERIFY(_dir.isValid());
        QFile existing(_dir.filePath(QStringLiteral("existing")));
        QVERIFY(existing.open(QIODevice::WriteOnly));
        existing.write("conteúdo");
    }

    void nothing_can_be_created_written_or_removed() {
        QCOMPARE(restricted([&] {
                     return ::open(path("new").constData(), O_CREAT | O_WRONLY, 0600) < 0 &&
                            errno == EACCES;
                 }),
                 0);
        QCOMPARE(restricted([&] {
                     return ::open(path("existing").constData(), O_WRONLY) < 0 && errno == EACCES;
                 }),
                 0);
        QCOMPARE(restricted([&] { return ::unlink(path("existing").constData()) != 0; }), 0);
        QCOMPARE(restricted([&] {
                     return ::rename(path("existing").constData(), path("moved").constData()) != 0;
                 }),
                 0);
        QCOMPARE(restricted([&] { return ::mkdir(path("dir").constData(), 0700) != 0; }), 0);
        // And the file is as it was.
        QFile existing(_dir.filePath(QStringLiteral("existing")));
        QVERIFY(existing.open(QIODevice::ReadOnly));
        QCOMPARE(existing.readAll(), QByteArray("conteúdo"));
    }

    void reading_devices_and_local_sockets_still_work() {
        QCOMPARE(restricted([&] {
                     const int fd = ::open(path("existing").constData(), O_RDONLY);
                     char c = 0;
                     return fd >= 0 && ::read(fd, &c, 1) == 1;
                 }),
                 0);
        QCOMPARE(restricted([] {
                     const int fd = ::open("/dev/null", O_WRONLY);
                     return fd >= 0 && ::write(fd, "x", 1) == 1;
                 }),
                 0);
        // A listening socket made before, as the sound server's is.
        const QByteArray socket_path = path("pulse.sock");
        const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket_path.constData(), sizeof(address.sun_path) - 1);
        QCOMPARE(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        QCOMPARE(::listen(listener, 1), 0);
        QCOMPARE(restricted([&] {
                     const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
                     return ::connect(fd, reinterpret_cast<const sockaddr*>(&address),
                                      sizeof(address)) == 0;
                 }),
                 0);
        ::close(listener);
    }
};

QTEST_GUILESS_MAIN(TestEngineSandbox)
#include "test_engine_sandbox.moc"
