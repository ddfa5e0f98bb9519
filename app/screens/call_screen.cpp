/*
 * Builds the page of a call in progress and keeps it in step with what the caller pushes in. The
 * constructor lays out the widgets once and relays button signals to the screen's own; the setters
 * then change text, colour or visibility in place, and only the held-call buttons are rebuilt.
 * Clicks leave as signals and change nothing here, except that the two checkable buttons flip
 * their own pressed state. Because that state can also be set from outside, its setters block
 * signals so that an update is not reported back as a click. The same widgets serve one call after
 * another, with reset() clearing what the last one left.
 */
#include "app/screens/call_screen.h"
#include "app/look/style.h"
#include "app/look/widgets.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace nivo {

namespace {

// Shared by the constructor and reset(), so a reused screen starts with the same timer text as a
// new one.
const QString TIMER_AT_START = QStringLiteral("00:00");
constexpr int CTRL_BTN_MIN_HEIGHT = 52;
constexpr int HANGUP_MIN_HEIGHT = 44;
constexpr int MUTED_NOTICE_MS = 5000;

// How one quality level is drawn: the lamp's colour, as a style sheet value, and the word put in
// its name.
struct QualityLook {
    CallScreen::Quality quality;
    const char* color;
    const char* word;
};
// The UNKNOWN row must stay first, since look_of() falls back to the first row.
constexpr QualityLook QUALITY_LOOKS[] = {
    {CallScreen::Quality::UNKNOWN, "#94a3b8", "medindo"},
    {CallScreen::Quality::GOOD, "#22c55e", "boa"},
    {CallScreen::Quality::FAIR, "#f59e0b", "regular"},
    {CallScreen::Quality::POOR, "#ef4444", "ruim"},
};

// The reference points into a constant table that lives as long as the program, so callers may
// keep it.
const QualityLook& look_of(CallScreen::Quality quality) {
    for (const QualityLook& look : QUALITY_LOOKS)
        if (look.quality == quality)
            return look;
    // Reached only by a value without a row, such as a level added to the enum but not to the
    // table; it is drawn as UNKNOWN.
    return QUALITY_LOOKS[0];
}

} // namespace

// A thin vertical level bar under a small icon, for one direction of the call's audio.
class CallScreen::VerticalMeter : public QWidget {
public:
    VerticalMeter(const QString& icon, QWidget* parent) : QWidget(parent), _bar(new QProgressBar) {
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(2);

        auto* icon_label = new QLabel(icon, this);
        icon_label->setAlignment(Qt::AlignCenter);
        set_scaled_style(icon_label, QStringLiteral("font-size: 9px;"));
        layout->addWidget(icon_label);

        _bar->setOrientation(Qt::Vertical);
        _bar->setRange(0, 100);
        _bar->setTextVisible(false);
        set_scaled_fixed_size(_bar, QSize(6, 30));
        // A fresh QProgressBar holds "no value" (-1); the meter starts at silence instead.
        _bar->setValue(0);
        // The bar was created without a parent; adding it to the layout installed on this meter
        // makes the meter its parent and owner.
        layout->addWidget(_bar, 0, Qt::AlignHCenter);
    }

    // QProgressBar ignores a value outside its range and would stay at the previous level, so the
    // value is clamped first: 130 shows as 100 and -5 as 0.
    void set_value(int value) { _bar->setValue(qBound(0, value, 100)); }

private:
    QProgressBar* _bar;
};

