#include "app/look/dialpad.h"

#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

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

QLabel* key_label(const QString& text, const char* style_class, QWidget* key) {
    auto* label = new QLabel(text, key);
    label->setProperty("class", QString::fromLatin1(style_class));
    label->setAlignment(Qt::AlignCenter);
    // A click on the digit or its caption must still press the key, and the key's hover look
    // must cover the labels too.
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    return label;
}

QPushButton* make_key(const Key& key, QWidget* parent) {
    // The button carries no text of its own: two labels give the digit and the smaller
    // caption their own looks.
    auto* button = new QPushButton(parent);
    button->setProperty("class", QStringLiteral("key"));
    button->setMinimumHeight(KEY_MIN_HEIGHT);
    // Clicking a key must leave the keyboard focus in the number display, so that typing and
    // Return keep working after a few digits were clicked; Tab still reaches every key, so that
    // tones can be sent during a call without a mouse, where typing into the display sends none.
    button->setFocusPolicy(Qt::TabFocus);
    // Without text of its own the key would be nameless to a screen reader.
    button->setAccessibleName(QString::fromLatin1(key.digit));
    // The letters printed under the digit, for those who dial words.
    button->setAccessibleDescription(QString::fromLatin1(key.letters));

    auto* layout = new QVBoxLayout(button);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(key_label(QString::fromLatin1(key.digit), "keyDigit", button));
    const QString letters = QString::fromLatin1(key.letters);
    if (!letters.isEmpty())
        layout->addWidget(key_label(letters, "keySub", button));
    return button;
}

} // namespace

Dialpad::Dialpad(QWidget* parent) : QWidget(parent) {
    auto* grid = new QGridLayout(this);
    grid->setSpacing(KEY_SPACING);

    int index = 0;
    for (const Key& key : KEYS) {
        QPushButton* button = make_key(key, this);
        const QString digit = QString::fromLatin1(key.digit);
        connect(button, &QPushButton::clicked, this, [this, digit] { emit digit_pressed(digit); });
        grid->addWidget(button, index / COLUMNS, index % COLUMNS);
        ++index;
    }
}

} // namespace nivo
