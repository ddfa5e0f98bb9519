#pragma once

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QString>

#include <atomic>
#include <thread>

namespace nivo::test {

// One UDP datagram seen on the loopback interface.
struct UdpDatagram {
    quint16 src_port = 0;
    quint16 dst_port = 0;
    QByteArray payload;
};

// The UDP datagrams that went over the loopback interface while it lives, as the wire carried
// them: a packet socket on "lo" (needs CAP_NET_RAW, which root has), read on a thread of its
// own. Each datagram is kept once (the loopback shows it going out and coming in). Made before
// a call starts, it sees the call's media from the first packet: the ports are known only once
// the SDP has gone, and a sender may send in bursts (the test microphone delivers about two
// seconds of sound at a time).
class LoopbackCapture {
public:
    LoopbackCapture();
    ~LoopbackCapture();
    LoopbackCapture(const LoopbackCapture&) = delete;
    LoopbackCapture& operator=(const LoopbackCapture&) = delete;

    // Empty while capturing; otherwise why it cannot.
    QString error() const { return _error; }
    // The socket was refused for want of the privilege to capture.
    bool not_permitted() const { return _not_permitted; }
    // Everything captured so far, to `dst_port`.
    QList<UdpDatagram> to_port(quint16 dst_port);

private:
    void run();

    int _fd = -1;
    QString _error;
    bool _not_permitted = false;
    std::atomic<bool> _stop{false};
    QMutex _lock;
    QList<UdpDatagram> _seen;
    std::thread _thread;
};

// The G.711 (PCMU, payload type 0, or PCMA, 8) RTP packets among `datagrams`, their payloads
// decoded as the codec would decode them: what a listener of plain RTP would hear. An SRTP
// packet decodes to noise (its payload is ciphertext, its authentication tag appended).
QVector<float> g711_audio(const QList<UdpDatagram>& datagrams, int* packets = nullptr);

// How much of `samples` (at 8 kHz) is the one tone at `hz`: its power over the whole signal's,
// 0 to 1. A steady tone gives nearly 1, noise nearly 0, silence 0.
double tone_share(const QVector<float>& samples, double hz);

// The entropy of the bytes of the RTP payloads among `datagrams`, in bits per byte: G.711 of a
// tone or of silence uses a few byte values (a few bits), ciphertext all of them (near 8).
double payload_entropy(const QList<UdpDatagram>& datagrams);

} // namespace nivo::test
