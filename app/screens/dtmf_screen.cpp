#include "app/screens/dtmf_screen.h"

#include "app/look/widgets.h"

#include "app/look/dialpad.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace nivo {

DtmfScreen::DtmfScreen(QWidget* parent) : QWidget(parent), _display(new QLineEdit(this)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(14, 10, 14, 10);
    layout->setSpacing(8);

    const PageHeader header = page_header(QStringLiteral("Enviar Dígitos"));
    QPushButton* back = header.back;
    layout->addLayout(header.row);

    // Read-only: a digit typed here would look sent without having reached the call.
    _display->setObjectName(QStringLiteral("displayField"));
    _display->setReadOnly(true);
    _display->setPlaceholderText(QStringLiteral("—"));
    _display->setAccessibleName(QStringLiteral("Dígitos enviados"));
    layout->addWidget(_display);

    auto* pad = new Dialpad(this);
    layout->addWidget(pad);
    layout->addStretch();

    connect(pad, &Dialpad::digit_pressed, this, &DtmfScreen::_on_digit);
    connect(back, &QPushButton::clicked, this, &DtmfScreen::back_requested);
}

void DtmfScreen::clear() {
    _display->clear();
}

// Sent at once, one signal per key: the far end's menu must hear the digits as pressed.
void DtmfScreen::_on_digit(const QString& digit) {
    _display->insert(digit);
    emit digit_sent(digit);
}

} // namespace nivo