// The control buttons are made in the initialiser list, while later members are still unset. This
// works because _make_ctrl_btn() uses only its arguments and the already built QWidget base; it
// must not come to read members.
CallScreen::CallScreen(QWidget* parent)
    : QWidget(parent), _other_calls_layout(new QVBoxLayout),
      _number_label(new QLabel(NO_NUMBER, this)), _name_label(new QLabel(this)),
      _srtp_label(new QLabel(QStringLiteral("\U0001F512"), this)),
      _timer_label(new QLabel(TIMER_AT_START, this)),
      _quality_lamp(new QLabel(QStringLiteral("\u25CF"), this)),
      _muted_notice(new FailureLine(MUTED_NOTICE_MS, this)), _use_device_btn(new QPushButton(this)),
      _tx_meter(new VerticalMeter(QStringLiteral("\U0001F3A4"), this)),
      _rx_meter(new VerticalMeter(QStringLiteral("\U0001F50A"), this)),
      _mute_btn(_make_ctrl_btn(QStringLiteral("\U0001F3A4"), QStringLiteral("Mudo"), true)),
      _hold_btn(_make_ctrl_btn(QStringLiteral("\u23F8"), QStringLiteral("Espera"), true)),
      _dtmf_btn(_make_ctrl_btn(QStringLiteral("\U0001F522"), QStringLiteral("Teclado"))),
      _transfer_btn(_make_ctrl_btn(QStringLiteral("\u2197\uFE0F"), QStringLiteral("Transferir"))) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(14, 20, 14, 20);
    layout->setSpacing(14);

    _other_calls_layout->setSpacing(5);
    // Created without a parent, this layout is owned by the page's layout from here on. It stays
    // empty until set_other_calls() fills it.
    layout->addLayout(_other_calls_layout);

    // Numbers and names come from the network: shown as text, never interpreted as markup.
    _number_label->setTextFormat(Qt::PlainText);
    _name_label->setTextFormat(Qt::PlainText);
    _number_label->setObjectName(QStringLiteral("callNumber"));
    _number_label->setAlignment(Qt::AlignCenter);
    layout->addWidget(_number_label);

    _name_label->setObjectName(QStringLiteral("callName"));
    _name_label->setAlignment(Qt::AlignCenter);
    layout->addWidget(_name_label);

    _srtp_label->setToolTip(QStringLiteral("Mídia criptografada (SRTP)"));
    _srtp_label->hide();
    _timer_label->setObjectName(QStringLiteral("callTimer"));
    _timer_label->setAlignment(Qt::AlignCenter);

    // Equal stretches on both sides keep the badge and the timer centred in the room left of
    // the meters.
    auto* timer_row = new QHBoxLayout;
    timer_row->addStretch();
    _quality_lamp->setObjectName(QStringLiteral("qualityLamp"));
    // Reached by Tab too, so that a keyboard or a screen reader gets at its figures.
    _quality_lamp->setFocusPolicy(Qt::TabFocus);
    timer_row->addWidget(_quality_lamp);
    timer_row->addWidget(_srtp_label);
    timer_row->addWidget(_timer_label);
    timer_row->addStretch();
    auto* meters = new QHBoxLayout;
    meters->setSpacing(4);
    meters->addWidget(_tx_meter);
    meters->addWidget(_rx_meter);
    timer_row->addLayout(meters);
    layout->addLayout(timer_row);

    _muted_notice->setObjectName(QStringLiteral("mutedNotice"));
    _muted_notice->setAlignment(Qt::AlignCenter);
    layout->addWidget(_muted_notice);
    _use_device_btn->setObjectName(QStringLiteral("useDeviceBtn"));
    _use_device_btn->setProperty("class", QStringLiteral("ctrlBtn"));
    _use_device_btn->hide();
    layout->addWidget(_use_device_btn);

    layout->addStretch();

    auto* controls = new QGridLayout;
    controls->setSpacing(8);
    controls->addWidget(_mute_btn, 0, 0);
    controls->addWidget(_hold_btn, 0, 1);
    controls->addWidget(_dtmf_btn, 1, 0);
    controls->addWidget(_transfer_btn, 1, 1);
    layout->addLayout(controls);

    auto* hangup_btn = new QPushButton(QStringLiteral("Encerrar"), this);
    hangup_btn->setObjectName(QStringLiteral("hangupBtn"));
    set_scaled_minimum_height(hangup_btn, HANGUP_MIN_HEIGHT);
    layout->addWidget(hangup_btn);

    // Relaying `toggled` (not `clicked`) means blocking the button's signals in the setters
    // silences these two as well.
    connect(_mute_btn, &QPushButton::toggled, this, &CallScreen::mute_toggled);
    // The button has already flipped when this goes out, so a caller whose hold does not go
    // through has to put the look back with set_hold_checked().
    connect(_hold_btn, &QPushButton::toggled, this, &CallScreen::hold_toggled);
    connect(_dtmf_btn, &QPushButton::clicked, this, &CallScreen::dtmf_requested);
    connect(_transfer_btn, &QPushButton::clicked, this, &CallScreen::transfer_requested);
    connect(hangup_btn, &QPushButton::clicked, this, &CallScreen::hangup_requested);
    connect(_use_device_btn, &QPushButton::clicked, this, &CallScreen::use_device_requested);
    // Gives the lamp its first colour, accessible name and tool tip, which until here it lacks.
    set_quality(Quality::UNKNOWN, QString());
}

void CallScreen::set_call_info(const QString& number, const QString& name) {
    _number_label->setText(number.isEmpty() ? NO_NUMBER : number);
    _name_label->setText(name);
}

