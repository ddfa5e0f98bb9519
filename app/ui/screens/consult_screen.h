#pragma once

#include <QWidget>

namespace nivo {

// Shown during an assisted transfer; for now only its title, so the window can hold it.
class ConsultScreen : public QWidget {
    Q_OBJECT

public:
    explicit ConsultScreen(QWidget* parent = nullptr);
};

} // namespace nivo
