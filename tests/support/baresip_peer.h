#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

namespace nivo::test {

// A baresip user agent registered on the harness's kamailio that answers every call by itself,
// and calls when told to. It speaks plain RTP only (no media encryption module), so it is the
// peer that refuses SRTP, unless asked for its best-effort SRTP: then it offers and answers
// RTP/AVP with a=crypto (RFC 8643) and encrypts when the other side's SDP carries a matching
// crypto line; its log then says "SRTP is Enabled".
class BaresipPeer {
public:
    // With `record_dir`, every call's audio is also written there as WAV files: what baresip
    // received (decoded) in "*-dec.wav", what it sent in "*-enc.wav".
    BaresipPeer(const QString& user, const QString& password, const QString& record_dir = {},
                bool best_effort_srtp = false);
    ~BaresipPeer();

    // Everything baresip printed so far.
    QString log();
    // Drops what it printed so far, which a run of thousands of calls would otherwise keep.
    void forget_log();
    bool registered() { return log().contains(QStringLiteral(" 200 OK")); }
    // Calls `user` on the registrar, as typed at its console.
    void dial(const QString& user);
    bool established() { return log().contains(QStringLiteral("Call established")); }
    bool closed() {
        return log().contains(QStringLiteral("Call closed")) ||
               log().contains(QStringLiteral("session closed"));
    }

private:
    QTemporaryDir _dir;
    QProcess _process;
    QString _log;
    QString _registrar; // host:port
};

} // namespace nivo::test
