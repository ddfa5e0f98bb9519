#include "app/screens/settings_screen.h"

#include "app/engine/wire/codec_names.h"
#include "app/look/style.h"
#include "app/look/widgets.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace nivo {

namespace {

struct StatusColor {
    const char* state;
    const char* color;
};

// This page's own dot colours; unlike the window's status strip it calls the idle state
// "disconnected" and keeps it grey.
constexpr StatusColor STATUS_COLORS[] = {
    {"disconnected", "#94a3b8"},
    {"connecting", "#f59e0b"},
    {"registered", "#22c55e"},
    {"error", "#ef4444"},
};
// An unknown state is shown as idle rather than as a state it is not.
constexpr const char* FALLBACK_STATE = "disconnected";

struct DefaultPort {
    const char* transport;
    int port;
};

constexpr DefaultPort DEFAULT_PORTS[] = {{"udp", 5060}, {"tcp", 5060}, {"tls", 5061}};
constexpr int FALLBACK_PORT = 5060;

struct Choice {
    const char* value;
    const char* label;
};

constexpr Choice TRANSPORTS[] = {{"udp", "UDP"}, {"tcp", "TCP"}, {"tls", "TLS"}};

constexpr Choice DTMF_MODES[] = {
    {"rfc2833", "RFC 4733/2833 (RTP) — padrão"},
    {"info", "SIP INFO"},
    {"inband", "In-band (áudio)"},
};

constexpr const char* DEFAULT_DEVICE_LABEL = "Padrão do sistema";
// The ring device's first entry: the ringtone on the default output alone.
constexpr const char* NO_RING_DEVICE_LABEL = "Apenas a saída padrão";
// The name the sound system gives its own default device; when the engine lists it, the
// first entry says so, because the two are then easy to mix up.
constexpr const char* SYSTEM_DEFAULT_DEVICE = "default";

constexpr const char* SAVE_TEXT = "Salvar";
constexpr const char* SAVED_TEXT = "Salvo ✓";
constexpr int SAVED_SHOWN_MS = 1500;
constexpr int MOVE_BUTTON_WIDTH = 28;

constexpr const char* SECTION_STYLE = "font-size: 12px; font-weight: 600; color: #444;";

QString utf8(const char* text) {
    return QString::fromUtf8(text);
}

QString color_of(const QString& state) {
    const char* fallback = nullptr;
    for (const auto& entry : STATUS_COLORS) {
        if (state == QLatin1String(entry.state))
            return QString::fromLatin1(entry.color);
        if (qstrcmp(entry.state, FALLBACK_STATE) == 0)
            fallback = entry.color;
    }
    return QString::fromLatin1(fallback);
}

int default_port(const QString& transport) {
    for (const auto& entry : DEFAULT_PORTS) {
        if (transport == QLatin1String(entry.transport))
            return entry.port;
    }
    return FALLBACK_PORT;
}

QLabel* section_title(const QString& text) {
    auto* label = new QLabel(text);
    set_scaled_style(label, QString::fromLatin1(SECTION_STYLE));
    return label;
}

// A labelled row whose field is also known to screen readers by the caption's text.
QVBoxLayout* named_field(const QString& caption, QWidget* field) {
    field->setAccessibleName(caption);
    return labeled_field(caption, field);
}

void select_value(QComboBox* box, const QString& value) {
    const int index = box->findData(value);
    box->setCurrentIndex(index < 0 ? 0 : index);
}

void fill_devices(QComboBox* box, const QStringList& names, const QString& pending,
                  const QString& first = utf8(DEFAULT_DEVICE_LABEL)) {
    // Filling is not a choice of the user's: nothing may reach the engine from here.
    const QSignalBlocker blocker(box);
    box->clear();
    box->addItem(first == utf8(DEFAULT_DEVICE_LABEL) &&
                         names.contains(QLatin1String(SYSTEM_DEFAULT_DEVICE))
                     ? first + QStringLiteral(" (default)")
                     : first);
    box->addItems(names);
    // By position, not by text: a device may be named like the first entry.
    const int found = pending.isEmpty() ? -1 : static_cast<int>(names.indexOf(pending));
    box->setCurrentIndex(found < 0 ? 0 : found + 1);
}

// The first entry stands for the system's default device, which the engine takes as "".
QString device_value(const QComboBox* box) {
    return box->currentIndex() <= 0 ? QString() : box->currentText();
}

void set_button_text(QPushButton* button, const QString& text, const QString& spoken) {
    button->setText(text);
    button->setAccessibleName(spoken);
}

} // namespace

