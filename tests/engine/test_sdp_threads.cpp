// The SIP stack's SDP parser is one object shared by the whole process. The engine's core parses
// on the engine thread while another core (a test peer, or a second engine after the watchdog
// restarted one) parses on its own: Debian's unpatched stack corrupts its heap within a few
// thousand parses. Checked against the library, not our code: it is what every call's offer and
// answer go through.
#include <belle-sip/belle-sdp.h>
#include <belle-sip/belle-sip.h>

#include <QtTest>
#include <atomic>
#include <thread>
#include <vector>

namespace {

const char* OFFER =
    "v=0\r\n"
    "o=1001 3344 3344 IN IP4 127.0.0.1\r\n"
    "s=Talk\r\n"
    "c=IN IP4 127.0.0.1\r\n"
    "t=0 0\r\n"
    "m=audio 7078 RTP/AVP 0 8 101\r\n"
    "a=rtpmap:101 telephone-event/8000\r\n"
    "a=fmtp:101 0-15\r\n"
    "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz\r\n"
    "a=sendrecv\r\n";

} // namespace

class TestSdpThreads : public QObject {
    Q_OBJECT
private slots:
    void parsing_on_several_threads_at_once_gives_whole_answers() {
        constexpr int THREADS = 3;
        constexpr int PARSES = 8000;
        std::atomic<int> whole{0};
        std::atomic<int> broken{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < PARSES; ++i) {
                    belle_sdp_session_description_t* sdp =
                        belle_sdp_session_description_parse(OFFER);
                    const belle_sip_list_t* media =
                        sdp ? belle_sdp_session_description_get_media_descriptions(sdp) : nullptr;
                    const bool ok =
                        media && belle_sdp_media_description_get_attribute_value(
                                     static_cast<belle_sdp_media_description_t*>(media->data),
                                     "crypto") != nullptr;
                    (ok ? whole : broken)++;
                    if (sdp)
                        belle_sip_object_unref(sdp);
                }
            });
        for (auto& t : threads)
            t.join();
        QCOMPARE(broken.load(), 0);
        QCOMPARE(whole.load(), THREADS * PARSES);
    }
};

QTEST_GUILESS_MAIN(TestSdpThreads)
#include "test_sdp_threads.moc"
