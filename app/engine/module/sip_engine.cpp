// The engine: everything that touches the SIP library. It is built as a module of its own,
// loaded when the engine thread starts, so that the program does not load the library and its
// codecs before the window is on screen; its one entry is at the end of this file.
#include "app/engine/module/sip_engine.h"

#include "app/base/tls.h"
#include "app/base/version.h"
#include "app/engine/module/pulse_watch.h"

#include <QCoreApplication>
#include <QDir>
#include <QSslCertificate>

#include <belle-sip/mainloop.h>
#include <belle-sip/sipstack.h>
#include <linphone++/linphone.hh>

#include <algorithm>
#include <chrono>
#include <malloc.h>

// liblinphone's way to the SIP stack under it, which its own tools use; exported, though not
// in its public headers.
extern "C" {
void* linphone_core_get_sal(const void* core);
void* sal_get_stack_impl(void* sal);
}

namespace nivo {

namespace {

// A command waits at most this long in the queue before the library gets its turn. The
// library wants iterate() about every 20 ms for its timers and media, so the wait is that.
constexpr int QUEUE_WAIT_MS = 20;
// With calls up, SIP answers are read only when the library iterates: a shorter turn takes
// tens of milliseconds off each call set-up and hold, at a cost that only calls pay.
constexpr int QUEUE_WAIT_IN_CALL_MS = 5;
// Without calls, the engine sleeps in the SIP stack's own loop, which wakes for the stack's
// sockets and timers, for a command, or for a report the engine acts on; the library's other
// housekeeping needs a turn only now and then. Waking 50 times a second for nothing was most
// of what an idle phone cost.
constexpr int IDLE_SLEEP_MS = 250;

// A call's INVITE transactions outlive it by 64 * T1 = 32 s over UDP (RFC 3261's timer D, RFC
// 6026's timer M) and keep its signalling state until then.
constexpr qint64 MEMORY_RETURN_DELAY_MS = 35000;

void quit_loop(void* loop) {
    belle_sip_main_loop_quit(static_cast<belle_sip_main_loop_t*>(loop));
}

// How long the engine waits for a TLS registrar to show its certificate before connecting.
constexpr double PIN_FETCH_TIMEOUT_S = 3.0;

constexpr int INCOMING_TIMEOUT_S = 24 * 3600;

// The registration asks for five minutes: a registrar that restarted and forgot us hears from
// us again within that time, at a cost of one small exchange every four and a half minutes.
constexpr int REGISTER_EXPIRES_S = 300;

// A registration lost to the network or the server comes back on its own, quickly at first:
// 2, 4, 8, 16, then every 30 s.
constexpr int RETRY_FIRST_MS = 2000;
constexpr int RETRY_MAX_MS = 30000;
// A refused password is tried again only this rarely: a PBX's intrusion guard bans an address
// after a few failures, and with it every phone of an office behind one NAT.
constexpr int CREDENTIALS_RETRY_MS = 5 * 60 * 1000;
// The library's own fallback retry; the engine schedules every retry itself, so the library's
// is pushed out of the way (it would retry a refused password every minute).
constexpr int LIBRARY_RETRY_AFTER_MS = 24 * 3600 * 1000;

bool credentials_refused(int code) {
    return code == 401 || code == 403 || code == 404 || code == 407;
}

std::string s(const QString& q) {
    return q.toStdString();
}
QString q(const std::string& t) {
    return QString::fromStdString(t);
}

} // namespace

// Library callbacks. They run on the engine thread, inside iterate() or synchronously inside
// a library call the engine made, so they only touch the tables under the lock and emit.
class SipEngine::Events : public linphone::CoreListener {
public:
    explicit Events(SipEngine* worker) : _worker(worker) {}

    void onAccountRegistrationStateChanged(const std::shared_ptr<linphone::Core>&,
                                           const std::shared_ptr<linphone::Account>& account,
                                           linphone::RegistrationState state,
                                           const std::string& message) override {
        guarded(
            [&] { _worker->_on_account_registration(account, static_cast<int>(state), message); });
    }

