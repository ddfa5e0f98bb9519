#pragma once

#include "app/server/blf_message.h"

#include <QList>
#include <QString>
#include <QWidget>

#include <map>
#include <vector>

class QLabel;
class QLineEdit;
class QPushButton;
class QResizeEvent;
class QScrollArea;

namespace nivo {

// "Ramais": every extension of the PBX's live feed as a lamp button in a grid beside the phone,
// with a filter above and the server's totals below. Only the rows in view have buttons (a PBX
// of ten thousand extensions draws one screenful); scrolling or Tab brings the others in. It only
// shows what the controller feeds it; a click on an extension that can be called asks for it
// through ramal_clicked.
class BlfPanel : public QWidget {
    Q_OBJECT

public:
    explicit BlfPanel(QWidget* parent = nullptr);

    // The user's own extension, drawn light blue and never clickable. It is picked up by the
    // next redraw; setting it alone redraws nothing.
    void set_own_exten(const QString& exten);
    // The colour of the feed's dot: green while connected, amber while not.
    void set_connected(bool connected);
    // A full snapshot from the feed: its extensions replace every one shown, in the server's
    // order, and its totals fill the footer. The current filter applies.
    void set_ramais(const blf::Snapshot& snapshot);

    // The columns of the grid, from the panel's width.
    int columns() const { return _columns; }
    QLineEdit* filter_edit() const { return _filter; }
    QString footer_text() const;
    QString dot_style() const;
    // The extensions' buttons that exist now: those of the rows in view, in reading order.
    QList<QPushButton*> visible_buttons() const;
    QScrollArea* scroll_area() const { return _scroll; }

    // Rebuilds the buttons in view on every redraw instead of reusing them, the plain way the
    // grid could be drawn; the benchmark sets it to show what the reuse saves, and the tests to
    // check both ways draw the same thing.
    void set_full_redraw(bool full) { _full_redraw = full; }

signals:
    void ramal_clicked(const QString& extension);
    // "Capturar" on a ringing extension: the user takes the call that rings there.
    void pickup_requested(const QString& extension);

protected:
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    class RamalButton;

    using Record = blf::Extension;

    void _render(const QString& filter_text);
    void _place_visible();
    RamalButton* _new_button();
    void _discard(RamalButton* button);
    bool _is_own(const Record& record) const;

    QLabel* _dot = nullptr;
    QLineEdit* _filter = nullptr;
    QScrollArea* _scroll = nullptr;
    QWidget* _grid_host = nullptr;
    QLabel* _footer = nullptr;

    QList<Record> _records;
    QString _own_exten;
    int _columns = 2;
    // What the filter keeps, as places in _records, in the server's order.
    std::vector<int> _kept;
    // The buttons on screen, by the place in _kept of the extension each shows; the ones
    // scrolled out of view wait to be used again.
    std::map<int, RamalButton*> _visible;
    std::vector<RamalButton*> _spare;
    // The button whose click is being reported: a redraw from inside that report must not
    // delete it under its own event handler.
    RamalButton* _clicking = nullptr;
    bool _full_redraw = false;
};

} // namespace nivo
