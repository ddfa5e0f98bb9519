/*
 * Defines the logging categories; QtInfoMsg leaves debug messages off until a logging rule enables
 * them, while info and above pass.
 */
#include "app/base/logging.h"

Q_LOGGING_CATEGORY(log_engine, "nivo.engine", QtInfoMsg)
Q_LOGGING_CATEGORY(log_config, "nivo.config", QtInfoMsg)
Q_LOGGING_CATEGORY(log_history, "nivo.history", QtInfoMsg)
Q_LOGGING_CATEGORY(log_net, "nivo.net", QtInfoMsg)
Q_LOGGING_CATEGORY(log_instance, "nivo.instance", QtInfoMsg)
Q_LOGGING_CATEGORY(log_sounds, "nivo.sounds", QtInfoMsg)
Q_LOGGING_CATEGORY(log_desktop, "nivo.desktop", QtInfoMsg)
