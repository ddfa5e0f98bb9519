/*
 * Draws the list of recent calls and turns clicks on it into signals. Each fill through
 * set_records empties the list, then builds one row widget per record from two direction tables
 * and two text formatters, or a single placeholder label when there are no records. A click on a
 * row leaves the screen as redial_requested with that row's number; the header buttons are passed
 * on in the same way. The list layout ends in a stretch that both emptying and filling rely on,
 * and the placeholder pointer is valid only until the next fill.
 */
#include "app/screens/history_screen.h"

#include "app/look/style.h"
#include "app/look/widgets.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace nivo {

namespace {

struct DirectionIcon {
    const char* direction;
    const char* arrow;
    const char* color;
};

struct DirectionLabel {
    const char* direction;
    const char* label;
};

// Incoming and missed calls share an arrow, so only the colour tells them apart. A new direction
// needs an entry here and in the label table, since each is searched on its own.
constexpr DirectionIcon DIRECTION_ICON[] = {
    {"outgoing", "↗", "#22c55e"},
    {"incoming", "↙", "#3b82f6"},
    {"missed", "↙", "#ef4444"},
};

constexpr DirectionLabel DIRECTION_LABEL[] = {
    {"outgoing", "Sainte"},
    {"incoming", "Recebida"},
    {"missed", "Perdida"},
};

// A direction the tables do not know is drawn like an incoming call, without a label.
constexpr DirectionIcon UNKNOWN_ICON = {"", "↙", "#3b82f6"};

// Returns a reference into constants that live as long as the program, so callers may keep it.
const DirectionIcon& icon_of(const QString& direction) {
    for (const auto& icon : DIRECTION_ICON) {
        if (direction == QLatin1String(icon.direction))
            return icon;
    }
    return UNKNOWN_ICON;
}

QString label_of(const QString& direction) {
    for (const auto& label : DIRECTION_LABEL) {
        if (direction == QLatin1String(label.direction))
            return QString::fromUtf8(label.label);
    }
    return QString();
}

// One row of the list. A plain widget rather than a button so that the style sheet's
// historyItem rules (background, bottom border, hover) are what the user sees.
class HistoryItem : public QWidget {
    Q_OBJECT

public:
    // `today` is passed in so that the rows of one fill are all dated against the same day.
    HistoryItem(const HistoryRecord& record, const QDate& today, QWidget* parent = nullptr)
        : QWidget(parent) {
        setObjectName(QStringLiteral("historyItem"));
        // A plain QWidget subclass does not paint a style sheet background without this attribute.
        setAttribute(Qt::WA_StyledBackground, true);
        // Makes Qt repaint the row when the pointer enters or leaves, which the hover rule needs.
        setAttribute(Qt::WA_Hover, true);
        setCursor(Qt::PointingHandCursor);
        setMinimumHeight(48);

        const DirectionIcon& icon = icon_of(record.direction);

        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(8, 8, 8, 8);
        row->setSpacing(10);

        auto* arrow = new QLabel(QString::fromUtf8(icon.arrow));
        set_scaled_style(arrow, QStringLiteral("color: %1; font-size: 18px; font-weight: 700;")
                                    .arg(QLatin1String(icon.color)));
        set_scaled_fixed_width(arrow, 22);
        row->addWidget(arrow);

        auto* text = new QVBoxLayout;
        text->setSpacing(2);
        // A caller without a name is shown by number.
        auto* name = new QLabel(record.name.isEmpty() ? record.number : record.name);
        name->setTextFormat(Qt::PlainText); // what the caller's side sent, not markup
        set_scaled_style(name, QStringLiteral("font-size: 14px; font-weight: 500;"));
        text->addWidget(name);
        // A call that had no length but a reason says why instead ("Perdida · Não perturbe").
        auto* detail = new QLabel(
            label_of(record.direction) + QStringLiteral(" · ") +
            (record.reason.isEmpty() ? _format_duration(record.duration) : record.reason));
        detail->setTextFormat(Qt::PlainText);
        set_scaled_style(detail, QStringLiteral("font-size: 12px; color: #888;"));
        text->addWidget(detail);
        row->addLayout(text);

        row->addStretch();

        auto* time = new QLabel(_format_timestamp(record.timestamp, today));
        set_scaled_style(time, QStringLiteral("font-size: 12px; color: #aaa;"));
        row->addWidget(time);
    }

signals:
    void clicked();

protected:
    // Fires on the press, not the release, and for any mouse button. The signal comes last because
    // its receiver may refill the list and take this row out of it.
    void mousePressEvent(QMouseEvent* event) override {
        QWidget::mousePressEvent(event);
        emit clicked();
    }
};

} // namespace

