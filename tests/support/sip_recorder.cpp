/*
 * Turns the signals of a SipWorker into lists that a test can look through afterwards. The
 * constructor makes the connections; each recording handler appends the signal's details to its
 * own list, and many also add a short text to the shared events list, which keeps the order
 * between different kinds of signal. The query methods scan those lists from the oldest entry and
 * change nothing, so they answer for whatever has been recorded so far.
 */
#include "support/sip_recorder.h"

#include <QtTest>

namespace nivo::test {

// Signals emitted before construction are not recorded. With `this` as the context object,
// handlers run in the recorder's thread, and the connections end with the recorder.
SipRecorder::SipRecorder(SipWorker* worker) {
    // An engine test never means its engine process to die: a fault there (a sanitizer's
    // report ends the process too) fails the test it happens in.
    connect(worker, &SipWorker::engine_lost, this, [](const QString& how) {
        QTest::qFail(qPrintable(QStringLiteral("the engine process was lost: ") + how), __FILE__,
                     __LINE__);
    });
    connect(worker, &SipWorker::registration_state_changed, this, [this](const Registration& r) {
        registrations.append(r);
        switch (r.state) {
        case RegistrationState::CONNECTING:
            events << QStringLiteral("reg:connecting");
            break;
        case RegistrationState::DISCONNECTED:
            events << QStringLiteral("reg:disconnected");
            break;
        // Registered and failed differ here only by their code, such as reg:200 against reg:403.
        default:
            events << QStringLiteral("reg:%1").arg(r.code);
            break;
        }
    });
    connect(worker, &SipWorker::error_occurred, this, [this](const QString& message) {
        errors << message;
        events << QStringLiteral("error");
    });
    connect(worker, &SipWorker::call_failed, this, [this](int, const QString& message) {
        call_failures << message;
        events << QStringLiteral("failed");
    });
    connect(worker, &SipWorker::call_state_changed, this,
            [this](int id, CallStage stage, const QString& remote, const QString& reason,
                   int request_id) {
                const QString state = call_stage_name(stage);
                call_states.append(CallState{id, state, remote, reason, request_id});
                events << QStringLiteral("state:%1:%2").arg(id).arg(state);
            });
    connect(worker, &SipWorker::incoming_call, this, [this](int id, const QString& remote) {
        incoming.append({id, remote});
        events << QStringLiteral("incoming:%1").arg(id);
    });
    connect(worker, &SipWorker::call_media_active, this, [this](int id) {
        media_active << id;
        events << QStringLiteral("media:%1").arg(id);
    });
    connect(worker, &SipWorker::call_srtp_changed, this, [this](int id, bool active) {
        srtp.append({id, active});
        events << QStringLiteral("srtp:%1:%2").arg(id).arg(active ? 1 : 0);
    });
    // Routes, device lists and levels stay out of events. Both names go in through one arg call,
    // so a "%3" inside a device name is not taken for a placeholder.
    connect(worker, &SipWorker::audio_route_changed, this,
            [this](int id, const QString& input, const QString& output) {
                routes << QStringLiteral("%1:%2|%3").arg(id).arg(input, output);
            });
    connect(worker, &SipWorker::audio_devices_ready, this,
            [this](const QStringList& capture, const QStringList&) { capture_lists << capture; });
    connect(worker, &SipWorker::audio_levels_changed, this, [this](int id, int sent, int received) {
        levels.append(Levels{id, sent, received});
    });
}

// The state is checked as well, so a connecting entry with code 0 does not satisfy
// has_registration(0).
bool SipRecorder::has_registration(int code) const {
    for (const auto& r : registrations)
        if (r.code == code &&
            (r.state == RegistrationState::REGISTERED || r.state == RegistrationState::FAILED))
            return true;
    return false;
}

bool SipRecorder::has_state(RegistrationState state) const {
    for (const auto& r : registrations)
        if (r.state == state)
            return true;
    return false;
}

QStringList SipRecorder::states_of(int call_id) const {
    QStringList out;
    for (const auto& s : call_states)
        if (s.call_id == call_id)
            out << s.state;
    return out;
}

// The && lowers nth only on a matching state: after 1:a, 2:b, 3:a, asking for a with nth 1 returns
// 3. Reports are counted, so a call reporting the state twice takes two places.
int SipRecorder::call_with_state(const QString& state, int nth) const {
    for (const auto& s : call_states)
        if (s.state == state && nth-- == 0)
            return s.call_id;
    return -1;
}

} // namespace nivo::test