void CallScreen::set_timer_text(const QString& text) {
    _timer_label->setText(text);
}

void CallScreen::set_mute_checked(bool checked) {
    // setChecked() emits toggled when the state changes, and the constructor relays that as
    // mute_toggled. The blocker lifts at the end of the function, so later clicks are reported
    // again.
    const QSignalBlocker blocker(_mute_btn);
    _mute_btn->setChecked(checked);
}

void CallScreen::set_hold_checked(bool checked) {
    const QSignalBlocker blocker(_hold_btn);
    _hold_btn->setChecked(checked);
}

void CallScreen::set_other_calls(const QList<HeldCall>& calls) {
    // takeAt() hands over the layout item and returns null once the layout is empty, which ends
    // the loop.
    while (QLayoutItem* item = _other_calls_layout->takeAt(0)) {
        if (QWidget* old = item->widget()) {
            // Hidden now so it neither shows nor takes a click any more; deleted later because
            // this may run from inside that very button's click.
            old->hide();
            old->deleteLater();
        }
        // Deleting the item frees only the layout's wrapper, not the button, which is why the
        // button gets its own deleteLater().
        delete item;
    }

    for (const HeldCall& call : calls) {
        auto* button = new QPushButton(QStringLiteral("\u23F8 ") + call.second +
                                           QStringLiteral(" — toque para retomar"),
                                       this);
        button->setProperty("class", QStringLiteral("ctrlBtn"));
        // Copied so that the lambda holds the id itself; the list entry belongs to the caller and
        // may be gone by the time of the click. With entries (7, "A") and (9, "B"), the second
        // button emits swap_requested(9).
        const int call_id = call.first;
        connect(button, &QPushButton::clicked, this,
                [this, call_id] { emit swap_requested(call_id); });
        _other_calls_layout->addWidget(button);
    }
}

void CallScreen::set_audio_levels(int tx, int rx) {
    _tx_meter->set_value(tx);
    _rx_meter->set_value(rx);
}

void CallScreen::set_encrypted(bool encrypted) {
    _srtp_label->setVisible(encrypted);
}

// Colour alone would tell a screen reader nothing, so the level is also put into words. GOOD turns
// the lamp #22c55e and names it "Qualidade da chamada: boa"; any figures become the description
// and the tool tip's second line.
void CallScreen::set_quality(Quality quality, const QString& figures) {
    _quality = quality;
    const QualityLook& look = look_of(quality);
    set_scaled_style(_quality_lamp,
                     QStringLiteral("color: %1; font-size: 12px;").arg(QLatin1String(look.color)));
    const QString name =
        QStringLiteral("Qualidade da chamada: %1").arg(QString::fromUtf8(look.word));
    _quality_lamp->setAccessibleName(name);
    _quality_lamp->setAccessibleDescription(figures);
    // Without figures the tool tip is the name alone, with no empty second line.
    _quality_lamp->setToolTip(figures.isEmpty() ? name : name + QLatin1Char('\n') + figures);
}

void CallScreen::show_muted_notice() {
    _muted_notice->show_message(QStringLiteral("Você está mudo"));
}

void CallScreen::offer_device(const QString& name) {
    // An empty name hides the button, so the bare "Usar " set below is not seen.
    _use_device_btn->setVisible(!name.isEmpty());
    const QString text = QStringLiteral("Usar ") + name;
    _use_device_btn->setText(text);
    _use_device_btn->setAccessibleName(text);
}

// Goes through the silent setters for mute and hold, so clearing the page sends no request to the
// call. A field added to the screen needs clearing here too, or the next call shows the previous
// one's value.
void CallScreen::reset() {
    set_mute_checked(false);
    set_hold_checked(false);
    _timer_label->setText(TIMER_AT_START);
    _number_label->setText(NO_NUMBER);
    _name_label->clear();
    set_other_calls({});
    set_audio_levels(0, 0);
    set_encrypted(false);
    set_quality(Quality::UNKNOWN, QString());
    _muted_notice->dismiss();
    offer_device(QString());
}

// The newline puts the icon above the caption. Unless checkable is passed as true the button keeps
// no pressed state, and its clicked signal is the one to connect.
QPushButton* CallScreen::_make_ctrl_btn(const QString& icon, const QString& text, bool checkable) {
    auto* button = new QPushButton(icon + QLatin1Char('\n') + text, this);
    button->setProperty("class", QStringLiteral("ctrlBtn"));
    button->setCheckable(checkable);
    set_scaled_minimum_height(button, CTRL_BTN_MIN_HEIGHT);
    return button;
}

} // namespace nivo