    void onTransferStateChanged(const std::shared_ptr<linphone::Core>&,
                                const std::shared_ptr<linphone::Call>& call,
                                linphone::Call::State state) override {
        guarded([&] { _worker->_on_transfer_state(call, static_cast<int>(state)); });
    }

    void onCallStateChanged(const std::shared_ptr<linphone::Core>&,
                            const std::shared_ptr<linphone::Call>& call,
                            linphone::Call::State state, const std::string& message) override {
        guarded([&] { _worker->_on_call_state(call, static_cast<int>(state), message); });
    }

private:
    template <typename F> void guarded(F&& f) {
        try {
            f();
        } catch (const std::exception& e) {
            _worker->_report_error(q(e.what()));
        }
        _worker->_wake_loop();
    }
    SipEngine* _worker;
};

SipEngine::SipEngine(EngineHost& host) : _host(host) {}

SipEngine::~SipEngine() = default;

// ---------------------------------------------------------------------------------------------
// Run loop

std::optional<EngineCommand> SipEngine::_take_command() {
    bool in_call = false;
    {
        std::lock_guard<std::mutex> guard(_lock);
        in_call = !_calls.empty();
    }
    if (!in_call && _main_loop) {
        _sleep_in_sip_loop();
        return _host.next_command(0);
    }
    return _host.next_command(in_call ? QUEUE_WAIT_IN_CALL_MS : QUEUE_WAIT_MS);
}

// Until a command, a report the engine acts on, or the stack's own timers and sockets need it.
void SipEngine::_sleep_in_sip_loop() {
    belle_sip_main_loop_t* loop = _main_loop;
    // Thread-safe: queued for the loop, which a pipe wakes from its poll.
    if (!_host.wake_on_command([loop] { belle_sip_main_loop_do_later(loop, quit_loop, loop); }))
        return;
    belle_sip_main_loop_sleep(loop, IDLE_SLEEP_MS);
    _host.stop_waking();
}

// A report the engine acts on (a call, a registration) ends the sleep at once: the loop then
// turns as it does in a call, and the library gets its turn.
void SipEngine::_wake_loop() {
    if (_main_loop)
        belle_sip_main_loop_quit(_main_loop);
}

void SipEngine::run() {
    try {
        _ensure_endpoint();
    } catch (const std::exception& e) {
        _report_error(q(e.what()));
        return;
    }
    while (true) {
        _host.report(report::Heartbeat{report::Beat::TURNED});
        {
            std::lock_guard<std::mutex> guard(_lock);
            if (!_running)
                break;
        }
        if (const std::optional<EngineCommand> cmd = _take_command()) {
            try {
                _dispatch(*cmd);
            } catch (const std::exception& e) {
                _report_error(q(e.what()));
            }
        }
        if (_ep) {
            try {
                _ep->iterate();
            } catch (const std::exception& e) {
                _report_error(q(e.what()));
            }
            _maybe_emit_audio_levels();
            _maybe_emit_call_quality();
            _reload_devices_when_changed();
            _send_due_dtmf();
            _place_consultations_when_ready();
            _complete_transfers_when_ready();
            _retry_registration_when_due();
            _drop_library_call_logs();
            _return_idle_memory();
        }
    }
    _host.report(report::Heartbeat{report::Beat::STOPPED});
    _destroy_endpoint();
}

// One handler for each kind of command: a command without one does not compile.
struct SipEngine::Dispatch {
    SipEngine* w;
    void operator()(const cmd::Connect& c) const { w->_handle_connect(c.account); }
    void operator()(const cmd::Disconnect&) const { w->_handle_disconnect(false); }
    void operator()(const cmd::Shutdown&) const { w->_handle_shutdown(); }
    void operator()(const cmd::MakeCall& c) const { w->_handle_make_call(c.number, c.request_id); }
    void operator()(const cmd::Answer& c) const { w->_handle_answer(c.call_id); }
    void operator()(const cmd::Reject& c) const { w->_handle_reject(c.call_id); }
    void operator()(const cmd::Hangup& c) const { w->_handle_hangup(c.call_id); }
    void operator()(const cmd::Hold& c) const { w->_handle_hold(c.call_id, c.hold); }
    void operator()(const cmd::Mute& c) const { w->_handle_mute(c.muted); }
    void operator()(const cmd::Dtmf& c) const { w->_handle_dtmf(c.call_id, c.digits); }
    void operator()(const cmd::BlindTransfer& c) const {
        w->_handle_blind_transfer(c.call_id, c.target);
    }
    void operator()(const cmd::AssistedStart& c) const {
        w->_handle_assisted_start(c.call_id, c.target, c.request_id);
    }
    void operator()(const cmd::AssistedComplete& c) const {
        w->_handle_assisted_complete(c.primary_id, c.consult_id);
    }
    void operator()(const cmd::AssistedCancel& c) const {
        w->_handle_assisted_cancel(c.primary_id, c.consult_id);
    }
    void operator()(const cmd::ListAudioDevices&) const { w->_handle_list_audio_devices(); }
    void operator()(const cmd::SetAudioDevices& c) const {
        w->_handle_set_audio_devices(c.input_name, c.output_name);
    }
    void operator()(const cmd::ListCodecs&) const { w->_handle_list_codecs(); }
    void operator()(const cmd::SetCodecs& c) const { w->_handle_set_codecs(c.codecs); }
    void operator()(const cmd::SetDtmfMode& c) const { w->_handle_set_dtmf_mode(c.mode); }
    void operator()(const cmd::RefreshRegistration&) const { w->_handle_refresh_registration(); }
    void operator()(const cmd::SetIncomingPolicy& c) const {
        w->_handle_set_incoming_policy(c.policy);
    }
};

void SipEngine::_dispatch(const EngineCommand& command) {
    std::visit(Dispatch{this}, command);
}

// ---------------------------------------------------------------------------------------------
// The library

void SipEngine::_ensure_endpoint() {
    if (_ep)
        return;
    // Without this, the library may log from its media thread, concurrently with ours.
    linphone::Core::serializeLogs();
    linphone::LoggingService::get()->setLogLevel(linphone::LogLevel::Warning);

    auto factory = linphone::Factory::get();
    // Debian's plugin folder holds only a video output that drags Qt 5 into this process;
    // audio needs none of it.
    factory->setMspluginsDir(
        s(QCoreApplication::applicationDirPath() + QStringLiteral("/msplugins")));

    // The library keeps nothing on disk: an in-memory configuration and no databases, so no
    // password, digest hash or call log is ever written anywhere.
    auto config = factory->createConfig("");
    for (const char* key : {"uri", "call_logs_db_uri", "zrtp_secrets_db_uri", "friends_db_uri"})
        config->setString("storage", key, "null");
    config->setInt("sip", "store_auth_info", 0);
    config->setInt("sip", "store_ha1_passwd", 0);
    config->setInt("sip", "refresher_retry_after", LIBRARY_RETRY_AFTER_MS);
    config->setInt("misc", "enable_basic_to_client_group_chat_room_migration", 0);
    config->setInt("lime", "enabled", 0);
    // A held party hears silence, not the library's demo music (which Debian does not ship).
    config->setString("sound", "hold_music", "");
    // Read once, as the library starts.
    const QString instance = _host.instance_id();
    if (!instance.isEmpty())
        config->setString("misc", "uuid", s(instance));

    auto core = factory->createCoreWithConfig(config, nullptr);
    if (!core)
        throw std::runtime_error("Falha ao iniciar a biblioteca SIP");
    _events = std::make_shared<Events>(this);
    core->addListener(_events);
    core->setUserAgent("NIVO DEZUD", APP_VERSION);
    // The window plays its own ringtone and ringback ("native" ringing, to the library).
    core->enableNativeRinging(true);
    core->setRingback("");
    // This phone has no chat, and the library's message store is off (nothing on disk), which
    // its chat code does not survive: a single SIP MESSAGE would end the program. Refused at
    // the door, a MESSAGE gets "501 Not Implemented" and reaches no chat code.
    core->disableChat(linphone::Reason::NotImplemented);
    // An unanswered call rings until the caller gives up, as on a desk phone.
    core->setIncTimeout(INCOMING_TIMEOUT_S);
    // The library would answer every INVITE with 180 Ringing before anyone decided anything;
    // the engine sends it itself for a call that is going to ring (_meet_incoming_call).
    core->enableAutoSendRinging(false);
    core->enableMic(!_muted);
    core->enableVideoCapture(false);
    core->enableVideoDisplay(false);
    auto video = factory->createVideoActivationPolicy();
    video->setAutomaticallyAccept(false);
    video->setAutomaticallyInitiate(false);
    core->setVideoActivationPolicy(video);
    // The library's fixed 7078 would let a second SIP program on this desk receive our audio.
    core->setAudioPort(-1);

    // Left alone the core binds 5060; transports open one by one as connects ask for them.
    auto none = factory->createTransports();
    none->setUdpPort(0);
    none->setTcpPort(0);
    none->setTlsPort(0);
    none->setDtlsPort(0);
    core->setTransports(none);

    if (core->start() != 0)
        throw std::runtime_error("Falha ao iniciar a biblioteca SIP");
    _default_root_ca = q(core->getRootCa());
    if (auto input = core->getDefaultInputAudioDevice())
        _system_input = input->getId();
    if (auto output = core->getDefaultOutputAudioDevice())
        _system_output = output->getId();
    _clock.start();
    _ep = core;
    _main_loop = belle_sip_stack_get_main_loop(
        static_cast<belle_sip_stack_t*>(sal_get_stack_impl(linphone_core_get_sal(core->cPtr()))));
    // A headset plugged in or out: the loop reads the lists again (thread-safe wake-up, as a
    // command's).
    belle_sip_main_loop_t* loop = _main_loop;
    _pulse_watch = std::make_unique<PulseWatch>([this, loop] {
        _devices_changed.store(true);
        belle_sip_main_loop_do_later(loop, quit_loop, loop);
    });
}

void SipEngine::_destroy_endpoint() {
    if (!_ep)
        return;
    // Its thread wakes the loop: it goes first.
    _pulse_watch.reset();
    _main_loop = nullptr;
    std::map<int, Call> calls;
    {
        std::lock_guard<std::mutex> guard(_lock);
        _acc.reset();
        calls.swap(_calls);
        _call_ids.clear();
        _active_media.clear();
    }
    calls.clear();
    _dtmf_queue.clear();
    _system_input.clear();
    _system_output.clear();
    _ep->removeListener(_events);
    _ep->stop();
    _ep.reset();
    _events.reset();
}

// ---------------------------------------------------------------------------------------------
// Registration

void SipEngine::_handle_connect(const EngineAccount& cfg) {
    _handle_disconnect(true);
    {
        std::lock_guard<std::mutex> guard(_lock);
        _account = cfg;
        _dtmf_mode = cfg.dtmf_mode;
    }
    // Each reports its own failure and does not stop the connect.
    _apply_audio_devices(cfg.audio_input, cfg.audio_output);
    _apply_codecs(cfg.codecs);
    _apply_dtmf_mode();
    if (_transport_type != cfg.transport) {
        _open_transport(cfg.transport);
        _transport_type = cfg.transport;
    }
    _trust_pinned_certificate(cfg);

    auto factory = linphone::Factory::get();
    auto params = _ep->createAccountParams();
    const QString identity = QStringLiteral("sip:%1@%2").arg(cfg.username, cfg.server);
    auto identity_addr = factory->createAddress(s(identity));
    if (!identity_addr || params->setIdentityAddress(identity_addr) != 0)
        throw std::runtime_error(s(QStringLiteral("Endereço SIP inválido: %1").arg(identity)));
    const QString registrar =
        QStringLiteral("sip:%1:%2;transport=%3")
            .arg(cfg.server, QString::number(cfg.port), transport_name(cfg.transport));
    auto registrar_addr = factory->createAddress(s(registrar));
    if (!registrar_addr || params->setServerAddress(registrar_addr) != 0)
        throw std::runtime_error(s(QStringLiteral("Registrador SIP inválido: %1").arg(registrar)));
    params->enableRegister(true);
    params->setExpires(REGISTER_EXPIRES_S);

    // Any realm the registrar names: empty realm and domain match every challenge. The
    // library adds such an entry beside any earlier one for the same user and answers every
    // later challenge with the first: a corrected password, or the same extension on another
    // server, would go on registering with the old one. The account's only entry is its own.
    _ep->clearAllAuthInfo();
    _ep->addAuthInfo(factory->createAuthInfo(s(cfg.username), "", s(cfg.password), "", "", ""));
    _apply_media_encryption(cfg.srtp_mandatory);

    auto account = _ep->createAccount(params);
    if (!account)
        throw std::runtime_error("A biblioteca SIP recusou a conta");
    {
        std::lock_guard<std::mutex> guard(_lock);
        _acc = account;
        _acc_reported = false;
    }
    if (_ep->addAccount(account) != 0) {
        std::lock_guard<std::mutex> guard(_lock);
        _acc.reset();
        throw std::runtime_error("A biblioteca SIP recusou a conta");
    }
    _ep->setDefaultAccount(account);
    bool reported = false;
    {
        std::lock_guard<std::mutex> guard(_lock);
        reported = _acc_reported;
    }
    if (!reported)
        _set_registration(RegistrationState::CONNECTING);
}

// Media encryption is offered over any transport, not only over TLS signalling. The keys are
// SDES (a=crypto), the strongest suites first: an answerer takes the first one it supports.
void SipEngine::_apply_media_encryption(bool mandatory) {
    _ep->setSrtpCryptoSuites("AES_256_CM_HMAC_SHA1_80, AES_256_CM_HMAC_SHA1_32, "
                             "AES_CM_128_HMAC_SHA1_80, AES_CM_128_HMAC_SHA1_32");
    if (mandatory) {
        // RTP/SAVP alone: a peer without SRTP refuses the call, and the call fails.
        _ep->getConfig()->setBool("sip", "opportunistic_srtp", false);
        _ep->enableCapabilityNegociation(false);
        _ep->setMediaEncryption(linphone::MediaEncryption::SRTP);
        _ep->setMediaEncryptionMandatory(true);
        return;
    }
    // Optional: one offer that every peer can take. Offered as RTP/SAVP, a call to a peer
    // without SRTP drew a 488 and went out again as a second call with a new Call-ID: a failed
    // call on the PBX before each real one. The offer is plain RTP/AVP carrying the SRTP keys
    // as a=crypto lines (opportunistic SRTP, RFC 8643, the form PBXs and desk phones offer and
    // answer; the private liblinphone's deps/liblinphone patch): a peer that answers with a
    // matching key gets SRTP, any other plain RTP. The same keys go as a potential
    // configuration too (RFC 5939), which other liblinphone programs read instead. An incoming
    // offer with keys, RTP/AVP or RTP/SAVP, is answered with SRTP.
    _ep->getConfig()->setBool("sip", "opportunistic_srtp", true);
    _ep->getConfig()->setStringList("sip", "supported_encryptions",
                                    {"LinphoneMediaEncryptionSRTP", "LinphoneMediaEncryptionNone"});
    _ep->enableCapabilityNegociation(true);
    _ep->setMediaEncryption(linphone::MediaEncryption::None);
    _ep->setMediaEncryptionMandatory(false);
}

namespace {

// The transports open now, as a set to hand back to the library: it binds all its transports
// at once, and keeping the ports in use means a change never moves the ones already open.
std::shared_ptr<linphone::Transports> open_now(const std::shared_ptr<linphone::Core>& core) {
    auto used = core->getTransportsUsed();
    auto set = linphone::Factory::get()->createTransports();
    const auto kept = [](int port) {
        return port == TransportPorts::OUTGOING_ONLY ? port : std::max(port, 0);
    };
    set->setUdpPort(kept(used->getUdpPort()));
    set->setTcpPort(kept(used->getTcpPort()));
    set->setTlsPort(kept(used->getTlsPort()));
    set->setDtlsPort(0);
    return set;
}

} // namespace

void SipEngine::_open_transport(Transport transport) {
    auto wanted = open_now(_ep);
    // A softphone registers outward and everything reaches it through its registrar, so no
    // transport listens: TCP and TLS open only their own connections, and UDP gets a socket
    // connected to the registrar, from which the kernel drops any other sender's datagram.
    // Nobody else on the network can reach the SIP parser at all.
    switch (transport) {
    case Transport::UDP:
        wanted->setUdpPort(TransportPorts::OUTGOING_ONLY);
        break;
    case Transport::TCP:
        wanted->setTcpPort(TransportPorts::OUTGOING_ONLY);
        break;
    case Transport::TLS:
        wanted->setTlsPort(TransportPorts::OUTGOING_ONLY);
        break;
    }
    if (_ep->setTransports(wanted) != 0)
        throw std::runtime_error(s(QStringLiteral("Falha ao criar o transporte %1")
                                       .arg(transport_name(transport).toUpper())));
    _publish_transport_ports();
}

void SipEngine::_publish_transport_ports() {
    auto used = _ep->getTransportsUsed();
    const TransportPorts ports{used->getUdpPort(), used->getTcpPort(), used->getTlsPort()};
    {
        std::lock_guard<std::mutex> guard(_lock);
        _transport_ports = ports;
    }
    _host.report(report::Ports{ports});
}

void SipEngine::_trust_pinned_certificate(const EngineAccount& cfg) {
    // Ordinary verification first; the pinned certificate is trusted on top of it only when
    // the registrar presents exactly the certificate the user already accepted.
    QByteArray trusted_pem;
    if (cfg.transport == Transport::TLS && !cfg.tls_fingerprint.isEmpty()) {
        // The fetch blocks the loop for up to its time-out at each step (connecting, the
        // handshake, the goodbye): a wait with an end of its own, which is not a wedged engine.
        _host.report(report::Heartbeat{report::Beat::BOUNDED_WAIT});
        try {
            const QSslCertificate cert =
                tls::fetch_server_certificate(cfg.server, cfg.port, PIN_FETCH_TIMEOUT_S);
            if (tls::fingerprint_of(cert.toDer()) == cfg.tls_fingerprint)
                trusted_pem = cert.toPem();
        } catch (const std::exception&) {
            // Unreachable now: the library's own attempt reports it.
        }
        _host.report(report::Heartbeat{report::Beat::TURNED});
    }
    if (trusted_pem.isEmpty()) {
        _ep->setRootCaData("");
        _ep->setRootCa(s(_default_root_ca));
        _ep->verifyServerCn(true);
    } else {
        // The pinned certificate becomes the only authority; it vouches for the host itself,
        // so the name inside it no longer has to match.
        _ep->setRootCaData(trusted_pem.toStdString());
        _ep->verifyServerCn(false);
    }
    _ep->verifyServerCertificates(true);
    // A TLS connection stays open between registrations and would carry the old trust on:
    // when the trust changes, the TLS transport starts over with new connections.
    if (trusted_pem != _trusted_pem && _transport_ports.tls != 0)
        _reopen_tls_transport();
    _trusted_pem = trusted_pem;
}

void SipEngine::_reopen_tls_transport() {
    auto without_tls = open_now(_ep);
    without_tls->setTlsPort(0);
    _ep->setTransports(without_tls);
    _open_transport(Transport::TLS);
}

void SipEngine::_handle_disconnect(bool silent) {
    _hangup_all();
    // Whatever was pending belonged to the account that goes now.
    _reg_retry_at.reset();
    _reg_failures = 0;
    _consultations_waiting.clear();
    _completions_waiting.clear();
    _dtmf_queue.clear();
    std::shared_ptr<linphone::Account> account;
    {
        std::lock_guard<std::mutex> guard(_lock);
        account.swap(_acc);
    }
    if (!account)
        return;
    try {
        _ep->removeAccount(account);
    } catch (const std::exception&) {
        // The account is dropped all the same.
    }
    if (!silent)
        _set_registration(RegistrationState::DISCONNECTED);
}

void SipEngine::_handle_shutdown() {
    _handle_disconnect(false);
    std::lock_guard<std::mutex> guard(_lock);
    _running = false;
}

bool SipEngine::_has_account() const {
    std::lock_guard<std::mutex> guard(_lock);
    return _acc != nullptr;
}

std::vector<std::shared_ptr<linphone::Call>> SipEngine::_call_snapshot() const {
    std::vector<std::shared_ptr<linphone::Call>> snapshot;
    std::lock_guard<std::mutex> guard(_lock);
    for (const auto& entry : _calls)
        snapshot.push_back(entry.second.call);
    return snapshot;
}

void SipEngine::_set_pending_hold(int call_id, bool hold) {
    std::lock_guard<std::mutex> guard(_lock);
    const auto it = _calls.find(call_id);
    if (it != _calls.end())
        it->second.pending_hold = hold;
}

void SipEngine::_hangup_all() {
    for (const auto& call : _call_snapshot()) {
        try {
            call->terminate();
        } catch (const std::exception&) {
        }
    }
}

void SipEngine::_set_registration(RegistrationState state, int code, const QString& phrase,
                                  RegistrationCause cause) {
    const report::Registration registration{state, code, phrase, cause};
    {
        std::lock_guard<std::mutex> guard(_lock);
        _last_registration = registration;
    }
    _host.report(registration);
}

void SipEngine::_on_account_registration(const std::shared_ptr<linphone::Account>& account,
                                         int state, const std::string& message) {
    bool was_active = false;
    {
        std::lock_guard<std::mutex> guard(_lock);
        // Reports of an account already replaced or removed (its unregistration) are stale.
        if (!_acc || !account || _acc->cPtr() != account->cPtr())
            return;
        was_active = _last_registration.state == RegistrationState::REGISTERED;
    }
    report::Registration r;
    switch (static_cast<linphone::RegistrationState>(state)) {
    case linphone::RegistrationState::Ok:
        r = {RegistrationState::REGISTERED, 200, QStringLiteral("OK"), RegistrationCause::ANSWER};
        _reg_retry_at.reset();
        _reg_failures = 0;
        break;
    case linphone::RegistrationState::Failed: {
        auto info = account->getErrorInfo();
        r.state = RegistrationState::FAILED;
        r.code = info ? info->getProtocolCode() : 0;
        r.phrase = info ? q(info->getPhrase()) : QString();
        if (r.phrase.isEmpty())
            r.phrase = q(message);
        // A failure without a SIP answer (no route, TLS refused) reads as the registrar being
        // unavailable.
        if (r.code <= 0)
            r.code = 503;
        // The library's own word for a connection that failed under it.
        if (r.phrase == QLatin1String("io error")) {
            std::lock_guard<std::mutex> guard(_lock);
            r.cause = _account && _account->transport == Transport::TLS
                          ? RegistrationCause::TLS_CONNECTION
                          : RegistrationCause::CONNECTION;
        }
        _schedule_registration_retry(r.code);
        break;
    }
    case linphone::RegistrationState::Progress:
        // Progress of a first registration or of a retry was announced already. Progress
        // while registered means the connection under the registration was lost (the library
        // says "Service unavailable, retrying"): no longer registered, and saying so at once.
        if (!was_active)
            return;
        r.state = RegistrationState::CONNECTING;
        break;
    case linphone::RegistrationState::None:
        // The library holds the registration while the network is down and registers again
        // by itself when it returns.
        r = {RegistrationState::FAILED, 503, QString(), RegistrationCause::NO_NETWORK};
        break;
    case linphone::RegistrationState::Cleared:
        // Cleared without the user asking for it: not registered any more, and tried again.
        r.state = RegistrationState::DISCONNECTED;
        _schedule_registration_retry(503);
        break;
    default:
        return;
    }
    {
        std::lock_guard<std::mutex> guard(_lock);
        _acc_reported = true;
    }
    _set_registration(r.state, r.code, r.phrase, r.cause);
}

void SipEngine::_schedule_registration_retry(int code) {
    int delay_ms = CREDENTIALS_RETRY_MS;
    if (!credentials_refused(code)) {
        delay_ms = RETRY_FIRST_MS << std::min(_reg_failures, 4);
        delay_ms = std::min(delay_ms, RETRY_MAX_MS);
        ++_reg_failures;
    }
    _reg_retry_at = _clock.elapsed() + delay_ms;
}

void SipEngine::_drop_library_call_logs() {
    // The library keeps a log object per call for as long as the core lives, even with its
    // call-log database off; the history is ours, so they would only pile up over weeks.
    if (!_call_logs_due)
        return;
    _call_logs_due = false;
    _ep->clearCallLogs();
    _memory_return_at = _clock.elapsed() + MEMORY_RETURN_DELAY_MS;
}

// What the calls held is free once their transactions are gone, but malloc gives back to the
// system only the top of its heap: a phone that took a burst of calls would keep their peak
// for good. Once no call is up and the last call's transactions have timed out, the rest goes
// back too.
void SipEngine::_return_idle_memory() {
    if (!_memory_return_at || _clock.elapsed() < *_memory_return_at)
        return;
    _memory_return_at.reset();
    {
        std::lock_guard<std::mutex> guard(_lock);
        if (!_calls.empty())
            return; // the next call's release arms it again
    }
    malloc_trim(0);
}

void SipEngine::_retry_registration_when_due() {
    if (!_reg_retry_at || _clock.elapsed() < *_reg_retry_at)
        return;
    _reg_retry_at.reset();
    std::shared_ptr<linphone::Account> account;
    {
        std::lock_guard<std::mutex> guard(_lock);
        account = _acc;
    }
    if (!account)
        return;
    // Announced before the library's own Progress report, which the engine does not pass on.
    _set_registration(RegistrationState::CONNECTING);
    account->refreshRegister();
}

void SipEngine::_handle_refresh_registration() {
    std::shared_ptr<linphone::Account> account;
    {
        std::lock_guard<std::mutex> guard(_lock);
        account = _acc;
    }
    if (!account)
        return;
    if (_call_snapshot().empty()) {
        // The library's own way through a network change: every transport closed and opened
        // again, and every account registered anew. A connection or a connected socket that
        // outlived the change would otherwise carry the REGISTER to an address that is gone,
        // or sit on a dead TCP connection until its time-out.
        _ep->setNetworkReachable(false);
        _ep->setNetworkReachable(true);
    } else {
        // A call keeps the connections it talks over; the registration alone is made again.
        account->refreshRegister();
    }
    // A retry pending, or one the closing just scheduled, would only repeat this attempt.
    _reg_retry_at.reset();
    _reg_failures = 0;
    _set_registration(RegistrationState::CONNECTING);
}

QString SipEngine::_uri(const QString& number) const {
    std::lock_guard<std::mutex> guard(_lock);
    if (!_account)
        return {};
    return request_uri(number, *_account);
}

void SipEngine::_report_error(const QString& message) {
    // The window writes these to standard output; the engine only reports.
    _host.report(report::Error{message});
}

} // namespace nivo

// The module's one entry (ENGINE_FACTORY in engine_core.h).
extern "C" Q_DECL_EXPORT nivo::EngineCore* nivo_engine_create(nivo::EngineHost* host) {
    return new nivo::SipEngine(*host);
}
