#pragma once

#include "app/store/config_error.h"

#include <QMetaType>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <stdexcept>

class QObject;

namespace nivo {

inline constexpr const char* APP_NAME = "NivoZaravDesktop";
inline constexpr const char* KEYRING_SERVICE = "nivo-phone-desktop";

// The account configuration; a plain value, copied freely.
struct PabxConfig {
    QString server;
    int port = 5060;
    QString transport = QStringLiteral("udp");
    QString username;
    QString password;
    QString audio_input;
    QString audio_output;
    QString sip_exten;
    QString sip_nome;
    QString nivo_token;
    bool blf_enabled = true;
    QString tls_fingerprint;
    QStringList codecs;
    QString dtmf_mode = QStringLiteral("rfc2833");
    bool srtp_mandatory = false;
    // Where the PBX's web side (provisioning, extension panel feed) listens; the SIP side never
    // sees it. Written to the file only when it is not the standard 443.
    int web_port = 443;
    // Where the ringtone also sounds, beside the system's default output (a headset user's
    // speakers): a playback device's name, empty for the default output alone. Written to the
    // file only when set.
    QString ring_device;
    // "Não perturbe": incoming calls are refused at once (486) and kept as missed. Written only
    // when on.
    bool do_not_disturb = false;
    // Answer calls the PBX marks as intercom (paging) by themselves. Written only when on.
    bool auto_answer_intercom = false;
    // What the PBX takes, in front of an extension, to pick up the call ringing there. Written
    // only when it is not the usual "**".
    QString pickup_code = QStringLiteral("**");

    bool operator==(const PabxConfig& o) const;
    bool operator!=(const PabxConfig& o) const { return !(*this == o); }
};

// The largest configuration file read. What save_config writes is under 2 KiB (a host name,
// a few device names in \u escapes, a dozen codecs); 64 KiB is thirty times that and still
// nothing to wait for. A longer file, or anything but a regular file (a link to /dev/zero, a
// pipe nobody writes), is refused as unreadable instead of being read.
inline constexpr qint64 MAX_CONFIG_BYTES = 64 * 1024;

// The configuration's folder is the user's alone (0700) and the file too (0600): it names the
// PBX and the account. A save also closes up a folder and a file that earlier versions left
// open to other users.
PabxConfig load_config();
// The file part alone, secrets left empty: no credential-store wait, so it is safe inside any
// handler. Throws ConfigError(File) as load_config does.
PabxConfig load_config_file();
// Fills in `file_part`'s secrets from the credential store without waiting; `done` runs later on
// `context`'s thread with the whole record, or with the store's error (then `cfg` is empty).
using ConfigDone = std::function<void(const std::optional<PabxConfig>& cfg, const QString& error)>;
void load_secrets_async(const PabxConfig& file_part, QObject* context, ConfigDone done);
void save_config(const PabxConfig& cfg);
// The file part alone: the secrets in the credential store stay as they are (a switch of the
// window's, say, that loaded the file part only).
void save_config_file(const PabxConfig& cfg);
void clear_config();
QString _config_path();

// The exact text save_config writes; exposed so the layout can be checked byte for byte.
QByteArray config_file_text(const PabxConfig& cfg);
// The file part of a record read back from that text (secrets stay empty); ConfigError when
// it is not a configuration, or longer than MAX_CONFIG_BYTES. `path` only names the file in
// the message.
PabxConfig parse_config_file(const QByteArray& text, const QString& path);

} // namespace nivo

Q_DECLARE_METATYPE(nivo::PabxConfig)
