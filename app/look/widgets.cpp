#include "app/look/widgets.h"

#include "app/base/assets.h"
#include "app/look/style.h"

#include <QTimer>

#include <QBuffer>
#include <QFile>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QImageReader>
#include <QPainter>
#include <QPixmap>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QVBoxLayout>

#include <png.h>

namespace nivo {

namespace {

// Four 7x7 squares on a 24-unit box: 3 units of margin, 4 units between them. The fill is a
// placeholder because Qt's SVG renderer does not resolve currentColor on its own.
constexpr const char* GRID_ICON_SVG =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 24 24\" width=\"24\" height=\"24\">"
    "<rect x=\"3\" y=\"3\" width=\"7\" height=\"7\" rx=\"1.6\" ry=\"1.6\" fill=\"currentColor\"/>"
    "<rect x=\"14\" y=\"3\" width=\"7\" height=\"7\" rx=\"1.6\" ry=\"1.6\" fill=\"currentColor\"/>"
    "<rect x=\"3\" y=\"14\" width=\"7\" height=\"7\" rx=\"1.6\" ry=\"1.6\" fill=\"currentColor\"/>"
    "<rect x=\"14\" y=\"14\" width=\"7\" height=\"7\" rx=\"1.6\" ry=\"1.6\" fill=\"currentColor\"/>"
    "</svg>";

struct StatusColor {
    const char* state;
    const char* color;
};

constexpr StatusColor STATUS_COLORS[] = {
    {"registered", "#22c55e"},   {"connecting", "#f59e0b"}, {"unregistered", "#94a3b8"},
    {"disconnected", "#f97316"}, {"error", "#ef4444"},      {"in_call", "#3b82f6"},
    {"warning", "#f59e0b"},      {"dnd", "#8b5cf6"},
};

// Only the transitional states pulse.
constexpr const char* PULSING_STATES[] = {"connecting", "disconnected"};

constexpr const char* UNREGISTERED = "unregistered";

QString color_of(const QString& state) {
    const char* fallback = nullptr;
    for (const auto& entry : STATUS_COLORS) {
        if (state == QLatin1String(entry.state))
            return QString::fromLatin1(entry.color);
        if (qstrcmp(entry.state, UNREGISTERED) == 0)
            fallback = entry.color;
    }
    return QString::fromLatin1(fallback);
}

bool pulses(const QString& state) {
    for (const char* name : PULSING_STATES) {
        if (state == QLatin1String(name))
            return true;
    }
    return false;
}

constexpr int PULSE_MS = 900;
constexpr qreal PULSE_LOW = 0.35;
constexpr int FIELD_MIN_HEIGHT = 32;

} // namespace

PageHeader page_header(const QString& title) {
    PageHeader header;
    header.row = new QHBoxLayout;
    header.back = new QPushButton(QStringLiteral("‹"));
    header.back->setObjectName(QStringLiteral("backBtn"));
    header.back->setAccessibleName(QStringLiteral("Voltar"));
    header.row->addWidget(header.back);
    auto* label = new QLabel(title);
    label->setObjectName(QStringLiteral("keypadTitle"));
    header.row->addWidget(label);
    header.row->addStretch();
    return header;
}

QVBoxLayout* labeled_field(const QString& label_text, QWidget* field) {
    auto* label = new QLabel(label_text);
    set_scaled_style(label, QStringLiteral("font-size: 13px; font-weight: 500; color: #666;"));
    set_scaled_minimum_height(field, FIELD_MIN_HEIGHT);
    // The caption names the field for screen readers, and its mnemonic focuses it.
    label->setBuddy(field);
    if (field->accessibleName().isEmpty())
        field->setAccessibleName(label_text);
    auto* layout = new QVBoxLayout;
    layout->setSpacing(4);
    layout->addWidget(label);
    layout->addWidget(field);
    return layout;
}

FailureLine::FailureLine(int shown_ms, QWidget* parent) : QLabel(parent), _timer(new QTimer(this)) {
    setTextFormat(Qt::PlainText);
    set_scaled_style(this, QStringLiteral("color: #ef4444; font-size: 12px;"));
    setAlignment(Qt::AlignCenter);
    setWordWrap(true);
    hide();
    _timer->setSingleShot(true);
    _timer->setInterval(shown_ms);
    connect(_timer, &QTimer::timeout, this, &FailureLine::dismiss);
}

void FailureLine::show_message(const QString& message) {
    setText(message);
    show();
    // A newer message gets its full time, even if an older one was still showing.
    _timer->start();
}

void FailureLine::dismiss() {
    _timer->stop();
    hide();
    clear();
}

QString FailureLine::message() const {
    return isHidden() ? QString() : text();
}

// Qt's SVG renderer, reached through its image plugin: linked to the program, the SVG library
// would be loaded at every start, before the first frame, for one icon that only shows once the
// extension panel is available.
QIcon grid_icon(const QString& color, int size) {
    QByteArray svg =
        QString::fromUtf8(GRID_ICON_SVG).replace(QStringLiteral("currentColor"), color).toUtf8();
    QBuffer buffer(&svg);
    QImageReader reader(&buffer, "svg");
    reader.setScaledSize(QSize(size, size));
    const QImage image = reader.read();
    return image.isNull() ? QIcon() : QIcon(QPixmap::fromImage(image));
}

// Qt's own image reader first lists and reads the metadata of every image-format plugin, a few
// milliseconds that the logo in the first frame would wait for. libpng, which Qt loads anyway,
// decodes the file alone.
QImage read_png(const QString& path) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&png, QFile::encodeName(path).constData()))
        return {};
    // Straight (not premultiplied) 8-bit sRGB, laid out as QImage's ARGB32 words.
    png.format = QSysInfo::ByteOrder == QSysInfo::LittleEndian ? PNG_FORMAT_BGRA : PNG_FORMAT_ARGB;
    QImage image(int(png.width), int(png.height), QImage::Format_ARGB32);
    if (image.isNull()) {
        png_image_free(&png);
        return {};
    }
    if (!png_image_finish_read(&png, nullptr, image.bits(), int(image.bytesPerLine()), nullptr))
        return {};
    return image;
}

