#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace nivo {

// What the program is asked on its command line, by a person, a desktop shortcut or a headset
// daemon; most of it is for the running instance, which gets it over its socket
// (single_instance.h) as one line, the option itself. A link alone (sip:, tel:, ...) is what a
// desktop hands over when one is clicked.
struct Request {
    enum class Action {
        OPEN,    // no option: start, or bring the running one forward
        LINK,    // a link to put in the dial field
        IN_TRAY, // --bandeja: started with the session, into the tray
        ANSWER,  // --atender: the call ringing in
        REJECT,  // --recusar: the call ringing in
        HANG_UP, // --desligar: the call in view
        MUTE,    // --mudo: the microphone, on and off
        DIAL,    // --ligar NUMERO: the number waits in the dial field; nothing is dialled
        SHOW,    // --mostrar: the window comes forward
    };
    Action action = Action::OPEN;
    QString argument; // the link, or the number for DIAL

    // Whether the running instance is needed: with none, there is nothing to act on.
    bool needs_running_instance() const;
    // The line the running instance gets for it (empty for OPEN).
    QString line() const;
};

// The request of `arguments` (without the program's own name), or nothing with the reason in
// `error`: an unknown option, an option twice or with another, a number missing or not a
// number. Nothing is done then; the program prints the usage and leaves.
std::optional<Request> read_command_line(const QStringList& arguments, QString* error = nullptr);

// The request a line from a later start stands for: an option the running instance acts on, or
// else a link. Anything else (an option it does not know, a number that is none) is nothing.
std::optional<Request> read_remote_line(const QString& line);

// `arguments` without Qt's own options (-platform offscreen, -style ..., -reverse...), which Qt
// reads for itself: what is left is the program's.
QStringList without_qt_options(const QStringList& arguments);

// What "--ajuda" and a wrong command line print, in Portuguese.
QString usage_text();

} // namespace nivo
