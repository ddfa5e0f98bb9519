#include "app/screens/blf_panel.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMultiHash>
#include <QPointer>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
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

    // Where the button sat at the last placement, which is also its item's index in the grid.
    int slot = -1;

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

    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    _grid_host = new QWidget;
    auto* host_layout = new QVBoxLayout(_grid_host);
    host_layout->setContentsMargins(0, 0, 0, 0);
    // The grid grows at once to hold what it is given: otherwise it is first laid out, and
    // painted, squeezed into the old height until the scroll area catches up.
    host_layout->setSizeConstraint(QLayout::SetMinimumSize);
    _grid = new QGridLayout;
    _grid->setContentsMargins(0, 0, 0, 0);
    _grid->setSpacing(6);
    host_layout->addLayout(_grid);
    host_layout->addStretch(1);
    scroll->setWidget(_grid_host);
    layout->addWidget(scroll, 1);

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
    std::vector<const Record*> kept;
    kept.reserve(_records.size());
    for (const Record& record : _records) {
        if (needle.isEmpty() || record.extension.toLower().contains(needle) ||
            record.name.toLower().contains(needle))
            kept.push_back(&record);
    }
    if (_full_redraw) {
        _rebuild(kept);
        return;
    }

    const size_t count = kept.size();
    const size_t old_count = _shown.size();
    std::vector<RamalButton*> next(count, nullptr);
    // Most snapshots list the same extensions as the last one: every button stays where it is.
    size_t same = 0;
    while (same < count && same < old_count && _shown[same]->extension() == kept[same]->extension) {
        next[same] = _shown[same];
        ++same;
    }
    if (same < count || same < old_count) {
        // Past the first difference each extension takes back the button that showed it, so
        // that an extension that only moved keeps its look and merely changes place.
        QMultiHash<QString, RamalButton*> spare;
        spare.reserve(static_cast<qsizetype>(old_count - same));
        for (size_t i = same; i < old_count; ++i)
            spare.insert(_shown[i]->extension(), _shown[i]);
        std::vector<size_t> newcomers;
        for (size_t i = same; i < count; ++i) {
            const auto it = spare.find(kept[i]->extension);
            if (it == spare.end()) {
                newcomers.push_back(i);
            } else {
                next[i] = it.value();
                spare.erase(it);
            }
        }
        // The buttons of extensions that went serve the ones that came, before any is made;
        // what is still spare after that is dropped by _place.
        auto left = spare.begin();
        for (size_t i : newcomers) {
            if (left != spare.end()) {
                next[i] = left.value();
                left = spare.erase(left);
            } else {
                next[i] = _new_button();
            }
        }
    }

    for (size_t i = 0; i < count; ++i)
        next[i]->show_ramal(*kept[i], _is_own(*kept[i]));
    _place(next);
}

void BlfPanel::_place(std::vector<RamalButton*>& next) {
    const size_t count = next.size();
    const size_t old_count = _shown.size();
    size_t first = 0;
    if (_placed_columns == _columns) {
        while (first < count && first < old_count && next[first] == _shown[first])
            ++first;
    }
    if (first == count && first == old_count)
        return;

    // Grid items follow reading order, so everything from the first moved place on comes off
    // the end of the layout, which is cheap, and goes back in its new order. The items are
    // reused: they hold the buttons' cached size hints.
    std::vector<QLayoutItem*> taken(old_count - first, nullptr);
    for (size_t i = old_count; i-- > first;)
        taken[i - first] = _grid->takeAt(static_cast<int>(i));
    std::vector<RamalButton*> made;
    for (size_t i = first; i < count; ++i) {
        RamalButton* button = next[i];
        const int row = static_cast<int>(i) / _columns;
        const int column = static_cast<int>(i) % _columns;
        if (button->slot >= static_cast<int>(first)) {
            QLayoutItem*& item = taken[static_cast<size_t>(button->slot) - first];
            _grid->addItem(item, row, column);
            item = nullptr;
        } else {
            _grid->addWidget(button, row, column);
            made.push_back(button);
        }
    }
    for (QLayoutItem* item : taken) {
        if (!item)
            continue;
        auto* button = static_cast<RamalButton*>(item->widget());
        delete item;
        _discard(button);
    }
    if (!made.empty() && _grid_host->isVisible()) {
        // Left to Qt, each new button of a visible grid is shown on its own later and lays the
        // whole grid out again, a third of a second for a thousand. Shown here with the layout
        // held, they are laid out once, at the next layout pass.
        QLayout* host_layout = _grid_host->layout();
        host_layout->setEnabled(false);
        for (RamalButton* button : made)
            button->show();
        host_layout->setEnabled(true);
    }
    for (size_t i = first; i < count; ++i)
        next[i]->slot = static_cast<int>(i);
    _shown.swap(next);
    _placed_columns = _columns;
}

// The plain redraw, every button made anew.
void BlfPanel::_rebuild(const std::vector<const Record*>& kept) {
    while (QLayoutItem* item = _grid->takeAt(_grid->count() - 1)) {
        auto* button = static_cast<RamalButton*>(item->widget());
        delete item;
        _discard(button);
    }
    _shown.clear();
    for (size_t i = 0; i < kept.size(); ++i) {
        RamalButton* button = _new_button();
        button->show_ramal(*kept[i], _is_own(*kept[i]));
        button->slot = static_cast<int>(i);
        _grid->addWidget(button, static_cast<int>(i) / _columns, static_cast<int>(i) % _columns);
        _shown.push_back(button);
    }
    _placed_columns = _columns;
}

BlfPanel::RamalButton* BlfPanel::_new_button() {
    auto* button = new RamalButton(_grid_host);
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
