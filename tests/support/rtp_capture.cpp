/*
 * Captures UDP datagrams from the loopback interface on a background thread and measures the G.711
 * audio found in them. The constructor opens and binds a packet socket, then starts run(), which
 * parses IP and UDP headers by hand and appends payloads to a list that to_port() filters under
 * the same mutex. The free functions work on such lists afterwards: g711_audio() and
 * payload_entropy() share one RTP parser, and tone_share() takes the decoded samples.
 */
#include "support/rtp_capture.h"

#include <QMutexLocker>
#include <QVector>

#include <arpa/inet.h>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace nivo::test {

namespace {

// Other programs' traffic on the loopback (other tests' calls among them) is kept too, to a
// bound.
constexpr int MAX_DATAGRAMS = 100000;

quint16 be16(const unsigned char* p) {
    return static_cast<quint16>((p[0] << 8) | p[1]);
}

// The payload of an RTP version 2 packet of payload type 0 or 8 (header, CSRC list and
// extension skipped), and its type; false for anything else (RTCP, STUN, another codec).
bool g711_payload(const QByteArray& packet, QByteArray* payload, int* type) {
    const auto* p = reinterpret_cast<const unsigned char*>(packet.constData());
    const qsizetype size = packet.size();
    if (size < 12 || (p[0] >> 6) != 2)
        return false;
    const int pt = p[1] & 0x7f;
    if (pt != 0 && pt != 8)
        return false;
    // The low four bits count 4-byte CSRC entries. With a first byte of 0x91 (one CSRC, extension
    // bit set) and an extension length of 2, the payload starts at 12 + 4 + 4 + 8 = 28.
    qsizetype at = 12 + 4 * (p[0] & 0x0f);
    if ((p[0] & 0x10) != 0) {
        if (size < at + 4)
            return false;
        at += 4 + 4 * qsizetype(be16(p + at + 2));
    }
    // Also catches an extension length that points past the packet's end; a packet with no payload
    // is refused too.
    if (at >= size)
        return false;
    *payload = packet.mid(at);
    *type = pt;
    return true;
}

// Mu-law bytes travel inverted. 0xFF becomes 0 and decodes to 0x84 - 0x84 = 0; 0x80 becomes 0x7F,
// giving (252 << 7) - 132 = 32124, about 0.98.
float ulaw(unsigned char byte) {
    const int u = ~byte & 0xff;
    const int t = (((u & 0x0f) << 3) + 0x84) << ((u & 0x70) >> 4);
    return float((u & 0x80) ? (0x84 - t) : (t - 0x84)) / 32768.0f;
}

// 0xAA becomes 0xFF: segment 7, (240 + 264) << 6 = 32256, about 0.98. Unlike mu-law, a set top bit
// here means positive.
float alaw(unsigned char byte) {
    const int a = byte ^ 0x55;
    int t = (a & 0x0f) << 4;
    const int seg = (a & 0x70) >> 4;
    if (seg == 0)
        t += 8;
    else
        t = (t + 0x108) << (seg - 1);
    return float((a & 0x80) ? t : -t) / 32768.0f;
}

} // namespace

