// The configuration file is the user's to edit by hand, and any program of the user's may
// write it: whatever it holds, reading it must neither crash nor hang, and what is read must
// be what is written back.
//
// Input: the file's bytes.

#include "app/store/config.h"

#include "fuzz_check.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray text(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    nivo::PabxConfig cfg;
    try {
        cfg = nivo::parse_config_file(text, QStringLiteral("config.json"));
    } catch (const nivo::ConfigError& e) {
        expect(e.source() == nivo::ConfigError::Source::File, "a file error, not a keyring one");
        expect(!e.message().isEmpty(), "a refusal says why");
        return 0;
    }
    expect(cfg.password.isEmpty() && cfg.nivo_token.isEmpty(), "no secret comes from the file");
    expect(cfg.web_port >= 1 && cfg.web_port <= 65535, "the web port is a port");

    // Saving what was read and reading it again changes nothing: a settings save never
    // alters, drops or corrupts what the user had.
    const QByteArray written = nivo::config_file_text(cfg);
    nivo::PabxConfig again;
    try {
        again = nivo::parse_config_file(written, QStringLiteral("config.json"));
    } catch (const nivo::ConfigError&) {
        broken("what the program writes, it reads back");
    }
    expect(again == cfg, "a record survives a save unchanged");
    expect(nivo::config_file_text(again) == written, "the text of a record is stable");
    return 0;
}
