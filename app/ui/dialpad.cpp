#include "app/ui/dialpad.h"

#include "app/ui/style.h"

#include <QFontMetrics>
#include <QGridLayout>
#include <QPainter>

#include <algorithm>

namespace nivo {

namespace {

struct Key {
    const char* digit;
    const char* letters;
};

// In reading order; the key at position i sits in row i / 3, column i % 3.
constexpr Key KEYS[] = {
    {"1", ""},     {"2", "ABC"}, {"3", "DEF"},  {"4", "GHI"}, {"5", "JKL"}, {"6", "MNO"},
    {"7", "PQRS"}, {"8", "TUV"}, {"9", "WXYZ"}, {"*", ""},    {"0", "+"},   {"#", ""},
};

constexpr int COLUMNS = 3;
constexpr int KEY_MIN_HEIGHT = 48;
constexpr int KEY_SPACING = 7;
constexpr int DIGIT_PX = 16;
constexpr int CAPTION_PX = 9;

QFont sized(QFont font, int px, QFont::Weight weight) {
    font.setPixelSize(scaled(px));
    font.setWeight(weight);
    return font;
}

// The upper part's height out of `height`, split as a vertical box splits it between two
// labels of these natural heights: evenly (the odd pixel above) when both fit in half, else the
// taller keeps its own height.
int upper_height(int height, int upper_hint, int lower_hint) {
    const int half = (height + 1) / 2;
    if (upper_hint > half)
        return std::min(upper_hint, height);
    if (lower_hint > height - half)
        return std::max(0, height - lower_hint);
    return half;
}

} // namespace

DialKey::DialKey(const QString& digit, const QString& letters, QWidget* parent)
    : QPushButton(parent), _digit(digit), _letters(letters) {
    setProperty("class", QStringLiteral("key"));
    setMinimumHeight(KEY_MIN_HEIGHT);
    // Clicking a key must leave the keyboard focus in the number display, so that typing and
    // Return keep working after a few digits were clicked.
    setFocusPolicy(Qt::NoFocus);
    // Without text of its own the key would be nameless to a screen reader.
    setAccessibleName(digit);
    // The letters printed under the digit, for those who dial words.
    setAccessibleDescription(letters);
}

QFont DialKey::digit_font() const {
    return sized(font(), DIGIT_PX, QFont::Medium);
}

QFont DialKey::caption_font() const {
    return sized(font(), CAPTION_PX, QFont::Normal);
}

QRect DialKey::digit_area() const {
    if (_letters.isEmpty())
        return rect();
    const int upper = upper_height(height(), QFontMetrics(digit_font()).height(),
                                   QFontMetrics(caption_font()).height());
    return {0, 0, width(), upper};
}

QRect DialKey::caption_area() const {
    if (_letters.isEmpty())
        return {};
    const int upper = digit_area().height();
    return {0, upper, width(), height() - upper};
}

void DialKey::paintEvent(QPaintEvent* event) {
    // The key's ground, corners and hover colour, from the style sheet.
    QPushButton::paintEvent(event);
    QPainter painter(this);
    const int flags = Qt::AlignCenter | Qt::TextForceLeftToRight;
    painter.setFont(digit_font());
    painter.setPen(QColor(QLatin1String(COLOR_TEXT)));
    painter.drawText(digit_area(), flags, _digit);
    if (!_letters.isEmpty()) {
        painter.setFont(caption_font());
        painter.setPen(QColor(QLatin1String(COLOR_TEXT_MUTED)));
        painter.drawText(caption_area(), flags, _letters);
    }
}

Dialpad::Dialpad(QWidget* parent) : QWidget(parent) {
    auto* grid = new QGridLayout(this);
    grid->setSpacing(KEY_SPACING);

    int index = 0;
    for (const Key& key : KEYS) {
        auto* button =
            new DialKey(QString::fromLatin1(key.digit), QString::fromLatin1(key.letters), this);
        connect(button, &QPushButton::clicked, this,
                [this, button] { emit digit_pressed(button->digit()); });
        grid->addWidget(button, index / COLUMNS, index % COLUMNS);
        ++index;
    }
}

} // namespace nivo
