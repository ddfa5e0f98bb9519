#include "app/screens/incoming_screen.h"

#include "app/look/style.h"
#include "app/look/widgets.h"

#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace nivo {

namespace {

constexpr int ACTION_MIN_HEIGHT = 48;

QPushButton* action_button(const QString& symbol, const QString& object_name, QWidget* parent) {
    auto* button = new QPushButton(symbol, parent);
    button->setObjectName(object_name);
    set_scaled_minimum_height(button, ACTION_MIN_HEIGHT);
    return button;
}

} // namespace

IncomingScreen::IncomingScreen(QWidget* parent)
    : QWidget(parent), _number_label(new QLabel(NO_NUMBER, this)), _name_label(new QLabel(this)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(14, 20, 14, 20);
    layout->setSpacing(14);

    // Two equal stretches keep caption, number and name together in the middle of the room
    // above the buttons, and the buttons at the bottom.
    layout->addStretch();

    auto* caption = new QLabel(QStringLiteral("CHAMADA RECEBIDA"), this);
    caption->setObjectName(QStringLiteral("incomingLabel"));
    caption->setAlignment(Qt::AlignCenter);
    layout->addWidget(caption);

    // Numbers and names come from the network: shown as text, never interpreted as markup.
    _number_label->setTextFormat(Qt::PlainText);
    _name_label->setTextFormat(Qt::PlainText);
    _number_label->setObjectName(QStringLiteral("incomingNumber"));
    _number_label->setAlignment(Qt::AlignCenter);
    layout->addWidget(_number_label);

    _name_label->setObjectName(QStringLiteral("incomingName"));
    _name_label->setAlignment(Qt::AlignCenter);
    layout->addWidget(_name_label);

    layout->addStretch();

    auto* reject_btn =
        action_button(QStringLiteral("\U0001F4F5"), QStringLiteral("rejectBtn"), this);
    auto* accept_btn =
        action_button(QStringLiteral("\U0001F4DE"), QStringLiteral("acceptBtn"), this);
    // Icons only: screen readers need the words.
    reject_btn->setAccessibleName(QStringLiteral("Recusar"));
    accept_btn->setAccessibleName(QStringLiteral("Atender"));
    auto* actions = new QGridLayout;
    actions->setSpacing(10);
    actions->addWidget(reject_btn, 0, 0);
    actions->addWidget(accept_btn, 0, 1);
    layout->addLayout(actions);

    connect(reject_btn, &QPushButton::clicked, this, &IncomingScreen::rejected);
    connect(accept_btn, &QPushButton::clicked, this, &IncomingScreen::accepted);
}

void IncomingScreen::set_call_info(const QString& number, const QString& name) {
    _number_label->setText(number.isEmpty() ? NO_NUMBER : number);
    _name_label->setText(name);
}

} // namespace nivo
