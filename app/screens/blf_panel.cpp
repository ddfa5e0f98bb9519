#include "app/screens/blf_panel.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMultiHash>
#include <QPointer>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>

namespace nivo {

namespace {

struct GroupLook {
    const char* group;
    const char* color;
    const char* words; // what a screen reader says
};

constexpr GroupLook GROUP_COLOR[] = {
    {"livre", "#22c55e", "livre"},          {"ocupado", "#ef4444", "ocupado"},
    {"tocando", "#f59e0b", "tocando"},      {"offline", "#cbd5e1", "offline"},
    {"unknown", "#cbd5e1", "desconhecido"},
};

constexpr int UNKNOWN_LOOK = 4;
constexpr int MIN_ITEM_WIDTH = 138;
constexpr int BUTTON_HEIGHT = 50;
constexpr int SPACING = 6;
// From the top of one row of buttons to the top of the next.
constexpr int ROW_PITCH = BUTTON_HEIGHT + SPACING;
constexpr const char* OWN_BACKGROUND = "#eef4ff";
constexpr const char* BACKGROUND = "#ffffff";
constexpr const char* DOT_IDLE = "color: #94a3b8; font-size: 10px;";
constexpr const char* DOT_CONNECTED = "color: #22c55e; font-size: 10px;";
constexpr const char* DOT_DISCONNECTED = "color: #f59e0b; font-size: 10px;";

const GroupLook& look_of(const QString& group) {
    for (const auto& look : GROUP_COLOR) {
        if (group == QLatin1String(look.group))
            return look;
    }
    return GROUP_COLOR[UNKNOWN_LOOK];
}

} // namespace

// One extension's lamp. A snapshot usually changes a few extensions out of hundreds, so the
// button compares what it is given with what it shows and touches only what differs: a new
// style sheet in particular re-polishes the widget, the dearest step of a redraw.
class BlfPanel::RamalButton : public QPushButton {
public:
    explicit RamalButton(QWidget* parent) : QPushButton(parent) { setFixedHeight(BUTTON_HEIGHT); }

    void show_ramal(const Record& record, bool own) {
        const bool text_changed = !_drawn || record.extension != _extension || record.name != _name;
        const bool look_changed = !_drawn || record.group != _group || own != _own;
        if (!text_changed && !look_changed)
            return;
        if (text_changed) {
            _extension = record.extension;
            _name = record.name;
            // The PBX's names are plain text: an "&" must show, not underline the next letter.
            QString text = _extension + QLatin1Char('\n') + _name;
            setText(text.replace(QLatin1Char('&'), QLatin1String("&&")));
        }
        const GroupLook& look = look_of(record.group);
        if (look_changed) {
            // "offline" and "unknown" share a colour: going from one to the other keeps the sheet.
            if (!_drawn || own != _own || qstrcmp(look.color, _color) != 0) {
                setStyleSheet(
                    QStringLiteral("text-align: left; padding: 6px 8px; border: 1px solid "
                                   "#e2e5f0; border-left: 4px solid %1; border-radius: "
                                   "6px; background: %2; font-size: 12px;")
                        .arg(QLatin1String(look.color),
                             QLatin1String(own ? OWN_BACKGROUND : BACKGROUND)));
            }
            _group = record.group;
            _own = own;
            _color = look.color;
            const bool enabled =
                !own && _group != QLatin1String("offline") && _group != QLatin1String("unknown");
            // The button's own flag, not isEnabled(): that one also follows a disabled panel.
            if (!_drawn || testAttribute(Qt::WA_ForceDisabled) == enabled)
                setEnabled(enabled);
        }
        _drawn = true;

        QString spoken = _extension.isEmpty() ? QStringLiteral("Ramal sem número")
                                              : QStringLiteral("Ramal ") + _extension;
        if (!_name.isEmpty())
            spoken += QStringLiteral(", ") + _name;
        spoken += QStringLiteral(", ") + QString::fromUtf8(look.words);
        if (_own)
            spoken += QStringLiteral(", seu ramal");
        setAccessibleName(spoken);
    }

    const QString& extension() const { return _extension; }
    const QString& group() const { return _group; }

