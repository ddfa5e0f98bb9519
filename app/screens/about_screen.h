#pragma once

#include <QString>
#include <QWidget>

namespace nivo {

// Where the maker can be found; shown as links that open in the system's browser and mail
// program.
inline constexpr const char* MAKER_SITE_URL = "https://www.nivo.com.br";
inline constexpr const char* MAKER_SITE_TEXT = "www.nivo.com.br";
inline constexpr const char* MAKER_EMAIL = "suporte@nivo.com.br";

// "Sobre": logo, product name and version, the maker's links and a one-line description. The
// logo is read once, here; a missing file just leaves it out.
class AboutScreen : public QWidget {
    Q_OBJECT

public:
    explicit AboutScreen(const QString& logo_path, QWidget* parent = nullptr);

signals:
    void back_requested();
};

} // namespace nivo
