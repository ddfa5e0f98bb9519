/*
 * Lets the user enter a number by keyboard or dial pad and asks the host to call it. The text of
 * the display is the one copy of the number: typing, pad digits and set_number change it, and
 * number() and _request_call read it back. Enter and the call button share _request_call, so both
 * get the same trimming and the same refusal of blank input. A failure shown through show_error
 * goes away with its timeout, with clear() or with set_number.
 */
#include "app/screens/dial_screen.h"

#include "app/look/dialpad.h"
#include "app/look/style.h"
#include "app/look/widgets.h"

#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace nivo {

namespace {

// The line edit cuts longer text from set_number too: of 60 characters the first 50 stay.
constexpr int MAX_NUMBER_LENGTH = 50;
constexpr int ERROR_SHOWN_MS = 4000;
constexpr int CALL_BTN_MIN_HEIGHT = 44;

} // namespace

DialScreen::DialScreen(QWidget* parent)
    : QWidget(parent), _display(new QLineEdit(this)),
      _error_label(new FailureLine(ERROR_SHOWN_MS, this)),
      _call_btn(new QPushButton(QStringLiteral("Ligar"), this)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(14, 12, 14, 12);
    layout->setSpacing(10);

    // No validator: people paste and correct numbers like any other text.
    _display->setObjectName(QStringLiteral("displayField"));
    _display->setPlaceholderText(QStringLiteral("Número"));
    // The placeholder is gone once digits are in; the name stays.
    _display->setAccessibleName(QStringLiteral("Número"));
    _display->setMaxLength(MAX_NUMBER_LENGTH);
    layout->addWidget(_display);

    layout->addWidget(_error_label);

    auto* pad = new Dialpad(this);
    layout->addWidget(pad);

    _call_btn->setObjectName(QStringLiteral("callBtn"));
    set_scaled_minimum_height(_call_btn, CALL_BTN_MIN_HEIGHT);
    layout->addWidget(_call_btn);

    auto* history_btn = new QPushButton(QStringLiteral("\U0001F550 Recentes"), this);
    history_btn->setObjectName(QStringLiteral("backBtn"));
    layout->addWidget(history_btn, 0, Qt::AlignHCenter);

    layout->addStretch();

    connect(pad, &Dialpad::digit_pressed, this, &DialScreen::_on_digit);
    connect(_display, &QLineEdit::returnPressed, this, &DialScreen::_request_call);
    connect(_call_btn, &QPushButton::clicked, this, &DialScreen::_request_call);
    connect(history_btn, &QPushButton::clicked, this, &DialScreen::history_requested);
}

void DialScreen::show_error(const QString& message) {
    _error_label->show_message(message);
}

void DialScreen::clear() {
    _display->clear();
    _error_label->dismiss();
}

void DialScreen::set_number(const QString& number) {
    _error_label->dismiss();
    // setText leaves the cursor at the end, so a pad digit pressed next is appended; the focus
    // lets Enter start the call.
    _display->setText(number);
    _display->setFocus();
}

QString DialScreen::number() const {
    return _display->text();
}

void DialScreen::_on_digit(const QString& digit) {
    // Behaves like typing: goes in at the cursor, replaces a selection and stops at the
    // display's length limit.
    _display->insert(digit);
}

void DialScreen::_request_call() {
    const QString number = _display->text().trimmed();
    // A display of blanks asks for nothing, while " 123 " goes out as "123"; the display keeps its
    // text either way.
    if (number.isEmpty())
        return;
    emit call_requested(number);
}

} // namespace nivo
