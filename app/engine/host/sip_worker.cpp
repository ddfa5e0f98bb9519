/*
 * Runs the engine process and carries traffic both ways over one socket. Commands, from any
 * thread, go into a queue; run(), on this object's thread, starts a process, drains the queue into
 * frames for it and hands the reports it reads to Host, which updates the state kept for readers
 * and emits signals. _hooks_lock guards what is queued, _process_lock the pid and how the process
 * starts and ended, _lock the last reported registration and ports; the heartbeat is atomic. After
 * an unasked end run() empties the queue and emits engine_lost(), and commands are dropped until
 * restart().
 */
#include "app/engine/host/sip_worker.h"

#include "app/base/logging.h"

#include "app/base/modules.h"
#include "app/engine/wire/engine_core.h"
#include "app/engine/wire/engine_wire.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QUuid>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace nivo {

namespace {

// The engine process's end of the channel, as engine_process.cpp expects it.
constexpr int CHANNEL_FD = 3;
// Once its channel is closed, a process has this long to hang up, unregister and exit by
// itself before it is killed.
constexpr int EXIT_GRACE_MS = 2000;

QString errno_text(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

// On success pid is above 0 and the caller owns fd, this process's end of the channel. On failure
// pid stays 0, fd stays -1 and error says why.
struct Spawned {
    pid_t pid = 0;
    int fd = -1;
    QString error;
};

// Starts `program` with one end of a new socket pair as its descriptor 3 and nothing else of
// this process open: no other way in, and no secret on its command line or in its
// environment (those go on the channel). Signals as a fresh program has them.
Spawned spawn_engine(const QString& program, const QString& instance,
                     const QStringList& extra_arguments) {
    Spawned out;
    if (program.isEmpty()) {
        out.error = QStringLiteral("nivo_zarav_engine not found");
        return out;
    }
    int pair[2];
    // Both ends close on exec, so another program started by this process does not inherit them.
    // The dup2() in the child gives the engine a descriptor 3 without that flag.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        out.error = errno_text(errno);
        return out;
    }
    int child_end = pair[1];
    if (child_end == CHANNEL_FD) {
        // dup2() onto itself would leave it closed at exec.
        const int moved = ::fcntl(child_end, F_DUPFD_CLOEXEC, CHANNEL_FD + 1);
        ::close(child_end);
        child_end = moved;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // File actions run in the order they are added. The copy to descriptor 3 has to come first,
    // because the next action closes everything from 4 up, the original of this end included.
    posix_spawn_file_actions_adddup2(&actions, child_end, CHANNEL_FD);
    posix_spawn_file_actions_addclosefrom_np(&actions, CHANNEL_FD + 1);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    // A blocked mask and ignored signals survive exec, so both are reset here. Neither attribute
    // takes effect without its flag in setflags below.
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    const QByteArray path = QFile::encodeName(program);
    QList<QByteArray> arguments = {path, "--instance=" + instance.toLatin1(),
                                   "--parent=" + QByteArray::number(::getpid())};
    for (const QString& extra : extra_arguments)
        arguments << extra.toUtf8();
    // The pointers lead into the byte arrays held by `arguments`, so that list must stay alive and
    // unchanged until posix_spawn() returns. The loop takes references for the same reason: a
    // copy's data would be gone after each turn.
    std::vector<char*> argv;
    for (QByteArray& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc =
        ::posix_spawn(&pid, path.constData(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(child_end);
    // posix_spawn() returns the error number instead of setting errno. The child's end is closed
    // here in either case: a copy left open in this process would keep read() from seeing the end
    // of the stream when the engine dies.
    if (rc != 0) {
        ::close(pair[0]);
        out.error = errno_text(rc);
        return out;
    }
    out.pid = pid;
    out.fd = pair[0];
    return out;
}

// Expects a status filled in by waitpid() for a process that has ended. Signal 9 gives "morto pelo
// sinal 9 (SIGKILL)", as sigabbrev_np() leaves out the prefix and returns null for an unknown
// number; an engine that found no channel gives "terminou com o código 2".
QString ending_text(int status) {
    if (WIFSIGNALED(status)) {
        const int signal = WTERMSIG(status);
        const char* name = ::sigabbrev_np(signal);
        return QStringLiteral("morto pelo sinal %1 (SIG%2)")
            .arg(signal)
            .arg(QString::fromLatin1(name ? name : "?"));
    }
    return QStringLiteral("terminou com o código %1").arg(WEXITSTATUS(status));
}

} // namespace

// The engine process's reports, read back from the channel, become this object's signals
// here, each by one case of this visitor: a report without one does not compile.
class SipWorker::Host final : public ReportSink {
public:
    explicit Host(SipWorker& w) : _w(w) {}

    // Runs on the worker's own thread, from the read loop in _run_engine_process(), so receivers
    // living in another thread get the signals queued by Qt's automatic connections.
    void report(const EngineReport& report) override { std::visit(*this, report); }

    void operator()(const report::Heartbeat& r) const {
        switch (r.beat) {
        case report::Beat::TURNED:
            _w._last_turn_ms.store(steady_ms(), std::memory_order_relaxed);
            break;
        case report::Beat::BOUNDED_WAIT:
            // The mark stands in place of a time, so the age reads 0 for as long as the wait
            // lasts; the next TURNED puts a real time back.
            _w._last_turn_ms.store(IN_BOUNDED_WAIT, std::memory_order_relaxed);
            break;
        case report::Beat::STOPPED:
            _w._last_turn_ms.store(NOT_TURNING, std::memory_order_relaxed);
            break;
        }
    }
    void operator()(const report::Registration& r) const {
        const Registration registration = registration_from(r);
        {
            // The lock is held for the store alone and released before the signal: a directly
            // connected slot that calls last_registration() would otherwise block on a mutex its
            // own thread holds.
            std::lock_guard<std::mutex> guard(_w._lock);
            _w._last_registration = registration;
        }
        emit _w.registration_state_changed(registration);
    }
    void operator()(const report::Ports& r) const {
        std::lock_guard<std::mutex> guard(_w._lock);
        _w._transport_ports = r.ports;
    }
    void operator()(const report::Error& r) const { emit _w.error_occurred(r.message); }
    void operator()(const report::CallFailed& r) const {
        emit _w.call_failed(r.request_id, r.message);
    }
    void operator()(const report::CallState& r) const {
        emit _w.call_state_changed(r.call_id, r.stage, r.remote_uri, r.last_reason, r.request_id);
    }
    void operator()(const report::MediaActive& r) const { emit _w.call_media_active(r.call_id); }
    void operator()(const report::Srtp& r) const { emit _w.call_srtp_changed(r.call_id, r.active); }
    void operator()(const report::Incoming& r) const {
        emit _w.incoming_call(r.call_id, r.remote_uri);
    }
    void operator()(const report::TransferStatus& r) const {
        emit _w.transfer_status_changed(r.call_id, r.status_code, r.reason);
    }
    void operator()(const report::AudioDevices& r) const {
        emit _w.audio_devices_ready(r.capture, r.playback);
    }
    void operator()(const report::AudioLevels& r) const {
        emit _w.audio_levels_changed(r.call_id, r.first_level, r.second_level);
    }
    void operator()(const report::Codecs& r) const { emit _w.codecs_ready(r.codecs); }
    void operator()(const report::EndReason& r) const {
        emit _w.call_end_reason(r.call_id, r.sip_code, r.reason);
    }
    void operator()(const report::AudioRoute& r) const {
        emit _w.audio_route_changed(r.call_id, r.input, r.output);
    }
    void operator()(const report::Quality& r) const {
        emit _w.call_quality_changed(r.call_id, r.quality);
    }
    void operator()(const report::MutedSpeech& r) const { emit _w.muted_speech(r.call_id); }
    void operator()(const report::Intercom& r) const {
        emit _w.intercom_call(r.call_id, r.after_s, r.answered);
    }
    void operator()(const report::Refused& r) const {
        emit _w.incoming_refused(r.call_id, r.remote_uri);
    }

private:
    SipWorker& _w;
};

EngineAccount engine_account(const PabxConfig& cfg) {
    EngineAccount account;
    account.server = cfg.server;
    account.port = cfg.port;
    // connect_account() turns away unknown transport names before it gets here, so the fallback to
    // UDP concerns other callers.
    account.transport = transport_from_name(cfg.transport).value_or(Transport::UDP);
    account.username = cfg.username;
    account.password = cfg.password;
    account.audio_input = cfg.audio_input;
    account.audio_output = cfg.audio_output;
    account.tls_fingerprint = cfg.tls_fingerprint;
    account.codecs = cfg.codecs;
    account.dtmf_mode = dtmf_mode_from_name(cfg.dtmf_mode);
    account.srtp_mandatory = cfg.srtp_mandatory;
    return account;
}

SipWorker::SipWorker(QObject* parent)
    : QThread(parent), _host(std::make_unique<Host>(*this)),
      _instance_id(QUuid::createUuid().toString(QUuid::WithoutBraces)) {
    // Signals queued to another thread carry copies of their arguments, which Qt can make just for
    // types it has registered.
    qRegisterMetaType<nivo::CodecPriorities>("nivo::CodecPriorities");
    qRegisterMetaType<nivo::CallQuality>("nivo::CallQuality");
    qRegisterMetaType<nivo::Registration>("nivo::Registration");
    qRegisterMetaType<nivo::CallStage>("nivo::CallStage");
}

SipWorker::~SipWorker() {
    // A running thread must not be destroyed, and a killed engine always ends it.
    if (isRunning()) {
        // Set before the kill, so that run() sees an end that was asked for and returns without
        // emitting engine_lost() from an object being destroyed.
        _stopping = true;
        kill_engine();
        wait();
    }
}

// ---------------------------------------------------------------------------------------------
// Commands

void SipWorker::_enqueue(EngineCommand command) {
    // The check and the push share one hold of the lock, so a loss handled in run() cannot fall
    // between them. The observer is called under it too and must not queue commands itself, as the
    // mutex is not recursive.
    std::lock_guard<std::mutex> guard(_hooks_lock);
    if (_accepting)
        _cmd_queue.push(std::move(command), _command_observer);
}

void SipWorker::set_command_observer(CommandObserver observer) {
    std::lock_guard<std::mutex> guard(_hooks_lock);
    _command_observer = std::move(observer);
}

qint64 SipWorker::ms_since_last_turn() const {
    // Loaded once, so the value compared with the marks is the one subtracted, even if the
    // worker's thread stores a new one meanwhile. A last turn at 10000 read at 13600 gives 3600,
    // over the watchdog's default 3500.
    const qint64 last = _last_turn_ms.load(std::memory_order_relaxed);
    if (last == NOT_TURNING || last == IN_BOUNDED_WAIT)
        return 0;
    return std::max<qint64>(0, steady_ms() - last);
}

void SipWorker::connect_account(const PabxConfig& cfg) {
    // A transport the engine does not know leaves no account behind, as a failed connect does.
    if (!transport_from_name(cfg.transport)) {
        // Queued in place of the connect, so an account from an earlier call is dropped too. The
        // error is emitted right here, on the caller's thread, not by the worker.
        _enqueue(cmd::Disconnect{});
        emit error_occurred(QStringLiteral("Transporte desconhecido: %1").arg(cfg.transport));
        return;
    }
    _enqueue(cmd::Connect{engine_account(cfg)});
}
void SipWorker::disconnect_account() {
    _enqueue(cmd::Disconnect{});
}
void SipWorker::shutdown() {
    // Set before the command is queued: the engine could otherwise end, and run() take it for a
    // loss, before the flag is up.
    _stopping = true;
    _enqueue(cmd::Shutdown{});
}
int SipWorker::make_call(const QString& number) {
    // One atomic counter serves this and assisted_transfer_start(), so the ids of calls and
    // consultations do not collide. It starts at 1, which leaves 0 to mean a report tied to no
    // request.
    const int request_id = _next_request_id++;
    _enqueue(cmd::MakeCall{number, request_id});
    return request_id;
}
void SipWorker::answer_call(int call_id) {
    _enqueue(cmd::Answer{call_id});
}
void SipWorker::reject_call(int call_id) {
    _enqueue(cmd::Reject{call_id});
}
void SipWorker::hangup_call(int call_id) {
    _enqueue(cmd::Hangup{call_id});
}
void SipWorker::set_hold(int call_id, bool hold) {
    _enqueue(cmd::Hold{call_id, hold});
}
void SipWorker::set_muted(bool muted) {
    _enqueue(cmd::Mute{muted});
}
void SipWorker::send_dtmf(int call_id, const QString& digits) {
    _enqueue(cmd::Dtmf{call_id, digits});
}
void SipWorker::blind_transfer(int call_id, const QString& target) {
    _enqueue(cmd::BlindTransfer{call_id, target});
}
int SipWorker::assisted_transfer_start(int call_id, const QString& target) {
    const int request_id = _next_request_id++;
    _enqueue(cmd::AssistedStart{call_id, target, request_id});
    return request_id;
}
void SipWorker::assisted_transfer_complete(int primary_id, int consult_id) {
    _enqueue(cmd::AssistedComplete{primary_id, consult_id});
}
void SipWorker::assisted_transfer_cancel(int primary_id, int consult_id) {
    _enqueue(cmd::AssistedCancel{primary_id, consult_id});
}
void SipWorker::list_audio_devices() {
    _enqueue(cmd::ListAudioDevices{});
}
void SipWorker::set_audio_devices(const QString& input_name, const QString& output_name) {
    _enqueue(cmd::SetAudioDevices{input_name, output_name});
}
void SipWorker::list_codecs() {
    _enqueue(cmd::ListCodecs{});
}
void SipWorker::set_codecs(const QStringList& codecs) {
    _enqueue(cmd::SetCodecs{codecs});
}
void SipWorker::set_dtmf_mode(const QString& mode) {
    _enqueue(cmd::SetDtmfMode{dtmf_mode_from_name(mode)});
}
void SipWorker::refresh_registration() {
    _enqueue(cmd::RefreshRegistration{});
}
void SipWorker::set_incoming_policy(const IncomingPolicy& policy) {
    std::lock_guard<std::mutex> guard(_hooks_lock);
    // Kept even while commands are being dropped, so the next process still gets it. The push is
    // repeated here because _enqueue() would lock the mutex already held.
    _incoming_policy = policy;
    if (_accepting)
        _cmd_queue.push(cmd::SetIncomingPolicy{policy}, _command_observer);
}

SipWorker::Registration SipWorker::last_registration() const {
    std::lock_guard<std::mutex> guard(_lock);
    return _last_registration;
}

SipWorker::TransportPorts SipWorker::transport_ports() const {
    std::lock_guard<std::mutex> guard(_lock);
    return _transport_ports;
}

qint64 SipWorker::engine_pid() const {
    std::lock_guard<std::mutex> guard(_process_lock);
    return _pid;
}

void SipWorker::kill_engine() {
    std::lock_guard<std::mutex> guard(_process_lock);
    // A pid of 0 must not reach kill(), which would signal this process's whole group.
    if (_pid > 0)
        ::kill(static_cast<pid_t>(_pid), SIGKILL);
}

void SipWorker::set_engine_program(const QString& path, const QStringList& extra_arguments) {
    std::lock_guard<std::mutex> guard(_process_lock);
    // Read when a process starts, so a change made while one runs counts from the next start.
    _engine_program = path;
    _engine_arguments = extra_arguments;
}

void SipWorker::restart() {
    // The lost engine's thread ends right after its report.
    wait();
    {
        std::lock_guard<std::mutex> guard(_hooks_lock);
        // Opened before start(), so commands queued from here on wait for the new process.
        _accepting = true;
    }
    _stopping = false;
    start();
}

QString SipWorker::last_ending() const {
    std::lock_guard<std::mutex> guard(_process_lock);
    return _last_ending;
}

void SipWorker::run() {
    const QString how = _run_engine_process();
    {
        std::lock_guard<std::mutex> guard(_process_lock);
        // Stored before engine_lost() goes out, so its receivers read this ending and not the one
        // before.
        _last_ending = how;
    }
    // With this mark the age reads 0, and a watchdog does not take an ended process for a stalled
    // one.
    _last_turn_ms.store(NOT_TURNING, std::memory_order_relaxed);
    if (_stopping)
        return;
    {
        std::lock_guard<std::mutex> guard(_hooks_lock);
        // Closed and emptied under one hold of the lock: a command from another thread is either
        // already queued and dropped here, or finds the flag down.
        _accepting = false;
        while (_cmd_queue.next(0)) {
        }
    }
    {
        std::lock_guard<std::mutex> guard(_lock);
        // Back to the defaults before the signal, so a slot that asks for the registration gets
        // DISCONNECTED and not what the dead engine last reported.
        _last_registration = Registration{};
        _transport_ports = TransportPorts{};
    }
    qCWarning(log_engine, "o processo do motor SIP %s", qUtf8Printable(how));
    emit engine_lost(how);
}

QString SipWorker::_run_engine_process() {
    QString program;
    QStringList extra_arguments;
    {
        // Copied out so that the lock is not held while the process is being started.
        std::lock_guard<std::mutex> guard(_process_lock);
        program = _engine_program.isEmpty() ? module_path(QStringLiteral("nivo_zarav_engine"))
                                            : _engine_program;
        extra_arguments = _engine_arguments;
    }
    const Spawned child = spawn_engine(program, _instance_id, extra_arguments);
    // A failed start goes the way of a death: run() gets this text and, unless a shutdown was
    // asked for, emits engine_lost() with it after this error.
    if (child.pid <= 0) {
        emit error_occurred(QStringLiteral("Falha ao iniciar a biblioteca SIP"));
        return QStringLiteral("não iniciou: ") + child.error;
    }
    {
        std::lock_guard<std::mutex> guard(_process_lock);
        _pid = child.pid;
    }
    // From its start: a process that never turns is as wedged as one that stopped turning.
    _last_turn_ms.store(steady_ms(), std::memory_order_relaxed);

    // Lets one poll() wait for both the socket and new commands. Non-blocking, so a thread that
    // queues a command is not held up by the counter.
    const int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    const auto wake = [wake_fd] {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake_fd, &one, sizeof(one));
    };
    // Before any command queued for it: a call may come in as soon as it registers.
    QByteArray outgoing;
    {
        // A policy set before start() is in the queue as well and goes out a second time, which
        // ends on the same newest value.
        std::lock_guard<std::mutex> guard(_hooks_lock);
        if (_incoming_policy)
            outgoing = wire::frame_command(cmd::SetIncomingPolicy{*_incoming_policy});
    }
    wire::FrameReader reader;
    bool armed = false;
    bool open = true;
    bool nonsense = false;
    while (open) {
        // Commands are turned into bytes in queue order and appended, so whatever an earlier
        // partial send left over still goes first.
        while (std::optional<EngineCommand> command = _cmd_queue.next(0))
            outgoing += wire::frame_command(*command);
        // Arming fails when a command slipped in after the drain above; going round again picks it
        // up instead of sleeping on it. Once armed, the hook stays for the life of this process.
        if (!armed && !(armed = _cmd_queue.wake_on_command(wake)))
            continue; // one came meanwhile
        // POLLOUT is asked for just while bytes are waiting. An idle socket is nearly always
        // writable, so asking every time would make poll() return at once and the loop spin.
        pollfd fds[2] = {
            {child.fd, static_cast<short>(POLLIN | (outgoing.isEmpty() ? 0 : POLLOUT)), 0},
            {wake_fd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        // The counter is cleared before the queue is drained at the top of the loop. In the other
        // order a command arriving between the two would lose its wake-up and sit there until
        // something else happened.
        if (fds[1].revents & POLLIN) {
            std::uint64_t count = 0;
            [[maybe_unused]] const ssize_t n = ::read(wake_fd, &count, sizeof(count));
        }
        if ((fds[0].revents & POLLOUT) && !outgoing.isEmpty()) {
            // MSG_NOSIGNAL keeps a dead engine from raising SIGPIPE here, and MSG_DONTWAIT keeps a
            // full socket from blocking the reading of reports. If 60000 of 100000 bytes are
            // taken, the other 40000 stay for the next round.
            const ssize_t n =
                ::send(child.fd, outgoing.constData(), static_cast<size_t>(outgoing.size()),
                       MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0)
                outgoing.remove(0, n);
        }
        // A hang-up is read as well, not taken as the end at once: bytes the engine sent before it
        // died come out first, and read() returns 0 after them. That is how its last reports still
        // arrive before engine_lost().
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            char buffer[65536];
            const ssize_t n = ::read(child.fd, buffer, sizeof(buffer));
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (n <= 0)
                break;
            reader.append(QByteArray(buffer, static_cast<qsizetype>(n)));
            // One read may bring several frames or part of one. The loop takes the complete ones,
            // and the reader, which outlives it, keeps the rest for the next read.
            while (const std::optional<QByteArray> payload = reader.next()) {
                const std::optional<EngineReport> report = wire::read_report(*payload);
                if (!report) {
                    nonsense = true;
                    // Leaves the frame loop alone; the test after it ends the outer one, so
                    // nothing following a bad report is delivered.
                    break;
                }
                _host->report(*report);
            }
            if (nonsense || reader.broken()) {
                nonsense = true;
                open = false;
            }
        }
    }
    // Comes before the close: the hook holds the descriptor's number, and a command queued later
    // would write to a closed descriptor or to whatever had reused the number.
    _cmd_queue.stop_waking();
    ::close(wake_fd);
    // A process still running sees its channel close and shuts down by itself; one that
    // spoke nonsense is not waited for.
    ::close(child.fd);
    // The pid is still set at this point, as this thread alone reaps the process and has not done
    // so yet.
    if (nonsense)
        kill_engine();

    int status = 0;
    const QDeadlineTimer grace(EXIT_GRACE_MS);
    while (true) {
        {
            // Reaped under the lock: kill_engine() can never reach a process that took its
            // number once it is free.
            std::lock_guard<std::mutex> guard(_process_lock);
            // WNOHANG returns 0 while the process is still running, so the lock is held for a
            // moment and not for the whole wait.
            if (::waitpid(child.pid, &status, WNOHANG) != 0) {
                _pid = 0;
                break;
            }
            if (grace.hasExpired()) {
                ::kill(child.pid, SIGKILL);
                _pid = 0;
            }
        }
        if (grace.hasExpired()) {
            while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        // Slept without the lock, so kill_engine() can get in and cut the wait short.
        QThread::msleep(10);
    }
    return ending_text(status);
}

} // namespace nivo
