#pragma once

#include <QString>
#include <QWidget>

class QLabel;

namespace nivo {

// The page shown while a call rings in, also over a call in progress: who is calling, and
// reject / answer. What a press means is the call flow controller's business.
class IncomingScreen : public QWidget {
    Q_OBJECT

public:
    explicit IncomingScreen(QWidget* parent = nullptr);

    // An empty number shows as "—"; the name is shown as given.
    void set_call_info(const QString& number, const QString& name = QString());

signals:
    void accepted();
    void rejected();

private:
    QLabel* _number_label;
    QLabel* _name_label;
};

} // namespace nivo
