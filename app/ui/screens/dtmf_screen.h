#pragma once

#include <QWidget>

namespace nivo {

// The in-call keypad that sends DTMF digits; for now only its title, so the window can hold it.
class DtmfScreen : public QWidget {
    Q_OBJECT

public:
    explicit DtmfScreen(QWidget* parent = nullptr);
};

} // namespace nivo