QString _format_duration(qint64 seconds) {
    // Minutes are not folded into hours: 3725 seconds gives 62 and 5, so "62:05", and 6000 gives
    // "100:00".
    const qint64 total = qMax<qint64>(seconds, 0);
    return QStringLiteral("%1:%2")
        .arg(total / 60, 2, 10, QLatin1Char('0'))
        .arg(total % 60, 2, 10, QLatin1Char('0'));
}

QString _format_timestamp(qint64 epoch_seconds, const QDate& today) {
    const QDateTime when = QDateTime::fromSecsSinceEpoch(epoch_seconds);
    const QString time = when.toString(QStringLiteral("HH:mm"));
    const QDate day = when.date();
    if (day == today)
        return time;
    // Compares calendar days, not elapsed hours: a call at 23:50 seen at 00:10 already reads
    // "Ontem 23:50".
    if (day == today.addDays(-1))
        return QStringLiteral("Ontem ") + time;
    return when.toString(QStringLiteral("dd/MM HH:mm"));
}

HistoryScreen::HistoryScreen(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(10, 10, 10, 10);
    layout->setSpacing(8);

    const PageHeader page = page_header(QStringLiteral("Recentes"));
    QHBoxLayout* header = page.row;
    connect(page.back, &QPushButton::clicked, this, &HistoryScreen::back_requested);
    auto* clear = new QPushButton(QStringLiteral("🗑"));
    clear->setObjectName(QStringLiteral("backBtn"));
    clear->setAccessibleName(QStringLiteral("Limpar histórico"));
    connect(clear, &QPushButton::clicked, this, &HistoryScreen::clear_requested);
    header->addWidget(clear);
    layout->addLayout(header);

    auto* scroll = new QScrollArea;
    // The list takes the keyboard focus to scroll; a screen reader must say what it holds.
    scroll->setAccessibleName(QStringLiteral("Chamadas recentes"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    auto* content = new QWidget;
    _list = new QVBoxLayout(content);
    _list->setContentsMargins(0, 0, 0, 0);
    _list->setSpacing(4);
    // This stretch stays the last item for good: it pushes the rows to the top, and set_records
    // counts on it being there.
    _list->addStretch();
    scroll->setWidget(content);
    layout->addWidget(scroll);

    // Below the list, where the dial screen also says what went wrong.
    _error = new QLabel;
    _error->setObjectName(QStringLiteral("historyError"));
    _error->setTextFormat(Qt::PlainText);
    _error->setWordWrap(true);
    _error->setAlignment(Qt::AlignCenter);
    set_scaled_style(_error, QStringLiteral("color: #ef4444; font-size: 12px;"));
    _error->hide();
    layout->addWidget(_error);
}

void HistoryScreen::set_records(const QList<HistoryRecord>& records) {
    // The rows go at once from the widget tree, but are deleted only later: the fill may run
    // from inside a row's own click.
    _error->hide();
    _error->clear();
    // The placeholder is one of the widgets removed below; a pointer kept to it would dangle when
    // show_error next uses it.
    _empty = nullptr;
    // Stops at one item, the closing stretch.
    while (_list->count() > 1) {
        QLayoutItem* item = _list->takeAt(0);
        if (QWidget* widget = item->widget()) {
            widget->hide();
            widget->setParent(nullptr);
            widget->deleteLater();
        }
        // takeAt hands over the layout item, and deleting that does not delete its widget.
        delete item;
    }

    if (records.isEmpty()) {
        auto* empty = new QLabel(QStringLiteral("Nenhuma chamada recente."));
        set_scaled_style(empty, QStringLiteral("color: #aaa; font-size: 13px;"));
        _list->insertWidget(0, empty);
        _empty = empty;
        return;
    }

    const QDate today = QDate::currentDate();
    for (const HistoryRecord& record : records) {
        auto* item = new HistoryItem(record, today);
        // The lambda keeps its own copy, as `records` need not outlive this call.
        const QString number = record.number;
        connect(item, &HistoryItem::clicked, this,
                [this, number] { emit redial_requested(number); });
        // Inserts just before the stretch, which keeps the given order: with two rows in place the
        // count is 3, so the third goes in at index 2.
        _list->insertWidget(_list->count() - 1, item);
    }
}

void HistoryScreen::show_error(const QString& message) {
    _error->setText(message);
    _error->show();
    if (_empty)
        _empty->hide();
}

// isHidden looks at the label's own flag, so the message is also reported while the whole page is
// off screen, where isVisible would be false.
QString HistoryScreen::error_text() const {
    return _error->isHidden() ? QString() : _error->text();
}

} // namespace nivo

#include "history_screen.moc"
