#pragma once

#include "app/desktop/command_line.h"

#include <QObject>
#include <QString>

namespace nivo {

// The program's actions on the session bus, for scripts and desktop shortcuts that would rather
// not start a process: service and interface br.com.nivo.Dezud, object /br/com/nivo/Dezud,
// methods Atender, Recusar, Desligar, Mudo, Ligar(s numero) and Mostrar, each the same as the
// command-line option of that name. Only this user's programs reach the session bus. A method
// answers false when its request was no request (a number that is none); what a request does
// when nothing fits it (no call ringing, say) is nothing.
class DesktopControl : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "br.com.nivo.Dezud")
public:
    static constexpr char SERVICE[] = "br.com.nivo.Dezud";
    static constexpr char PATH[] = "/br/com/nivo/Dezud";

    explicit DesktopControl(QObject* parent = nullptr);
    // Takes the name on the session bus; false where there is no bus or it is taken.
    bool start();

signals:
    void requested(const nivo::Request& request);

public slots:
    Q_SCRIPTABLE bool Atender();
    Q_SCRIPTABLE bool Recusar();
    Q_SCRIPTABLE bool Desligar();
    Q_SCRIPTABLE bool Mudo();
    Q_SCRIPTABLE bool Ligar(const QString& numero);
    Q_SCRIPTABLE bool Mostrar();

private:
    bool _ask(Request::Action action, const QString& argument = QString());
};

} // namespace nivo