LoopbackCapture::LoopbackCapture() {
    // SOCK_DGRAM strips the link-layer header, so what run() reads begins at the IP header.
    _fd = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
    if (_fd < 0) {
        _not_permitted = errno == EPERM || errno == EACCES;
        _error = QStringLiteral("packet socket: %1").arg(QString::fromLocal8Bit(strerror(errno)));
        return;
    }
    sockaddr_ll where{};
    where.sll_family = AF_PACKET;
    where.sll_protocol = htons(ETH_P_IP);
    where.sll_ifindex = static_cast<int>(if_nametoindex("lo"));
    const int buffer = 4 << 20;
    ::setsockopt(_fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    if (where.sll_ifindex == 0 ||
        ::bind(_fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
        _error = QStringLiteral("binding to lo: %1").arg(QString::fromLocal8Bit(strerror(errno)));
        ::close(_fd);
        _fd = -1;
        return;
    }
    // Started last, so the thread only ever sees a bound socket; after a failed setup it stays
    // unjoinable, which the destructor checks.
    _thread = std::thread([this] { run(); });
}

LoopbackCapture::~LoopbackCapture() {
    // Stop, join, then close: closing first would leave run() polling a descriptor number that may
    // already belong to something else.
    _stop = true;
    if (_thread.joinable())
        _thread.join();
    if (_fd >= 0)
        ::close(_fd);
}

void LoopbackCapture::run() {
    unsigned char packet[65536];
    while (!_stop) {
        pollfd ready{_fd, POLLIN, 0};
        // The 50 ms timeout lets the loop notice _stop when no traffic arrives.
        if (::poll(&ready, 1, 50) <= 0)
            continue;
        sockaddr_ll from{};
        socklen_t from_size = sizeof from;
        const ssize_t got = ::recvfrom(_fd, packet, sizeof packet, 0,
                                       reinterpret_cast<sockaddr*>(&from), &from_size);
        // The loopback shows each packet twice: leaving, and arriving.
        if (got < 20 || from.sll_pkttype == PACKET_OUTGOING)
            continue;
        // Counted in 32-bit words: a first byte of 0x45 means 20 bytes.
        const qsizetype ip_header = 4 * (packet[0] & 0x0f);
        if ((packet[0] >> 4) != 4 || packet[9] != IPPROTO_UDP || got < ip_header + 8)
            continue;
        const unsigned char* udp = packet + ip_header;
        const quint16 dst = be16(udp + 2);
        // Takes the smaller of the length the UDP header claims and the bytes received, so the
        // copy never runs past the packet.
        const qsizetype length = std::min<qsizetype>(be16(udp + 4), got - ip_header);
        if (length < 8)
            continue;
        UdpDatagram d{be16(udp), dst,
                      QByteArray(reinterpret_cast<const char*>(udp + 8), length - 8)};
        QMutexLocker guard(&_lock);
        // Once full, the earliest datagrams are kept and later ones dropped, while the loop goes
        // on draining the socket.
        if (_seen.size() < MAX_DATAGRAMS)
            _seen.append(std::move(d));
    }
}

QList<UdpDatagram> LoopbackCapture::to_port(quint16 dst_port) {
    QMutexLocker guard(&_lock);
    QList<UdpDatagram> out;
    for (const UdpDatagram& d : std::as_const(_seen))
        if (d.dst_port == dst_port)
            out.append(d);
    return out;
}

QVector<float> g711_audio(const QList<UdpDatagram>& datagrams, int* packets) {
    QVector<float> samples;
    int count = 0;
    for (const UdpDatagram& d : datagrams) {
        QByteArray payload;
        int type = 0;
        if (!g711_payload(d.payload, &payload, &type))
            continue;
        ++count;
        for (char byte : std::as_const(payload))
            samples.append(type == 0 ? ulaw(static_cast<unsigned char>(byte))
                                     : alaw(static_cast<unsigned char>(byte)));
    }
    if (packets)
        *packets = count;
    return samples;
}

double tone_share(const QVector<float>& samples, double hz) {
    // Goertzel over blocks of 100 ms: each block's power at `hz` against its whole power.
    constexpr int RATE = 8000;
    constexpr qsizetype BLOCK = RATE / 10;
    const double coeff = 2.0 * std::cos(2.0 * M_PI * hz / RATE);
    double tone = 0.0;
    double total = 0.0;
    // A trailing partial block is ignored, so fewer than 800 samples give 0.
    for (qsizetype start = 0; start + BLOCK <= samples.size(); start += BLOCK) {
        double s1 = 0.0;
        double s2 = 0.0;
        double energy = 0.0;
        for (qsizetype i = start; i < start + BLOCK; ++i) {
            const double x = samples.at(i);
            const double s0 = x + coeff * s1 - s2;
            s2 = s1;
            s1 = s0;
            energy += x * x;
        }
        // |X(hz)|^2 * 2 / N^2 is the power of a sine at hz; the block's power is energy / N.
        const double magnitude2 = s1 * s1 + s2 * s2 - coeff * s1 * s2;
        // A sine of amplitude 0.5 at 1 kHz has a squared magnitude of 200 * 200 = 40000, hence 2 *
        // 40000 / 640000 = 0.125, equal to its mean power.
        tone += 2.0 * magnitude2 / (double(BLOCK) * double(BLOCK));
        total += energy / double(BLOCK);
    }
    // Powers are summed before dividing, so loud blocks weigh more than quiet ones; the test on
    // total avoids 0 / 0 for silence.
    return total > 0.0 ? std::min(1.0, tone / total) : 0.0;
}

double payload_entropy(const QList<UdpDatagram>& datagrams) {
    double counts[256] = {};
    double all = 0.0;
    for (const UdpDatagram& d : datagrams) {
        QByteArray payload;
        int type = 0;
        if (!g711_payload(d.payload, &payload, &type))
            continue;
        for (char byte : std::as_const(payload)) {
            counts[static_cast<unsigned char>(byte)] += 1.0;
            all += 1.0;
        }
    }
    // Two equally frequent values give 1 bit, all 256 equally frequent give 8. Without payloads
    // every count is zero, so nothing is divided and the result is 0.
    double bits = 0.0;
    for (double c : counts)
        if (c > 0.0)
            bits -= c / all * std::log2(c / all);
    return bits;
}

} // namespace nivo::test
