#pragma once

#include "app/engine/host/sip_worker.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

namespace nivo::test {

// A registration as the tests' tables write one: code -1 for none, 0 for one under way, any
// other the registrar's answer, registered when `active`.
inline Registration registration(int code, const QString& reason, bool active) {
    if (active)
        return Registration{RegistrationState::REGISTERED, code, reason};
    if (code == -1)
        return Registration{RegistrationState::DISCONNECTED, 0, reason};
    if (code == 0)
        return Registration{RegistrationState::CONNECTING, 0, reason};
    return Registration{RegistrationState::FAILED, code, reason};
}

// Records an engine's signals on the test's own thread, in the order they arrive.
class SipRecorder : public QObject {
    Q_OBJECT
public:
    struct CallState {
        int call_id;
        QString state;
        QString remote_uri;
        QString reason;
        int request_id = 0;
    };
    struct Levels {
        int call_id;
        int sent;
        int received;
    };

    explicit SipRecorder(SipWorker* worker);

    QList<SipWorker::Registration> registrations;
    QStringList errors;
    QStringList call_failures;
    QList<CallState> call_states;
    QList<QPair<int, QString>> incoming;
    QList<int> media_active;
    QList<QPair<int, bool>> srtp;
    QList<Levels> levels;
    // The devices each call's audio went through, in order: "<id>:<input>|<output>".
    QStringList routes;
    // Every device list the engine sent, asked for or not: the capture devices.
    QList<QStringList> capture_lists;
    // Every signal by name, in order of arrival: "reg:connecting", "reg:disconnected",
    // "reg:<code>" (registered or failed), "error", "failed",
    // "state:<id>:<name>", "incoming:<id>", "media:<id>", "srtp:<id>:<0|1>".
    QStringList events;

    // A registration answered with `code` (registered or failed).
    bool has_registration(int code) const;
    bool has_state(RegistrationState state) const;
    // The states reported for one call, in order.
    QStringList states_of(int call_id) const;
    // The id of the n-th call that reported `state` (first is 0), or -1.
    int call_with_state(const QString& state, int nth = 0) const;
};

} // namespace nivo::test
