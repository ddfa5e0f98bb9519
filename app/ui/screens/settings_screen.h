#pragma once

#include <QWidget>

namespace nivo {

class SipWorker;

// Manual configuration of the account, audio and codecs. For now only the header, so that the
// window can open the page and come back from it.
class SettingsScreen : public QWidget {
    Q_OBJECT

public:
    explicit SettingsScreen(SipWorker* worker, QWidget* parent = nullptr);

    // Reloads the form from the store; called every time the page is opened.
    void refresh();
    // How many pixels the content is taller than what the page shows; 0 when it fits.
    int scroll_overflow() const;

signals:
    void back_requested();
    void config_saved();
    void content_height_changed();

private:
    SipWorker* _worker;
};

} // namespace nivo