const QImage& header_logo() {
    static const QImage logo = read_png(asset_path(QStringLiteral("logo_nivo.png")));
    return logo;
}

StatusDot::StatusDot(int size, QWidget* parent)
    : QLabel(parent), _effect(new QGraphicsOpacityEffect(this)),
      _animation(new QPropertyAnimation(_effect, "opacity", this)) {
    set_scaled_fixed_size(this, QSize(size, size));
    _effect->setOpacity(1.0);
    setGraphicsEffect(_effect);
    // Linear between the key points: down to PULSE_LOW at half time, back up by the end.
    _animation->setDuration(PULSE_MS);
    _animation->setStartValue(1.0);
    _animation->setKeyValueAt(0.5, PULSE_LOW);
    _animation->setEndValue(1.0);
    _animation->setLoopCount(-1);
    set_state(QString::fromLatin1(UNREGISTERED));
}

void StatusDot::set_state(const QString& state) {
    _state = state;
    const QString color = color_of(state);
    _color = QColor(color);
    setStyleSheet(
        QStringLiteral("background: %1; border-radius: %2px;").arg(color).arg(width() / 2));
    if (pulses(state)) {
        // Moving between pulsing states keeps the running pulse where it is, so the lamp
        // never jumps back to full opacity.
        if (_animation->state() != QAbstractAnimation::Running)
            _animation->start();
    } else {
        _animation->stop();
        _effect->setOpacity(1.0);
    }
}

bool StatusDot::pulsing() const {
    return _animation->state() == QAbstractAnimation::Running;
}

qreal StatusDot::opacity() const {
    return _effect->opacity();
}

} // namespace nivo
