/*
 * Builds the "Sobre" page once, in its constructor, as a single column of centred labels under a
 * header; two small helpers make the labels, and the only event the page itself passes on is the
 * header's back button.
 */
#include "app/screens/about_screen.h"

#include "app/look/widgets.h"

#include "app/base/version.h"
#include "app/look/style.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

namespace nivo {

namespace {

constexpr int LOGO_HEIGHT = 42;

// The label is made without a parent; the caller must add it to the page's layout, which gives it
// to the page to delete.
QLabel* centred(const QString& text, const char* object_name = nullptr) {
    auto* label = new QLabel(text);
    label->setAlignment(Qt::AlignCenter);
    if (object_name)
        label->setObjectName(QString::fromLatin1(object_name));
    return label;
}

QLabel* link(const QString& href, const QString& text) {
    // The text is escaped, so "A&B" is written as "A&amp;B"; href goes in as given and must hold
    // no double quote, which would end the attribute early.
    auto* label = centred(QStringLiteral("<a href=\"%1\">%2</a>").arg(href, text.toHtmlEscaped()));
    label->setTextFormat(Qt::RichText);
    // Qt opens the address itself, so linkActivated is not emitted and needs no slot.
    label->setOpenExternalLinks(true);
    return label;
}

} // namespace

AboutScreen::AboutScreen(const QString& logo_path, QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(14, 10, 14, 12);
    layout->setSpacing(6);

    const PageHeader header = page_header(QStringLiteral("Sobre"));
    // Signal to signal: the page neither hides nor closes itself, so leaving it is up to whoever
    // listens to back_requested.
    connect(header.back, &QPushButton::clicked, this, &AboutScreen::back_requested);
    layout->addLayout(header.row);

    // Equal stretches above and below keep the block centred under the header.
    layout->addStretch(1);

    auto* logo = new QLabel;
    logo->setAlignment(Qt::AlignCenter);
    const QPixmap pixmap(logo_path);
    // Without a pixmap the label stays empty but still has its place in the column.
    if (!pixmap.isNull())
        logo->setPixmap(pixmap.scaledToHeight(scaled(LOGO_HEIGHT), Qt::SmoothTransformation));
    layout->addWidget(logo);

    layout->addSpacing(6);
    layout->addWidget(centred(QStringLiteral("NIVO DEZUD"), "aboutName"));
    layout->addWidget(
        centred(QStringLiteral("Versão ") + QLatin1String(APP_VERSION), "aboutMuted"));
    layout->addSpacing(14);
    layout->addWidget(link(QLatin1String(MAKER_SITE_URL), QLatin1String(MAKER_SITE_TEXT)));
    layout->addWidget(
        link(QStringLiteral("mailto:") + QLatin1String(MAKER_EMAIL), QLatin1String(MAKER_EMAIL)));
    layout->addSpacing(10);
    layout->addWidget(centred(QStringLiteral("Softphone SIP para o PABX NIVO"), "aboutMuted"));

    layout->addStretch(1);
}

} // namespace nivo