SettingsScreen::SettingsScreen(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(14, 10, 14, 12);
    layout->setSpacing(8);

    const PageHeader header = page_header(QStringLiteral("Configurações"));
    connect(header.back, &QPushButton::clicked, this, &SettingsScreen::back_requested);
    layout->addLayout(header.row);

    _scroll = new QScrollArea;
    // The form takes the keyboard focus to scroll; a screen reader must say what it holds.
    _scroll->setAccessibleName(QStringLiteral("Configurações"));
    _scroll->setFrameShape(QFrame::NoFrame);
    _scroll->setWidgetResizable(true);
    _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    layout->addWidget(_scroll);

    auto* content = new QWidget;
    auto* form = new QVBoxLayout(content);
    form->setSpacing(12);

    _server = new QLineEdit;
    _port = new QSpinBox;
    _port->setRange(1, 65535);
    _transport = new QComboBox;
    for (const auto& entry : TRANSPORTS)
        _transport->addItem(QString::fromLatin1(entry.label), QString::fromLatin1(entry.value));
    _username = new QLineEdit;
    _password = new QLineEdit;
    _password->setEchoMode(QLineEdit::Password);
    _token = new QLineEdit;
    _token->setEchoMode(QLineEdit::Password);
    _token->setPlaceholderText(QStringLiteral("Token de acesso do NIVO (para o BLF)"));
    _blf = new QCheckBox(QStringLiteral("Exibir painel de ramais (BLF)"));
    _blf->setAccessibleName(_blf->text());
    // On two lines: one would be wider than the column.
    _intercom =
        new QCheckBox(QStringLiteral("Atender automaticamente\nchamadas de intercomunicação"));
    _intercom->setAccessibleName(
        QStringLiteral("Atender automaticamente chamadas de intercomunicação"));
    _intercom->setToolTip(QStringLiteral("Chamadas que o PABX marca como interfone ou aviso "
                                         "geral; uma chamada comum nunca é atendida sozinha."));
    _pickup_code = new QLineEdit;
    _pickup_code->setPlaceholderText(QStringLiteral("**"));
    _pickup_code->setToolTip(QStringLiteral("Discado antes do ramal para capturar a chamada que "
                                            "toca nele."));
    _autostart = new QCheckBox(QStringLiteral("Iniciar com o sistema"));
    _autostart->setAccessibleName(_autostart->text());
    _autostart->setToolTip(QStringLiteral("Abre o NIVO DEZUD na bandeja ao entrar na sessão."));

    auto* left = new QVBoxLayout;
    left->setSpacing(12);
    left->addWidget(section_title(QStringLiteral("Conta SIP")));
    left->addLayout(named_field(QStringLiteral("Servidor"), _server));
    left->addLayout(named_field(QStringLiteral("Porta"), _port));
    left->addLayout(named_field(QStringLiteral("Transporte"), _transport));
    left->addLayout(named_field(QStringLiteral("Ramal"), _username));
    left->addLayout(named_field(QStringLiteral("Senha"), _password));
    left->addLayout(named_field(QStringLiteral("Token NIVO"), _token));
    left->addWidget(_blf);
    left->addLayout(named_field(QStringLiteral("Código de captura"), _pickup_code));
    left->addWidget(_intercom);
    left->addWidget(_autostart);
    left->addStretch();

    _audio_input = new QComboBox;
    _audio_output = new QComboBox;
    _ring_device = new QComboBox;
    _ring_device->setToolTip(QStringLiteral("Onde o toque também soa, além da saída padrão "
                                            "(por exemplo, as caixas de som de quem usa fone)."));
    _dtmf = new QComboBox;
    for (const auto& entry : DTMF_MODES)
        _dtmf->addItem(utf8(entry.label), QString::fromLatin1(entry.value));
    _srtp = new QCheckBox(QStringLiteral("Exigir criptografia de mídia (SRTP)"));
    _srtp->setAccessibleName(_srtp->text());
    _srtp->setToolTip(QStringLiteral("Desmarcado: usa SRTP quando o PABX oferecer (recomendado).\n"
                                     "Marcado: recusa chamadas sem criptografia de mídia."));

    _codecs = new QListWidget;
    // The list is sized to show every row, so a scroll bar would only take room.
    _codecs->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* up = new QPushButton(QStringLiteral("▲"));
    set_scaled_fixed_width(up, MOVE_BUTTON_WIDTH);
    up->setAccessibleName(QStringLiteral("Subir codec"));
    auto* down = new QPushButton(QStringLiteral("▼"));
    set_scaled_fixed_width(down, MOVE_BUTTON_WIDTH);
    down->setAccessibleName(QStringLiteral("Descer codec"));
    auto* moves = new QVBoxLayout;
    moves->addWidget(up);
    moves->addWidget(down);
    moves->addStretch();
    auto* codec_box = new QWidget;
    auto* codec_row = new QHBoxLayout(codec_box);
    codec_row->setContentsMargins(0, 0, 0, 0);
    codec_row->addWidget(_codecs);
    codec_row->addLayout(moves);
    _codecs->setAccessibleName(QStringLiteral("Codecs"));

    auto* right = new QVBoxLayout;
    right->setSpacing(12);
    right->addWidget(section_title(QStringLiteral("Áudio e mídia")));
    right->addLayout(named_field(QStringLiteral("Microfone"), _audio_input));
    right->addLayout(named_field(QStringLiteral("Alto-falante"), _audio_output));
    right->addLayout(named_field(QStringLiteral("Toque em"), _ring_device));
    right->addLayout(named_field(QStringLiteral("DTMF"), _dtmf));
    right->addWidget(_srtp);
    right->addLayout(labeled_field(QStringLiteral("Codecs"), codec_box));
    // The field helper gives every field a minimum height of its own, which for this box would
    // let the page squeeze the codec list below its rows; the box's layout knows better.
    codec_box->setMinimumHeight(0);
    right->addStretch();

    auto* columns = new QHBoxLayout;
    columns->setSpacing(18);
    columns->addLayout(left, 1);
    columns->addLayout(right, 1);
    form->addLayout(columns);

    auto* status_row = new QHBoxLayout;
    _status_dot = new QLabel(QStringLiteral("●"));
    _status_dot->setAccessibleName(QStringLiteral("Indicador de estado"));
    status_row->addWidget(_status_dot);
    // Engine reasons are network text: never read as markup.
    _status_text = new QLabel;
    _status_text->setTextFormat(Qt::PlainText);
    status_row->addWidget(_status_text);
    status_row->addStretch();
    form->addLayout(status_row);

    auto* buttons = new QHBoxLayout;
    _toggle_btn = new QPushButton;
    _set_toggle_text(QStringLiteral("Conectar"));
    buttons->addWidget(_toggle_btn);
    _save_btn = new QPushButton;
    set_button_text(_save_btn, QString::fromLatin1(SAVE_TEXT), QString::fromLatin1(SAVE_TEXT));
    buttons->addWidget(_save_btn);
    form->addLayout(buttons);

    auto* remove = new QPushButton(QStringLiteral("Remover configuração"));
    remove->setObjectName(QStringLiteral("removeBtn"));
    remove->setAccessibleName(remove->text());
    form->addWidget(remove, 0, Qt::AlignHCenter);
    form->addStretch();

    _scroll->setWidget(content);

    show_status(QStringLiteral("disconnected"), QStringLiteral("Desconectado"));

    connect(_transport, &QComboBox::currentIndexChanged, this,
            &SettingsScreen::_on_transport_changed);
    connect(_password, &QLineEdit::textEdited, this, [this] { _password_edited = true; });
    connect(_token, &QLineEdit::textEdited, this, [this] { _token_edited = true; });
    connect(_audio_input, &QComboBox::currentTextChanged, this,
            &SettingsScreen::_on_audio_device_changed);
    connect(_audio_output, &QComboBox::currentTextChanged, this,
            &SettingsScreen::_on_audio_device_changed);
    connect(_ring_device, &QComboBox::currentIndexChanged, this,
            [this] { _pending_ring_device = device_value(_ring_device); });
    connect(_autostart, &QCheckBox::toggled, this, &SettingsScreen::autostart_toggled);
    connect(up, &QPushButton::clicked, this, [this] { _move_codec(-1); });
    connect(down, &QPushButton::clicked, this, [this] { _move_codec(1); });
    connect(_toggle_btn, &QPushButton::clicked, this, &SettingsScreen::_on_toggle_clicked);
    connect(_save_btn, &QPushButton::clicked, this, &SettingsScreen::save_requested);
    connect(remove, &QPushButton::clicked, this, &SettingsScreen::_on_remove_clicked);
}

