// How each call's audio is getting across, and a user who talks with the microphone muted.
#include "app/engine/module/sip_engine.h"

#include <linphone++/linphone.hh>

#include <algorithm>

namespace nivo {

namespace {

constexpr qint64 QUALITY_EMIT_INTERVAL_MS = 1000;

// Speech into a muted microphone: the level of a voice at a desk (about -20 dBm0, where line
// noise stays below -40), held this long with pauses no longer than a breath between words.
constexpr float SPEECH_DBM0 = -30.0f;
constexpr qint64 MUTED_SPEECH_MS = 2000;
constexpr qint64 SPEECH_PAUSE_MS = 600;

QString q(const std::string& text) {
    return QString::fromStdString(text);
}

} // namespace

// The library's own names read the wrong way round from here: its "receiver" figures are what
// the far end reports receiving from us (RTCP report blocks), its "sender" ones what we report
// receiving. What we receive is measured here every second (its "local" rates); the far end's
// figures come with each of its reports, every few seconds. Jitter and delay come in seconds.
void SipEngine::_maybe_emit_call_quality() {
    std::vector<std::pair<int, std::shared_ptr<linphone::Call>>> snapshot;
    {
        std::lock_guard<std::mutex> guard(_lock);
        if (_active_media.isEmpty())
            return;
        const qint64 now = _clock.elapsed();
        if (now - _last_quality_emit < QUALITY_EMIT_INTERVAL_MS)
            return;
        _last_quality_emit = now;
        for (int call_id : std::as_const(_active_media)) {
            const auto it = _calls.find(call_id);
            if (it != _calls.end())
                snapshot.emplace_back(call_id, it->second.call);
        }
    }
    for (const auto& [call_id, call] : snapshot) {
        if (call->getState() != linphone::Call::State::StreamsRunning)
            continue;
        const auto stats = call->getAudioStats();
        if (!stats)
            continue;
        CallQuality quality;
        quality.rating = call->getCurrentQuality();
        quality.received_loss = std::max(0.0f, stats->getLocalLossRate());
        quality.late = std::max(0.0f, stats->getLocalLateRate());
        quality.jitter_ms = stats->getSenderInterarrivalJitter() * 1000.0;
        quality.jitter_buffer_ms = stats->getJitterBufferSizeMs();
        // The round trip is known from the far end's first report on: until then, nothing of
        // what it reports is.
        const float round_trip_s = stats->getRoundTripDelay();
        if (round_trip_s > 0) {
            quality.round_trip_ms = round_trip_s * 1000.0;
            quality.sent_loss = std::max(0.0f, stats->getReceiverLossRate());
            quality.far_jitter_ms = stats->getReceiverInterarrivalJitter() * 1000.0;
        }
        if (const auto params = call->getCurrentParams())
            if (const auto payload = params->getUsedAudioPayloadType())
                quality.codec = QStringLiteral("%1/%2")
                                    .arg(q(payload->getMimeType()))
                                    .arg(payload->getClockRate());
        _host.report(report::Quality{call_id, quality});
    }
}

// The library measures the microphone ahead of its mute, so the level still tells whether the
// user is speaking; said once for each time the microphone is muted.
void SipEngine::_watch_muted_speech(int call_id, float record_dbm0) {
    if (!_muted || _muted_speech_reported)
        return;
    const qint64 now = _clock.elapsed();
    if (record_dbm0 < SPEECH_DBM0) {
        if (_muted_speech_since && now - _muted_speech_last > SPEECH_PAUSE_MS)
            _muted_speech_since.reset();
        return;
    }
    _muted_speech_last = now;
    if (!_muted_speech_since)
        _muted_speech_since = now;
    if (now - *_muted_speech_since >= MUTED_SPEECH_MS) {
        _muted_speech_reported = true;
        _host.report(report::MutedSpeech{call_id});
    }
}

} // namespace nivo
