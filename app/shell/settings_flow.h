#pragma once

#include <QObject>

namespace nivo {

class ConfigStore;
class SettingsScreen;
class SipWorker;

// What the settings page's buttons do: the page is a passive form, and this carries out what
// the user asked there (connect, save, remove, a device picked) with the configuration's store
// and the engine, and shows the page what they answer.
class SettingsFlow : public QObject {
    Q_OBJECT
public:
    // All three stay their owners'; the flow lives as long as the page.
    SettingsFlow(SettingsScreen* screen, SipWorker* worker, ConfigStore* store);

    // The page is opened: it shows the saved configuration (unsaved edits are dropped), the
    // secrets once the credential store has them, and the engine's device and codec lists.
    void open();

signals:
    // Everything was removed: the page has nothing more to show.
    void removed();

private:
    void _connect();
    void _save();
    void _remove();
    bool _file_unreadable() const;
    // Says why an action could not be done, the registration's own line restored first so
    // that the toggle says what it will do.
    void _show_failure(const QString& message);

    SettingsScreen* _screen;
    SipWorker* _worker;
    ConfigStore* _store;
};

} // namespace nivo