    // The place in the filtered list of the extension it shows.
    int position = -1;

private:
    QString _extension;
    QString _name;
    QString _group;
    const char* _color = nullptr;
    bool _own = false;
    bool _drawn = false;
};

BlfPanel::BlfPanel(QWidget* parent) : QWidget(parent) {
    setMinimumWidth(320);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(10, 10, 10, 10);
    layout->setSpacing(8);

    auto* header = new QHBoxLayout;
    header->setSpacing(6);
    _dot = new QLabel(QStringLiteral("●"));
    _dot->setStyleSheet(QLatin1String(DOT_IDLE));
    header->addWidget(_dot);
    auto* title = new QLabel(QStringLiteral("Ramais"));
    title->setStyleSheet(QStringLiteral("font-weight: 600; font-size: 13px;"));
    header->addWidget(title);
    _filter = new QLineEdit;
    _filter->setPlaceholderText(QStringLiteral("Filtrar ramal ou nome"));
    _filter->setAccessibleName(QStringLiteral("Filtrar ramal ou nome"));
    header->addWidget(_filter, 1);
    layout->addLayout(header);

    _scroll = new QScrollArea;
    _scroll->setFrameShape(QFrame::NoFrame);
    _scroll->setWidgetResizable(true);
    _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // As tall as every row of the list, with buttons only in the rows in view: a PBX of ten
    // thousand extensions costs the buttons of one screenful, not ten thousand of them.
    _grid_host = new QWidget;
    _grid_host->setObjectName(QStringLiteral("ramalGrid"));
    _grid_host->setFixedHeight(0);
    _scroll->setWidget(_grid_host);
    _scroll->viewport()->installEventFilter(this);
    connect(_scroll->verticalScrollBar(), &QScrollBar::valueChanged, this,
            [this] { _place_visible(); });
    layout->addWidget(_scroll, 1);

    _footer = new QLabel;
    _footer->setStyleSheet(QStringLiteral("font-size: 11px; color: #666;"));
    layout->addWidget(_footer);

    connect(_filter, &QLineEdit::textChanged, this, [this](const QString& text) { _render(text); });
}

void BlfPanel::set_own_exten(const QString& exten) {
    _own_exten = exten;
}

void BlfPanel::set_connected(bool connected) {
    _dot->setStyleSheet(QLatin1String(connected ? DOT_CONNECTED : DOT_DISCONNECTED));
}

void BlfPanel::set_ramais(const blf::Snapshot& snapshot) {
    _records = snapshot.extensions;
    _render(_filter->text());

    _footer->setText(QStringLiteral("🟢 Livres %1   🔴 Ocupados %2   🟡 Tocando %3")
                         .arg(snapshot.totals.livres)
                         .arg(snapshot.totals.ocupados)
                         .arg(snapshot.totals.tocando));
}

QString BlfPanel::footer_text() const {
    return _footer->text();
}

QString BlfPanel::dot_style() const {
    return _dot->styleSheet();
}

void BlfPanel::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    const int fit = std::max(1, width() / MIN_ITEM_WIDTH);
    if (fit != _columns) {
        _columns = fit;
        _render(_filter->text());
    }
}

bool BlfPanel::_is_own(const Record& record) const {
    // No own extension yet means none: an entry without a number is not the user's.
    return !_own_exten.isEmpty() && record.extension == _own_exten;
}

void BlfPanel::_render(const QString& filter_text) {
    const QString needle = filter_text.trimmed().toLower();
    _kept.clear();
    _kept.reserve(static_cast<size_t>(_records.size()));
    for (qsizetype i = 0; i < _records.size(); ++i) {
        const Record& record = _records.at(i);
        if (needle.isEmpty() || record.extension.toLower().contains(needle) ||
            record.name.toLower().contains(needle))
            _kept.push_back(static_cast<int>(i));
    }
    if (_full_redraw) {
        for (const auto& [position, button] : _visible)
            _discard(button);
        _visible.clear();
        for (RamalButton* button : _spare)
            _discard(button);
        _spare.clear();
    }
    const int count = static_cast<int>(_kept.size());
    const int rows = (count + _columns - 1) / _columns;
    _grid_host->setFixedHeight(rows > 0 ? rows * ROW_PITCH - SPACING : 0);
    _place_visible();
}

