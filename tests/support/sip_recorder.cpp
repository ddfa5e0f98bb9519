#include "support/sip_recorder.h"

namespace nivo::test {

SipRecorder::SipRecorder(SipWorker* worker) {
    connect(worker, &SipWorker::registration_state_changed, this,
            [this](int code, const QString& reason, bool is_active) {
                registrations.append(SipWorker::Registration{code, reason, is_active});
                events << QStringLiteral("reg:%1").arg(code);
            });
    connect(worker, &SipWorker::error_occurred, this, [this](const QString& message) {
        errors << message;
        events << QStringLiteral("error");
    });
}

bool SipRecorder::has_registration(int code) const {
    for (const auto& r : registrations)
        if (r.code == code)
            return true;
    return false;
}

} // namespace nivo::test
