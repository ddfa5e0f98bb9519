#include "app/screens/transfer_screen.h"

#include "app/look/widgets.h"

#include "app/look/dialpad.h"
#include "app/look/style.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace nivo {

namespace {

constexpr int ERROR_SHOWN_MS = 4000;
constexpr int ACTION_BTN_MIN_HEIGHT = 52;
constexpr int ACTION_SPACING = 8;

QPushButton* action_button(const QString& icon, const QString& word, const char* object_name,
                           QWidget* parent) {
    auto* button = new QPushButton(icon + QLatin1Char('\n') + word, parent);
    button->setObjectName(QString::fromLatin1(object_name));
    set_scaled_minimum_height(button, ACTION_BTN_MIN_HEIGHT);
    // The arrow would otherwise be read out as part of the name.
    button->setAccessibleName(word);
    return button;
}

} // namespace

TransferScreen::TransferScreen(QWidget* parent)
    : QWidget(parent), _display(new QLineEdit(this)),
      _error_label(new FailureLine(ERROR_SHOWN_MS, this)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(14, 10, 14, 10);
    layout->setSpacing(8);

    const PageHeader header = page_header(QStringLiteral("Transferir"));
    QPushButton* back = header.back;
    layout->addLayout(header.row);

    // No length limit and no validator: a target may be a long external number, pasted and
    // corrected like any text.
    _display->setObjectName(QStringLiteral("displayField"));
    _display->setPlaceholderText(QStringLiteral("Ramal ou número"));
    _display->setAccessibleName(QStringLiteral("Ramal ou número"));
    layout->addWidget(_display);

    // Under the target it is about, where the dial screen also says why a call failed. The
    // reasons may come from the far end, so they are never read as markup.
    _error_label->setObjectName(QStringLiteral("transferError"));
    layout->addWidget(_error_label);

    auto* pad = new Dialpad(this);
    layout->addWidget(pad);

    auto* actions = new QGridLayout;
    actions->setSpacing(ACTION_SPACING);
    auto* consult = action_button(QStringLiteral("\u21A9\uFE0F"), QStringLiteral("Consultar"),
                                  "transferActionSecondary", this);
    auto* blind = action_button(QStringLiteral("\u27A1\uFE0F"), QStringLiteral("Direto"),
                                "transferActionPrimary", this);
    actions->addWidget(consult, 0, 0);
    actions->addWidget(blind, 0, 1);
    layout->addLayout(actions);

    // Return in the display is deliberately left unconnected: with two kinds of transfer there
    // is no safe default, and a stray Return must not hand the call over.
    connect(pad, &Dialpad::digit_pressed, this, &TransferScreen::_on_digit);
    connect(back, &QPushButton::clicked, this, &TransferScreen::back_requested);
    connect(consult, &QPushButton::clicked, this, [this] {
        const QString target = _target();
        if (!target.isEmpty())
            emit assisted_requested(target);
    });
    connect(blind, &QPushButton::clicked, this, [this] {
        const QString target = _target();
        if (!target.isEmpty())
            emit blind_requested(target);
    });
}

void TransferScreen::set_target(const QString& number) {
    _display->setText(number);
    _error_label->dismiss();
}

void TransferScreen::clear() {
    _display->clear();
    _error_label->dismiss();
}

void TransferScreen::show_error(const QString& message) {
    _error_label->show_message(message);
}

QString TransferScreen::error_text() const {
    return _error_label->message();
}

void TransferScreen::_on_digit(const QString& digit) {
    // Behaves like typing: goes in at the cursor and replaces a selection.
    _display->insert(digit);
}

QString TransferScreen::_target() const {
    return _display->text().trimmed();
}

} // namespace nivo