int SettingsScreen::scroll_overflow() const {
    return std::max(0, _scroll->widget()->sizeHint().height() - _scroll->viewport()->height());
}

void SettingsScreen::show_config(const PabxConfig& cfg, bool secrets_known) {
    _password_edited = false;
    _token_edited = false;
    _secrets_pending = !secrets_known;

    _server->setText(cfg.server);
    // The transport first: its change resets the port, and a saved port must win over that.
    select_value(_transport, cfg.transport);
    _port->setValue(cfg.port != 0 ? cfg.port : default_port(cfg.transport));
    _username->setText(cfg.username);
    _password->setText(secrets_known ? cfg.password : QString());
    _token->setText(secrets_known ? cfg.nivo_token : QString());
    _blf->setChecked(cfg.blf_enabled);
    _intercom->setChecked(cfg.auto_answer_intercom);
    _pickup_code->setText(cfg.pickup_code);
    select_value(_dtmf, cfg.dtmf_mode);
    _srtp->setChecked(cfg.srtp_mandatory);
    _update_srtp_availability();
    _pending_audio_input = cfg.audio_input;
    _pending_audio_output = cfg.audio_output;
    _pending_ring_device = cfg.ring_device;
    _pending_codecs = cfg.codecs;
}

void SettingsScreen::show_secrets(const QString& password, const QString& token) {
    _secrets_pending = false;
    if (!_password_edited)
        _password->setText(password);
    if (!_token_edited)
        _token->setText(token);
}

