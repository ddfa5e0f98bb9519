#include "app/screens/consult_screen.h"

#include "app/look/style.h"
#include "app/look/widgets.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

namespace nivo {

namespace {

constexpr int ERROR_SHOWN_MS = 4000;
constexpr int COMPLETE_BTN_MIN_HEIGHT = 40;
constexpr int CANCEL_BTN_MIN_HEIGHT = 36;

// One row of the parties frame: the caption at the left edge, the value at the right edge.
QLabel* add_party_row(QVBoxLayout* rows, const QString& caption, QWidget* parent) {
    auto* row = new QHBoxLayout;
    auto* caption_label = new QLabel(caption, parent);
    caption_label->setObjectName(QStringLiteral("consultPartyLabel"));
    row->addWidget(caption_label);
    row->addStretch();
    // Numbers and names come from the network: never read as markup.
    auto* value = new QLabel(NO_NUMBER, parent);
    value->setObjectName(QStringLiteral("consultPartyNumber"));
    value->setTextFormat(Qt::PlainText);
    value->setAccessibleDescription(caption);
    row->addWidget(value);
    rows->addLayout(row);
    return value;
}

} // namespace

ConsultScreen::ConsultScreen(QWidget* parent)
    : QWidget(parent), _state_label(new QLabel(this)),
      _error_label(new FailureLine(ERROR_SHOWN_MS, this)),
      _complete_btn(new QPushButton(QStringLiteral("Completar Transferência"), this)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(14, 20, 14, 20);
    layout->setSpacing(12);

    auto* parties = new QFrame(this);
    parties->setObjectName(QStringLiteral("consultParties"));
    auto* rows = new QVBoxLayout(parties);
    _primary_label = add_party_row(rows, QStringLiteral("Em espera"), parties);
    _secondary_label = add_party_row(rows, QStringLiteral("Consulta"), parties);
    layout->addWidget(parties);

    layout->addWidget(_state_label);

    // Right under the state it explains. The reasons may come from the far end, so they are
    // never read as markup.
    _error_label->setObjectName(QStringLiteral("consultError"));
    layout->addWidget(_error_label);

    layout->addStretch();

    _complete_btn->setObjectName(QStringLiteral("completeBtn"));
    set_scaled_minimum_height(_complete_btn, COMPLETE_BTN_MIN_HEIGHT);
    _complete_btn->setAccessibleName(QStringLiteral("Completar Transferência"));
    layout->addWidget(_complete_btn);

    auto* cancel = new QPushButton(QStringLiteral("Cancelar Consulta"), this);
    cancel->setObjectName(QStringLiteral("cancelConsultBtn"));
    set_scaled_minimum_height(cancel, CANCEL_BTN_MIN_HEIGHT);
    cancel->setAccessibleName(QStringLiteral("Cancelar Consulta"));
    layout->addWidget(cancel);

    // A disabled button emits no click, so completion cannot be asked for before the answer.
    connect(_complete_btn, &QPushButton::clicked, this, &ConsultScreen::complete_requested);
    connect(cancel, &QPushButton::clicked, this, &ConsultScreen::cancel_requested);

    set_connected(false);
}

void ConsultScreen::set_parties(const QString& primary, const QString& secondary) {
    _primary_label->setText(primary.isEmpty() ? NO_NUMBER : primary);
    _secondary_label->setText(secondary.isEmpty() ? NO_NUMBER : secondary);
    _error_label->dismiss();
}

void ConsultScreen::set_connected(bool connected) {
    _complete_btn->setEnabled(connected);
    _state_label->setObjectName(connected ? QStringLiteral("consultStateConnected")
                                          : QStringLiteral("consultState"));
    _state_label->setText(connected ? QStringLiteral("Conectado") : QStringLiteral("Chamando..."));
    // The style sheet picks its rule by object name only when a widget is polished; without
    // this the label would keep the colour of its former name.
    QStyle* style = _state_label->style();
    style->unpolish(_state_label);
    style->polish(_state_label);
    _error_label->dismiss();
}

void ConsultScreen::show_error(const QString& message) {
    _error_label->show_message(message);
}

QString ConsultScreen::error_text() const {
    return _error_label->message();
}

} // namespace nivo
