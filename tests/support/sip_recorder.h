#pragma once

#include "app/sip_worker.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

namespace nivo::test {

// Records an engine's signals on the test's own thread, in the order they arrive.
class SipRecorder : public QObject {
    Q_OBJECT
public:
    explicit SipRecorder(SipWorker* worker);

    QList<SipWorker::Registration> registrations;
    QStringList errors;
    // Every signal by name, in order of arrival, e.g. "reg:0", "reg:200", "error".
    QStringList events;

    bool has_registration(int code) const;
};

} // namespace nivo::test