void SettingsScreen::_on_transport_changed() {
    // A port typed for the old transport is rarely right for the new one.
    _port->setValue(default_port(_transport->currentData().toString()));
    _update_srtp_availability();
}

// Mandatory SRTP only makes sense when the keys travel over TLS.
void SettingsScreen::_update_srtp_availability() {
    const bool tls = _transport->currentData().toString() == QLatin1String("tls");
    _srtp->setEnabled(tls);
    if (!tls)
        _srtp->setChecked(false);
}

void SettingsScreen::show_audio_devices(const QStringList& inputs, const QStringList& outputs) {
    // The lists also come when a device is plugged in or out. A device the user picked stays
    // picked while it is away (the first entry shows meanwhile) and shows again when it is back.
    fill_devices(_audio_input, inputs, _pending_audio_input);
    fill_devices(_audio_output, outputs, _pending_audio_output);
    fill_devices(_ring_device, outputs, _pending_ring_device, utf8(NO_RING_DEVICE_LABEL));
}

// A device takes effect at once, so the user can try it without saving.
void SettingsScreen::_on_audio_device_changed() {
    const auto [input, output] = _current_audio_devices();
    _pending_audio_input = input;
    _pending_audio_output = output;
    emit audio_devices_chosen(input, output);
}

void SettingsScreen::set_autostart(bool on) {
    const QSignalBlocker blocker(_autostart);
    _autostart->setChecked(on);
}

