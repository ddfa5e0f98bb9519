#pragma once

#include <QLoggingCategory>

// One logging category per subsystem, so that a user or a test can turn each on or off
// (QT_LOGGING_RULES="nivo.net.debug=true"); what is said goes to standard error, as Qt says it
// ("nivo.config: ..."). The engine's error line on standard output ("[SipWorker] erro: ...")
// is the program's own contract and stays a line of its own.
Q_DECLARE_LOGGING_CATEGORY(log_engine)   // nivo.engine: the engine's process, its loss
Q_DECLARE_LOGGING_CATEGORY(log_config)   // nivo.config: the configuration and its store
Q_DECLARE_LOGGING_CATEGORY(log_history)  // nivo.history: the call history's database
Q_DECLARE_LOGGING_CATEGORY(log_net)      // nivo.net: provisioning and the presence feed
Q_DECLARE_LOGGING_CATEGORY(log_instance) // nivo.instance: one program per user
Q_DECLARE_LOGGING_CATEGORY(log_sounds)   // nivo.sounds: the notification sounds
Q_DECLARE_LOGGING_CATEGORY(log_desktop)  // nivo.desktop: autostart and the desktop around
