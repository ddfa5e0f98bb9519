/*
 * Builds a plain widget whose vertical layout holds one centred title, with an object name that
 * style sheets can select.
 */
#include "app/ui/screens/consult_screen.h"

#include <QLabel>
#include <QVBoxLayout>

namespace nivo {

ConsultScreen::ConsultScreen(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    auto* title = new QLabel(QStringLiteral("Consulta"));
    title->setObjectName(QStringLiteral("keypadTitle"));
    title->setAlignment(Qt::AlignCenter);
    layout->addWidget(title);
}

} // namespace nivo