// The buttons of the rows in view, and of one row more above and below, in reading order. A
// button keeps the place it had where it can: a snapshot that changes a few lamps touches only
// those buttons.
void BlfPanel::_place_visible() {
    const int count = static_cast<int>(_kept.size());
    const int width = _scroll->viewport()->width();
    const int column_width = std::max(1, (width - (_columns - 1) * SPACING) / _columns);
    const int top = _scroll->verticalScrollBar()->value();
    const int first_row = std::max(0, top / ROW_PITCH - 1);
    const int last_row = (top + _scroll->viewport()->height()) / ROW_PITCH + 1;
    const int first = std::min(count, first_row * _columns);
    const int last = std::min(count, (last_row + 1) * _columns) - 1;
    // Each extension in view takes back the button that showed it, wherever it was, so that
    // an extension that only moved keeps its look; the others take what is left, then the
    // spare ones, then new ones.
    QMultiHash<QString, RamalButton*> by_extension;
    by_extension.reserve(static_cast<qsizetype>(_visible.size()));
    for (const auto& [position, button] : _visible)
        by_extension.insert(button->extension(), button);
    _visible.clear();
    std::vector<int> newcomers;
    for (int position = first; position <= last; ++position) {
        const Record& record = _records.at(_kept[static_cast<size_t>(position)]);
        const auto it = by_extension.find(record.extension);
        if (it == by_extension.end()) {
            newcomers.push_back(position);
        } else {
            _visible[position] = it.value();
            by_extension.erase(it);
        }
    }
    auto left = by_extension.begin();
    for (int position : newcomers) {
        if (left != by_extension.end()) {
            _visible[position] = left.value();
            left = by_extension.erase(left);
        } else if (!_spare.empty()) {
            _visible[position] = _spare.back();
            _spare.pop_back();
        } else {
            _visible[position] = _new_button();
        }
    }
    for (auto it = by_extension.begin(); it != by_extension.end(); ++it) {
        it.value()->hide();
        it.value()->position = -1;
        _spare.push_back(it.value());
    }
    RamalButton* previous = nullptr;
    for (int position = first; position <= last; ++position) {
        RamalButton* button = _visible[position];
        const Record& record = _records.at(_kept[static_cast<size_t>(position)]);
        button->show_ramal(record, _is_own(record));
        button->position = position;
        const QRect place((position % _columns) * (column_width + SPACING),
                          (position / _columns) * ROW_PITCH, column_width, BUTTON_HEIGHT);
        if (button->geometry() != place)
            button->setGeometry(place);
        if (button->isHidden())
            button->show();
        // Tab goes through the extensions in reading order (and on past the screenful,
        // eventFilter).
        if (previous)
            QWidget::setTabOrder(previous, button);
        previous = button;
    }
}

bool BlfPanel::eventFilter(QObject* watched, QEvent* event) {
    if (watched == _scroll->viewport() && event->type() == QEvent::Resize) {
        _place_visible();
        return false;
    }
    // Tab and Shift+Tab on an extension go to the next or the previous one even when it is
    // off screen (it has no button until it is scrolled into view); from the first or the
    // last they leave the grid as usual.
    if (event->type() != QEvent::KeyPress)
        return false;
    auto* button = dynamic_cast<RamalButton*>(watched);
    const auto* key = static_cast<QKeyEvent*>(event);
    const bool forward = key->key() == Qt::Key_Tab && !(key->modifiers() & Qt::ShiftModifier);
    const bool back = key->key() == Qt::Key_Backtab ||
                      (key->key() == Qt::Key_Tab && (key->modifiers() & Qt::ShiftModifier));
    if (!button || button->position < 0 || (!forward && !back))
        return false;
    const int next = button->position + (forward ? 1 : -1);
    if (next < 0 || next >= static_cast<int>(_kept.size()))
        return false;
    const int y = (next / _columns) * ROW_PITCH;
    _scroll->ensureVisible(0, y + BUTTON_HEIGHT / 2, 0, BUTTON_HEIGHT / 2 + SPACING);
    _place_visible();
    const auto it = _visible.find(next);
    if (it == _visible.end())
        return false;
    it->second->setFocus(forward ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    return true;
}

QList<QPushButton*> BlfPanel::visible_buttons() const {
    QList<QPushButton*> buttons;
    for (const auto& [position, button] : _visible)
        buttons << button;
    return buttons;
}

BlfPanel::RamalButton* BlfPanel::_new_button() {
    auto* button = new RamalButton(_grid_host);
    button->installEventFilter(this);
    // A ringing extension's call can be picked up here: its context menu (the mouse's right
    // button, or the keyboard's menu key) offers "Capturar".
    button->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(button, &QWidget::customContextMenuRequested, this, [this, button](const QPoint& at) {
        if (button->group() != QLatin1String("tocando") || !button->isEnabled())
            return;
        auto* menu = new QMenu(this);
        menu->setObjectName(QStringLiteral("ramalMenu"));
        menu->setAttribute(Qt::WA_DeleteOnClose);
        const QString extension = button->extension();
        QAction* pickup = menu->addAction(QStringLiteral("Capturar"));
        connect(pickup, &QAction::triggered, this,
                [this, extension] { emit pickup_requested(extension); });
        menu->popup(button->mapToGlobal(at));
    });
    // The button is reused for other extensions, so the click reads the one it shows now.
    connect(button, &QPushButton::clicked, this, [this, button] {
        const QString extension = button->extension();
        const QPointer<BlfPanel> alive(this);
        _clicking = button;
        emit ramal_clicked(extension);
        if (alive)
            _clicking = nullptr;
    });
    return button;
}

void BlfPanel::_discard(RamalButton* button) {
    if (button == _clicking) {
        // Still inside its own mouse handler: out of the panel now, deleted once that returns.
        button->hide();
        button->setParent(nullptr);
        button->deleteLater();
        _clicking = nullptr;
    } else {
        delete button;
    }
}

} // namespace nivo
