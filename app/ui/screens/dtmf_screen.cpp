/*
 * Builds a page from a vertical layout and one centred title label, which the layout hands over to
 * the page.
 */
#include "app/ui/screens/dtmf_screen.h"

#include <QLabel>
#include <QVBoxLayout>

namespace nivo {

DtmfScreen::DtmfScreen(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    auto* title = new QLabel(QStringLiteral("Enviar Dígitos"));
    title->setObjectName(QStringLiteral("keypadTitle"));
    title->setAlignment(Qt::AlignCenter);
    layout->addWidget(title);
}

} // namespace nivo
