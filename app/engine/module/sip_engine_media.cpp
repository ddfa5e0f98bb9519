// Sound devices, codec preferences and DTMF.
#include "app/engine/module/sip_engine.h"

#include "app/engine/wire/codec_names.h"

#include <linphone++/linphone.hh>

#include <algorithm>

namespace nivo {

namespace {

QString q(const std::string& text) {
    return QString::fromStdString(text);
}

// The name the empty device name stands for when the system offers a device by that name.
const QString DEFAULT_DEVICE_NAME = QStringLiteral("default");

// Time between two digits sent on the wire: longer than one in-band tone with its pause, and
// than the library's telephone-event, which refuses a digit while one is still going out.
constexpr qint64 DTMF_GAP_MS = 250;

const QString DTMF_DIGITS = QStringLiteral("0123456789*#ABCD");

QString codec_id(const std::shared_ptr<linphone::PayloadType>& pt) {
    return canonical_codec_id(QStringLiteral("%1/%2/%3")
                                  .arg(q(pt->getMimeType()))
                                  .arg(pt->getClockRate())
                                  .arg(pt->getChannels()));
}

// Where the codec stands in a list of identifiers, or -1.
qsizetype position_in(const QStringList& codecs, const QString& id) {
    for (qsizetype i = 0; i < codecs.size(); ++i) {
        if (canonical_codec_id(codecs[i]) == id)
            return i;
    }
    return -1;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Devices

void SipEngine::_handle_list_audio_devices() {
    if (_ep) {
        bool in_call = false;
        {
            std::lock_guard<std::mutex> guard(_lock);
            in_call = !_calls.empty();
        }
        // What the sound server has now, whatever the watch has said; not while a call uses
        // the devices (the watch reloads then, when something really changed).
        // The reload may fall back on the system's devices: the user's choice is made again.
        if (!in_call) {
            _ep->reloadSoundDevices();
            if (_wanted_devices)
                _apply_audio_devices(_wanted_devices->first, _wanted_devices->second);
        }
    }
    _report_device_lists();
}

void SipEngine::_report_device_lists() {
    QStringList capture;
    QStringList playback;
    if (_ep) {
        for (const auto& dev : _ep->getExtendedAudioDevices()) {
            const QString name = q(dev->getDeviceName());
            if (dev->hasCapability(linphone::AudioDevice::Capabilities::CapabilityRecord))
                capture << name;
            if (dev->hasCapability(linphone::AudioDevice::Capabilities::CapabilityPlay))
                playback << name;
        }
    }
    _host.report(report::AudioDevices{capture, playback});
}

// A plug makes several changes in a row (a headset's output, its microphone, its monitor):
// the lists are read once they are over.
constexpr qint64 DEVICE_CHANGES_SETTLE_MS = 300;

void SipEngine::_reload_devices_when_changed() {
    if (_devices_changed.exchange(false))
        _devices_changed_seen_at = _clock.elapsed();
    if (!_devices_changed_seen_at ||
        _clock.elapsed() - *_devices_changed_seen_at < DEVICE_CHANGES_SETTLE_MS)
        return;
    _devices_changed_seen_at.reset();
    _on_devices_changed();
}

// A device came or went. The library keeps a device that is still there and falls back on
// the default for one that is gone; the device the user chose, back again, becomes the one the
// next call takes (not the call up, which the window offers to move). A call whose device went
// away is moved to the default at once: left alone, its audio would stop where the sound server
// has nowhere to move it.
void SipEngine::_on_devices_changed() {
    if (!_ep)
        return;
    const auto ids = [](const std::shared_ptr<linphone::Call>& call) {
        const auto in = call->getInputAudioDevice();
        const auto out = call->getOutputAudioDevice();
        return std::make_pair(in ? in->getId() : std::string(), out ? out->getId() : std::string());
    };
    const auto calls = _call_snapshot();
    std::vector<std::pair<std::string, std::string>> before;
    for (const auto& call : calls)
        before.push_back(ids(call));
    try {
        _ep->reloadSoundDevices();
        if (_wanted_devices)
            _apply_audio_devices(_wanted_devices->first, _wanted_devices->second, false);
        std::vector<std::string> present;
        for (const auto& dev : _ep->getExtendedAudioDevices())
            present.push_back(dev->getId());
        const auto gone = [&present](const std::string& id) {
            return !id.empty() && std::find(present.begin(), present.end(), id) == present.end();
        };
        for (std::size_t i = 0; i < calls.size(); ++i) {
            const auto& call = calls[i];
            bool moved = false;
            const auto device_with_id = [this](const std::string& id) {
                std::shared_ptr<linphone::AudioDevice> found;
                for (const auto& dev : _ep->getExtendedAudioDevices())
                    if (dev->getId() == id)
                        found = dev;
                return found;
            };
            if (gone(before[i].first)) {
                const auto fallback = _ep->getDefaultInputAudioDevice();
                if (auto dev = fallback ? device_with_id(fallback->getId()) : nullptr) {
                    call->setInputAudioDevice(dev);
                    moved = true;
                }
            }
            if (gone(before[i].second)) {
                const auto fallback = _ep->getDefaultOutputAudioDevice();
                if (auto dev = fallback ? device_with_id(fallback->getId()) : nullptr) {
                    call->setOutputAudioDevice(dev);
                    moved = true;
                }
            }
            // The library rebuilds the call's audio on the new device at a media update.
            if (moved && call->getState() == linphone::Call::State::StreamsRunning)
                call->update(_ep->createCallParams(call));
        }
    } catch (const std::exception& e) {
        _report_error(
            QStringLiteral("Falha ao selecionar dispositivo de áudio: %1").arg(q(e.what())));
    }
    _report_device_lists();
    _report_routes(calls);
}

void SipEngine::_report_routes(const std::vector<std::shared_ptr<linphone::Call>>& calls) {
    for (const auto& call : calls) {
        int call_id = 0;
        {
            std::lock_guard<std::mutex> guard(_lock);
            const auto it = _call_ids.find(call->cPtr());
            if (it != _call_ids.end())
                call_id = it->second;
        }
        if (call_id)
            _report_route(call_id, call);
    }
    _report_next_call_route();
}

void SipEngine::_report_route(int call_id, const std::shared_ptr<linphone::Call>& call) {
    const auto in = call->getInputAudioDevice();
    const auto out = call->getOutputAudioDevice();
    const std::pair<std::string, std::string> route{in ? in->getId() : std::string(),
                                                    out ? out->getId() : std::string()};
    auto& reported = _reported_routes[call_id];
    if (reported == route)
        return;
    reported = route;
    _host.report(report::AudioRoute{call_id, in ? q(in->getDeviceName()) : QString(),
                                    out ? q(out->getDeviceName()) : QString()});
}

void SipEngine::_report_next_call_route() {
    const auto in = _ep->getDefaultInputAudioDevice();
    const auto out = _ep->getDefaultOutputAudioDevice();
    const std::pair<std::string, std::string> route{in ? in->getId() : std::string(),
                                                    out ? out->getId() : std::string()};
    if (route == _reported_next_route)
        return;
    _reported_next_route = route;
    _host.report(report::AudioRoute{0, in ? q(in->getDeviceName()) : QString(),
                                    out ? q(out->getDeviceName()) : QString()});
}

void SipEngine::_handle_set_audio_devices(const QString& input_name, const QString& output_name) {
    _apply_audio_devices(input_name, output_name);
}

std::shared_ptr<linphone::AudioDevice> SipEngine::_find_audio_device(const QString& name,
                                                                     bool want_input) const {
    const auto capability = want_input ? linphone::AudioDevice::Capabilities::CapabilityRecord
                                       : linphone::AudioDevice::Capabilities::CapabilityPlay;
    for (const auto& dev : _ep->getExtendedAudioDevices())
        if (q(dev->getDeviceName()) == name && dev->hasCapability(capability))
            return dev;
    return nullptr;
}

void SipEngine::_apply_audio_devices(const QString& input_name, const QString& output_name,
                                     bool move_calls) {
    if (!_ep)
        return;
    _wanted_devices = std::make_pair(input_name, output_name);
    const auto calls = _call_snapshot();
    try {
        std::shared_ptr<linphone::AudioDevice> chosen[2];
        for (const bool input : {true, false}) {
            const QString& wanted = input ? input_name : output_name;
            auto dev = _find_audio_device(wanted.isEmpty() ? DEFAULT_DEVICE_NAME : wanted, input);
            if (!dev && wanted.isEmpty()) {
                const std::string& id = input ? _system_input : _system_output;
                for (const auto& candidate : _ep->getExtendedAudioDevices())
                    if (candidate->getId() == id)
                        dev = candidate;
            }
            if (!dev)
                continue; // not present now: the selection stays as it was
            chosen[input ? 0 : 1] = dev;
            if (input)
                _ep->setDefaultInputAudioDevice(dev);
            else
                _ep->setDefaultOutputAudioDevice(dev);
        }
        // The calls already up change at once.
        for (const auto& call : move_calls ? calls : decltype(calls){}) {
            auto in = call->getInputAudioDevice();
            auto out = call->getOutputAudioDevice();
            const bool changed = (chosen[0] && (!in || in->getId() != chosen[0]->getId())) ||
                                 (chosen[1] && (!out || out->getId() != chosen[1]->getId()));
            if (!changed)
                continue;
            if (chosen[0])
                call->setInputAudioDevice(chosen[0]);
            if (chosen[1])
                call->setOutputAudioDevice(chosen[1]);
            // The library switches in place only between devices of one sound system (not
            // from the system's ALSA default to a PulseAudio headset); otherwise it rebuilds
            // the call's audio at the next media update, so ask for one.
            if (call->getState() == linphone::Call::State::StreamsRunning)
                call->update(_ep->createCallParams(call));
        }
    } catch (const std::exception& e) {
        _report_error(
            QStringLiteral("Falha ao selecionar dispositivo de áudio: %1").arg(q(e.what())));
    }
    if (move_calls)
        _report_routes(calls);
}

// ---------------------------------------------------------------------------------------------
// Codecs

void SipEngine::_handle_list_codecs() {
    CodecPriorities codecs;
    if (_ep) {
        // Until a list was applied the library's order speaks: enabled codecs rank by their
        // place, disabled ones have priority 0.
        int position = 0;
        for (const auto& pt : _ep->getAudioPayloadTypes()) {
            const QString id = codec_id(pt);
            const auto known = _codec_priorities.find(id);
            int priority = pt->enabled() ? std::max(1, 255 - position) : 0;
            if (known != _codec_priorities.end())
                priority = known->second;
            codecs.append({id, priority});
            ++position;
        }
    }
    _host.report(report::Codecs{codecs});
}

void SipEngine::_handle_set_codecs(const QStringList& codecs) {
    _apply_codecs(codecs);
}

void SipEngine::_apply_codecs(const QStringList& codecs) {
    if (!_ep || codecs.isEmpty())
        return;
    try {
        auto types = _ep->getAudioPayloadTypes();
        std::vector<std::pair<int, std::shared_ptr<linphone::PayloadType>>> ranked;
        for (const auto& pt : types) {
            const qsizetype position = position_in(codecs, codec_id(pt));
            // Unknown identifiers in the list still take their places.
            const int priority = position < 0 ? 0 : std::max(0, 255 - static_cast<int>(position));
            ranked.emplace_back(priority, pt);
        }
        // The library offers its codecs in list order, so the order is the preference.
        std::stable_sort(ranked.begin(), ranked.end(),
                         [](const auto& a, const auto& b) { return a.first > b.first; });
        std::list<std::shared_ptr<linphone::PayloadType>> ordered;
        for (const auto& [priority, pt] : ranked) {
            if (pt->enable(priority > 0) != 0)
                throw std::runtime_error(
                    (codec_id(pt) + QStringLiteral(" recusado pela biblioteca")).toStdString());
            _codec_priorities[codec_id(pt)] = priority;
            ordered.push_back(pt);
        }
        _ep->setAudioPayloadTypes(ordered);
    } catch (const std::exception& e) {
        _report_error(QStringLiteral("Falha ao configurar codecs: %1").arg(q(e.what())));
    }
}

// ---------------------------------------------------------------------------------------------
// DTMF

void SipEngine::_handle_set_dtmf_mode(DtmfMode mode) {
    {
        std::lock_guard<std::mutex> guard(_lock);
        _dtmf_mode = mode;
    }
    _apply_dtmf_mode();
}

// The library decides how digits travel from two switches, read when a call's offer is made
// (whether telephone-event is offered) and when a digit is sent. Only one is ever on, or every
// digit would go out twice; with both off, the digits are tones in the audio.
void SipEngine::_apply_dtmf_mode() {
    if (!_ep)
        return;
    DtmfMode mode = DtmfMode::RFC2833;
    {
        std::lock_guard<std::mutex> guard(_lock);
        mode = _dtmf_mode;
    }
    const bool info = mode == DtmfMode::SIP_INFO;
    const bool inband = mode == DtmfMode::INBAND;
    _ep->setUseInfoForDtmf(info);
    _ep->setUseRfc2833ForDtmf(!info && !inband);
}

void SipEngine::_handle_dtmf(int call_id, const QString& digits) {
    bool inband = false;
    bool has_media = false;
    {
        std::lock_guard<std::mutex> guard(_lock);
        if (_calls.find(call_id) == _calls.end())
            return;
        inband = _dtmf_mode == DtmfMode::INBAND;
        has_media = _active_media.contains(call_id);
    }
    // Tones need audio to ride on.
    if (inband && !has_media)
        return;
    for (const QChar c : digits) {
        const QChar digit = c.toUpper();
        if (DTMF_DIGITS.contains(digit))
            _dtmf_queue.emplace_back(call_id, digit.toLatin1());
    }
}

void SipEngine::_send_due_dtmf() {
    if (_dtmf_queue.empty() || _clock.elapsed() < _next_dtmf_at)
        return;
    const auto [call_id, digit] = _dtmf_queue.front();
    _dtmf_queue.pop_front();
    auto call = _find_call(call_id);
    if (!call)
        return; // the call ended meanwhile
    _next_dtmf_at = _clock.elapsed() + DTMF_GAP_MS;
    if (call->sendDtmf(digit) != 0)
        _report_error(QStringLiteral("Falha ao enviar o dígito %1").arg(QLatin1Char(digit)));
}

} // namespace nivo