QPair<QString, QString> SettingsScreen::_current_audio_devices() const {
    return {device_value(_audio_input), device_value(_audio_output)};
}

void SettingsScreen::show_codecs(const nivo::CodecPriorities& codecs) {
    _codecs->clear();

    QStringList reported;
    for (const auto& codec : codecs)
        reported << codec.first;
    // A saved codec the engine no longer offers is dropped, and so is not saved again.
    QStringList saved;
    for (const QString& saved_id : _pending_codecs) {
        const QString id = canonical_codec_id(saved_id);
        if (reported.contains(id) && !saved.contains(id))
            saved << id;
    }
    CodecPriorities by_priority = codecs;
    std::stable_sort(by_priority.begin(), by_priority.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });

    auto add_row = [this](const QString& id, bool ticked) {
        auto* item = new QListWidgetItem(id);
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState(ticked ? Qt::Checked : Qt::Unchecked);
        _codecs->addItem(item);
    };
    for (const QString& id : saved)
        add_row(id, true);
    for (const auto& codec : by_priority) {
        if (saved.isEmpty())
            add_row(codec.first, codec.second > 0);
        else if (!saved.contains(codec.first))
            add_row(codec.first, false);
    }

    _fit_codec_list();
    // The new height reaches the content's size hint only once the layouts have run.
    QTimer::singleShot(0, this, [this] {
        _fit_codec_list();
        emit content_height_changed();
    });
}

void SettingsScreen::_fit_codec_list() {
    if (_codecs->count() == 0)
        return;
    _codecs->ensurePolished();
    int row = _codecs->sizeHintForRow(0);
    // On screen the rows carry the style sheet's padding, which the size hint may not count:
    // measure a row as it is drawn.
    if (_codecs->isVisible()) {
        _codecs->doItemsLayout();
        row = std::max(row, _codecs->visualItemRect(_codecs->item(0)).height());
    }
    _codecs->setFixedHeight(row * _codecs->count() + 2 * _codecs->frameWidth());
}

void SettingsScreen::_move_codec(int delta) {
    const int row = _codecs->currentRow();
    const int target = row + delta;
    if (row < 0 || target < 0 || target >= _codecs->count())
        return;
    QListWidgetItem* item = _codecs->takeItem(row);
    _codecs->insertItem(target, item);
    _codecs->setCurrentRow(target);
}

QStringList SettingsScreen::_current_codecs() const {
    QStringList ticked;
    for (int i = 0; i < _codecs->count(); ++i) {
        const QListWidgetItem* item = _codecs->item(i);
        if (item->checkState() == Qt::Checked)
            ticked << item->text();
    }
    return ticked;
}

PabxConfig SettingsScreen::edited_config(const PabxConfig& base) const {
    // While the store has not answered, the secret fields are blank, not empty: the record's
    // are left as `base` has them (blank too, which the store takes as "as stored"), unless
    // the user typed in them.
    const bool secrets_unknown = _secrets_pending;
    PabxConfig cfg = base;
    cfg.server = _server->text().trimmed();
    cfg.port = _port->value();
    cfg.transport = _transport->currentData().toString();
    cfg.username = _username->text().trimmed();
    // A password may begin or end with blanks.
    if (!secrets_unknown || _password_edited)
        cfg.password = _password->text();
    // The user's picks, also one that is unplugged just now (the box shows the default then).
    cfg.audio_input = _pending_audio_input;
    cfg.audio_output = _pending_audio_output;
    cfg.ring_device = _pending_ring_device;
    if (!secrets_unknown || _token_edited)
        cfg.nivo_token = _token->text().trimmed();
    cfg.blf_enabled = _blf->isChecked();
    cfg.auto_answer_intercom = _intercom->isChecked();
    // Nothing to dial is the usual code.
    const QString pickup = _pickup_code->text().trimmed();
    cfg.pickup_code = pickup.isEmpty() ? PabxConfig().pickup_code : pickup;
    cfg.codecs = _current_codecs();
    cfg.dtmf_mode = _dtmf->currentData().toString();
    cfg.srtp_mandatory = _srtp->isChecked();
    return cfg;
}

