/*
 * Builds a page with a header row, a back button beside a title, and passes the button's click on
 * as the page's back_requested signal. The page itself doesn't navigate: whoever listens to the
 * signal does.
 */
#include "app/ui/screens/settings_screen.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace nivo {

SettingsScreen::SettingsScreen(SipWorker* worker, QWidget* parent)
    : QWidget(parent), _worker(worker) {
    auto* layout = new QVBoxLayout(this);

    auto* header = new QHBoxLayout;
    auto* back = new QPushButton(QStringLiteral("‹"));
    back->setObjectName(QStringLiteral("backBtn"));
    connect(back, &QPushButton::clicked, this, &SettingsScreen::back_requested);
    header->addWidget(back);
    auto* title = new QLabel(QStringLiteral("Configurações"));
    title->setObjectName(QStringLiteral("keypadTitle"));
    header->addWidget(title);
    header->addStretch();
    layout->addLayout(header);

    // Takes up the spare height, so the header stays at the top.
    layout->addStretch();
}

void SettingsScreen::refresh() {}

int SettingsScreen::scroll_overflow() const {
    return 0;
}

} // namespace nivo
