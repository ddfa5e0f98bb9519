#pragma once

#include <QWidget>

namespace nivo {

// Where the user picks a transfer target; for now only its title, so the window can hold it.
class TransferScreen : public QWidget {
    Q_OBJECT

public:
    explicit TransferScreen(QWidget* parent = nullptr);
};

} // namespace nivo
