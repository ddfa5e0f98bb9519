#include "app/screens/dial_screen.h"

#include "app/look/dialpad.h"
#include "app/look/style.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace nivo {

namespace {

constexpr int MAX_NUMBER_LENGTH = 50;
constexpr int ERROR_SHOWN_MS = 4000;
constexpr int CALL_BTN_MIN_HEIGHT = 44;

} // namespace

DialScreen::DialScreen(QWidget* parent)
    : QWidget(parent), _display(new QLineEdit(this)), _error_label(new QLabel(this)),
      _call_btn(new QPushButton(QStringLiteral("Ligar"), this)), _error_timer(new QTimer(this)) {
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

    // Failure lines carry the server's own reason phrases.
    _error_label->setTextFormat(Qt::PlainText);
    set_scaled_style(_error_label, QStringLiteral("color: #ef4444; font-size: 12px;"));
    _error_label->setAlignment(Qt::AlignCenter);
    _error_label->setWordWrap(true);
    _error_label->hide();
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

    _error_timer->setSingleShot(true);
    _error_timer->setInterval(ERROR_SHOWN_MS);

    connect(pad, &Dialpad::digit_pressed, this, &DialScreen::_on_digit);
    connect(_display, &QLineEdit::returnPressed, this, &DialScreen::_request_call);
    connect(_call_btn, &QPushButton::clicked, this, &DialScreen::_request_call);
    connect(history_btn, &QPushButton::clicked, this, &DialScreen::history_requested);
    connect(_error_timer, &QTimer::timeout, this, &DialScreen::_hide_error);
}

void DialScreen::show_error(const QString& message) {
    _error_label->setText(message);
    _error_label->show();
    // A newer message gets its full 4 s, even if an older one was still showing.
    _error_timer->start();
}

void DialScreen::clear() {
    _display->clear();
    _hide_error();
}

void DialScreen::set_number(const QString& number) {
    _hide_error();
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
    if (number.isEmpty())
        return;
    emit call_requested(number);
}

void DialScreen::_hide_error() {
    _error_label->hide();
    _error_label->clear();
}

} // namespace nivo
