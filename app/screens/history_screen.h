#pragma once

#include "app/store/history.h"

#include <QDate>
#include <QList>
#include <QString>
#include <QWidget>

class QLabel;
class QVBoxLayout;

namespace nivo {

// "05:07" style: whole minutes (at least two digits, no hour field) and seconds; a negative
// duration reads as 00:00.
QString _format_duration(qint64 seconds);

// The short start time of a row: "HH:mm" for `today`, "Ontem HH:mm" for the day before, and
// "dd/MM HH:mm" for any other day, in local time.
QString _format_timestamp(qint64 epoch_seconds, const QDate& today = QDate::currentDate());

// "Recentes": the calls the history store keeps, newest first. A click on a row asks to call
// that number again; the bin asks to clear the history. The page only shows what it is given.
class HistoryScreen : public QWidget {
    Q_OBJECT

public:
    explicit HistoryScreen(QWidget* parent = nullptr);

    // Replaces the rows with `records`, in the order given, and clears any error line.
    void set_records(const QList<HistoryRecord>& records);
    // A failure of the store, shown above the rows; the rows stay as they are, and an empty
    // list no longer claims that there are no calls.
    void show_error(const QString& message);
    QString error_text() const;

signals:
    void back_requested();
    void clear_requested();
    void redial_requested(QString number);

private:
    QVBoxLayout* _list = nullptr;
    QLabel* _error = nullptr;
    QLabel* _empty = nullptr;
};

} // namespace nivo
