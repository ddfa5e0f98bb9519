#include "app/screens/provision_screen.h"

#include "app/look/style.h"
#include "app/look/widgets.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QResizeEvent>
#include <QTextLayout>
#include <QVBoxLayout>

namespace nivo {

namespace {

constexpr const char* PROVISION_TEXT = "Provisionar";
constexpr const char* PROVISIONING_TEXT = "Provisionando...";
// The form keeps its button in view under any message: three lines of it, the way "Erro no
// servidor." and the server's usual sentences take one or two.
constexpr int MESSAGE_LINES = 3;

} // namespace

// A message under the form, the server's own words among them: as many of its lines as the
// form has room for, the last one ending in "…" when the text goes on; the tool tip, and what a
// screen reader is told, then hold the whole text (which the reader of the answer bounds).
class ProvisionScreen::Feedback : public QLabel {
public:
    Feedback() {
        setWordWrap(true);
        // Messages can carry the server's own words: shown as text, never as markup.
        setTextFormat(Qt::PlainText);
        setAlignment(Qt::AlignCenter);
    }

    void set_message(const QString& message) {
        _message = message;
        _fit();
    }
    QString message() const { return _message; }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QLabel::resizeEvent(event);
        if (event->size().width() != event->oldSize().width())
            _fit();
    }

private:
    void _fit() {
        ensurePolished();
        const int width = contentsRect().width() - 2 * margin();
        QString shown = _message;
        if (width > 0 && !_message.isEmpty()) {
            QTextLayout layout(_message, font());
            QTextOption option;
            option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
            layout.setTextOption(option);
            QStringList lines;
            bool more = false;
            layout.beginLayout();
            for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
                line.setLineWidth(width);
                if (lines.size() == MESSAGE_LINES - 1) {
                    // The rest, on the last line there is room for.
                    const QString rest = _message.mid(line.textStart());
                    lines << fontMetrics().elidedText(rest, Qt::ElideRight, width);
                    more = lines.last() != rest;
                    break;
                }
                lines << _message.mid(line.textStart(), line.textLength()).trimmed();
            }
            layout.endLayout();
            if (more)
                shown = lines.join(QLatin1Char('\n'));
        }
        const bool cut = shown != _message;
        setText(shown);
        // Rich text, so that the tip wraps instead of running off the screen.
        setToolTip(cut ? QStringLiteral("<p>") + _message.toHtmlEscaped() + QStringLiteral("</p>")
                       : QString());
        setAccessibleDescription(cut ? _message : QString());
    }

    QString _message;
};

ProvisionScreen::ProvisionScreen(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 20, 24, 20);
    layout->setSpacing(10);

    auto* title = new QLabel(QStringLiteral("Configure o NIVO DEZUD"));
    title->setAlignment(Qt::AlignCenter);
    set_scaled_style(title, QStringLiteral("font-size: 15px; font-weight: 600;"));
    layout->addWidget(title);

    auto* subtitle = new QLabel(QStringLiteral("Usuário e senha não serão armazenados."));
    subtitle->setAlignment(Qt::AlignCenter);
    set_scaled_style(subtitle, QStringLiteral("color: #888; font-size: 11px;"));
    layout->addWidget(subtitle);

    layout->addSpacing(8);

    _server = new QLineEdit;
    _server->setPlaceholderText(QStringLiteral("pabx.suaempresa.com.br"));
    _user = new QLineEdit;
    _user->setPlaceholderText(QStringLiteral("Usuário de acesso"));
    _password = new QLineEdit;
    _password->setEchoMode(QLineEdit::Password);

    auto* form = new QVBoxLayout;
    form->setSpacing(12);
    form->addLayout(labeled_field(QStringLiteral("Servidor"), _server));
    form->addLayout(labeled_field(QStringLiteral("Usuário"), _user));
    form->addLayout(labeled_field(QStringLiteral("Senha"), _password));
    layout->addLayout(form);

    _feedback = new Feedback;
    set_scaled_style(_feedback, QStringLiteral("color: #ef4444; font-size: 12px;"));
    layout->addWidget(_feedback);

    _provision_btn = new QPushButton(QString::fromLatin1(PROVISION_TEXT));
    _provision_btn->setObjectName(QStringLiteral("callBtn"));
    set_scaled_minimum_height(_provision_btn, 40);
    connect(_provision_btn, &QPushButton::clicked, this, &ProvisionScreen::_on_provision_clicked);
    layout->addWidget(_provision_btn);

    auto* manual = new QPushButton(QStringLiteral("Configuração manual"));
    manual->setObjectName(QStringLiteral("backBtn"));
    connect(manual, &QPushButton::clicked, this, &ProvisionScreen::manual_config_requested);
    layout->addWidget(manual, 0, Qt::AlignHCenter);

    layout->addStretch();
}

void ProvisionScreen::set_busy(bool busy) {
    _provision_btn->setEnabled(!busy);
    _provision_btn->setText(QString::fromLatin1(busy ? PROVISIONING_TEXT : PROVISION_TEXT));
    for (QLineEdit* field : {_server, _user, _password})
        field->setEnabled(!busy);
}

void ProvisionScreen::set_error(const QString& message) {
    _feedback->set_message(message);
}

QString ProvisionScreen::error() const {
    return _feedback->message();
}

void ProvisionScreen::prefill_server(const QString& server) {
    // The test is on the untrimmed text, so a field holding just blanks counts as filled in and is
    // left alone.
    if (!server.isEmpty() && _server->text().isEmpty())
        _server->setText(server);
}

void ProvisionScreen::_on_provision_clicked() {
    const QString server = _server->text().trimmed();
    const QString user = _user->text().trimmed();
    // A password may legitimately start or end with blanks.
    const QString password = _password->text();
    // Server and user were trimmed first, so blanks alone are refused there, whereas a password
    // made of a single blank passes.
    if (server.isEmpty() || user.isEmpty() || password.isEmpty()) {
        set_error(QStringLiteral("Preencha todos os campos."));
        return;
    }
    set_error(QString());
    // Must come before the signal: a directly connected receiver runs inside the emit and may
    // already report failure through set_busy(false) and set_error, which a later call here would
    // undo. The disabled button also keeps a second click from starting another request.
    set_busy(true);
    emit provision_requested(server, user, password);
}

} // namespace nivo
