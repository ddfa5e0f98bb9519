/*
 * Builds a page whose vertical layout holds a single centred title label, owned by the page once
 * it is added.
 */
#include "app/ui/screens/transfer_screen.h"

#include <QLabel>
#include <QVBoxLayout>

namespace nivo {

TransferScreen::TransferScreen(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    auto* title = new QLabel(QStringLiteral("Transferir"));
    title->setObjectName(QStringLiteral("keypadTitle"));
    title->setAlignment(Qt::AlignCenter);
    layout->addWidget(title);
}

} // namespace nivo