void SettingsScreen::_on_toggle_clicked() {
    if (_toggle_disconnects) {
        emit disconnect_requested();
        return;
    }
    show_status(QStringLiteral("connecting"), QStringLiteral("Conectando..."));
    _set_toggle_text(QStringLiteral("Desconectar"));
    _toggle_disconnects = true;
    emit connect_requested();
}

void SettingsScreen::show_saved() {
    set_button_text(_save_btn, utf8(SAVED_TEXT), QStringLiteral("Salvo"));
    QTimer::singleShot(SAVED_SHOWN_MS, this, [this] {
        set_button_text(_save_btn, QString::fromLatin1(SAVE_TEXT), QString::fromLatin1(SAVE_TEXT));
    });
}

void SettingsScreen::_on_remove_clicked() {
    const QPointer<QMessageBox> box = new QMessageBox(this);
    box->setObjectName(QStringLiteral("removeConfirmation"));
    box->setIcon(QMessageBox::Warning);
    box->setWindowTitle(QStringLiteral("Remover configuração"));
    box->setText(QStringLiteral("Remove o ramal, a senha, o token NIVO e as preferências salvas "
                                "deste computador. Continuar?"));
    QPushButton* confirm = box->addButton(QStringLiteral("Remover"), QMessageBox::DestructiveRole);
    QPushButton* cancel = box->addButton(QStringLiteral("Cancelar"), QMessageBox::RejectRole);
    // Enter or Escape alone must never wipe the configuration.
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    box->exec();
    if (!box)
        return;
    const bool confirmed = box->clickedButton() == confirm;
    delete box;
    if (confirmed)
        emit remove_requested();
}

void SettingsScreen::reset_devices() {
    // Not blocked: when a chosen device goes back to the system default, the engine hears it.
    _audio_input->setCurrentIndex(0);
    _audio_output->setCurrentIndex(0);
}

void SettingsScreen::show_registration(const Registration& reg) {
    switch (reg.state) {
    case RegistrationState::REGISTERED:
        show_status(QStringLiteral("registered"), QStringLiteral("Registrado (%1)").arg(reg.code));
        break;
    case RegistrationState::CONNECTING:
        show_status(QStringLiteral("connecting"), QStringLiteral("Conectando..."));
        break;
    case RegistrationState::DISCONNECTED:
        show_status(QStringLiteral("disconnected"), QStringLiteral("Desconectado"));
        break;
    case RegistrationState::FAILED:
        show_status(QStringLiteral("error"), QStringLiteral("Falha no registro: %1 (%2)")
                                                 .arg(reg.reason, QString::number(reg.code)));
        break;
    }
    _toggle_disconnects = reg.is_active() || reg.connecting();
    _set_toggle_text(_toggle_disconnects ? QStringLiteral("Desconectar")
                                         : QStringLiteral("Conectar"));
}

void SettingsScreen::show_status(const QString& state, const QString& text) {
    set_scaled_style(_status_dot,
                     QStringLiteral("color: %1; font-size: 14px;").arg(color_of(state)));
    _status_text->setText(text);
}

void SettingsScreen::_set_toggle_text(const QString& text) {
    set_button_text(_toggle_btn, text, text);
}

} // namespace nivo
