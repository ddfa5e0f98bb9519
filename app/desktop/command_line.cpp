/*
 * Turns command-line arguments into a single Request, and a Request into a line of text and back.
 * read_command_line() checks what the user typed, Request::line() writes the line, and
 * read_remote_line() parses such a line again with the same option table and number rules.
 * without_qt_options() strips Qt's own options, which read_command_line() would refuse as unknown.
 */
#include "app/desktop/command_line.h"

#include "app/desktop/dial_link.h"

namespace nivo {

namespace {

// One row ties an option's spelling to its action. `takes_number` makes both readers demand a
// number and makes line() write one.
struct Option {
    const char* name;
    Request::Action action;
    bool takes_number;
};

// Read in both directions, by name and by action, so each name and each action should appear in
// one row. OPEN and LINK have none, since no option spells them.
constexpr Option OPTIONS[] = {
    {"--atender", Request::Action::ANSWER, false},   {"--recusar", Request::Action::REJECT, false},
    {"--desligar", Request::Action::HANG_UP, false}, {"--mudo", Request::Action::MUTE, false},
    {"--ligar", Request::Action::DIAL, true},        {"--mostrar", Request::Action::SHOW, false},
    {"--bandeja", Request::Action::IN_TRAY, false},
};

const Option* option_named(const QString& name) {
    for (const Option& option : OPTIONS)
        if (name == QLatin1String(option.name))
            return &option;
    return nullptr;
}

// Null for OPEN and LINK, which line() deals with before it asks.
const Option* option_for(Request::Action action) {
    for (const Option& option : OPTIONS)
        if (option.action == action)
            return &option;
    return nullptr;
}

// A number as the dial field takes it from a link: the same rules, so that "--ligar" dials
// nothing a tel: link could not.
std::optional<QString> dialable(const QString& number) {
    // The prefix makes a bare number look like a link; an empty optional means it was refused.
    return number_from_link(QStringLiteral("tel:") + number);
}

// Qt's options with a value after them, and those without (QGuiApplication, QApplication).
const char* const QT_OPTIONS_WITH_VALUE[] = {"-platform",
                                             "-platformpluginpath",
                                             "-platformtheme",
                                             "-plugin",
                                             "-qwindowgeometry",
                                             "-qwindowicon",
                                             "-qwindowtitle",
                                             "-display",
                                             "-geometry",
                                             "-style",
                                             "-stylesheet",
                                             "-session",
                                             "-name",
                                             "-title",
                                             "-qmljsdebugger",
                                             "-qwindowcontext",
                                             "-graphicssystem"};
const char* const QT_FLAGS[] = {"-reverse", "-widgetcount", "-nograb", "-dograb", "-sync"};

} // namespace

QStringList without_qt_options(const QStringList& arguments) {
    QStringList ours;
    // For example, "-platform xcb --mudo" leaves only "--mudo": the first name matches, its value
    // is skipped with it, and the last argument is kept.
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& argument = arguments.at(i);
        bool qt = false;
        // The '=' is part of the prefix test, so "-platformtheme=x" is not taken for "-platform".
        // `argument` stays bound to the option even after `i` moves on to its value, and as the
        // names differ, at most one matches and `i` advances once.
        for (const char* option : QT_OPTIONS_WITH_VALUE)
            if (argument == QLatin1String(option) ||
                argument.startsWith(QLatin1String(option) + QLatin1Char('='))) {
                qt = true;
                // "-style=fusion" carries its value, so the next argument is not consumed. With
                // the value missing at the end, `i` just passes the size and the loop stops.
                if (!argument.contains(QLatin1Char('=')))
                    ++i; // its value
            }
        for (const char* flag : QT_FLAGS)
            qt = qt || argument == QLatin1String(flag);
        if (!qt)
            ours << argument;
    }
    return ours;
}

bool Request::needs_running_instance() const {
    return action == Action::ANSWER || action == Action::REJECT || action == Action::HANG_UP ||
           action == Action::MUTE;
}

// The inverse of read_remote_line(): OPEN becomes an empty line, LINK its bare text, DIAL "--ligar
// " and the number, and the others their option name alone.
QString Request::line() const {
    if (action == Action::OPEN)
        return QString();
    if (action == Action::LINK)
        return argument;
    const Option* option = option_for(action);
    // The pointer is used unchecked, so an action that reaches this point must have a row in
    // OPTIONS.
    return option->takes_number ? QLatin1String(option->name) + QLatin1Char(' ') + argument
                                : QString::fromLatin1(option->name);
}

// Returns nothing on the first problem, with the reason in `error` if the caller passed one. No
// arguments at all is not a failure: it gives a default Request.
std::optional<Request> read_command_line(const QStringList& arguments, QString* error) {
    const auto refuse = [error](const QString& why) -> std::optional<Request> {
        if (error)
            *error = why;
        return std::nullopt;
    };
    std::optional<Request> request;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& argument = arguments.at(i);
        Request next;
        if (argument.startsWith(QLatin1String("--"))) {
            const Option* option = option_named(argument);
            if (!option)
                return refuse(QStringLiteral("opção desconhecida: %1").arg(argument));
            next.action = option->action;
            if (option->takes_number) {
                if (i + 1 >= arguments.size())
                    return refuse(QStringLiteral("%1 precisa de um número").arg(argument));
                // Steps `i` onto the number, so that the loop does not read it again as a link and
                // the message below quotes the number, not the option.
                const std::optional<QString> number = dialable(arguments.at(++i));
                if (!number)
                    return refuse(QStringLiteral("não é um número: %1").arg(arguments.at(i)));
                next.argument = *number;
            }
        } else if (argument.startsWith(QLatin1Char('-'))) {
            // Without this branch a mistyped "-mudo" would be taken for a link.
            return refuse(QStringLiteral("opção desconhecida: %1").arg(argument));
        } else {
            next.action = Request::Action::LINK;
            next.argument = argument;
        }
        // Tested after the argument is parsed, so "--mudo --x" reports the unknown option, while
        // "--mudo --mudo" is refused here.
        if (request)
            return refuse(QStringLiteral("uma opção de cada vez"));
        request = next;
    }
    return request ? request : Request{};
}

std::optional<Request> read_remote_line(const QString& line) {
    // A line without a leading "--" is kept whole as the link's text, without a check here.
    if (!line.startsWith(QLatin1String("--")))
        return Request{line.isEmpty() ? Request::Action::OPEN : Request::Action::LINK, line};
    const QString name = line.section(QLatin1Char(' '), 0, 0);
    const Option* option = option_named(name);
    if (!option)
        return std::nullopt;
    Request request{option->action, QString()};
    // Everything after the first space, so "--ligar 12 34" gives "12 34" to the number check as
    // one text.
    const QString rest = line.section(QLatin1Char(' '), 1);
    if (option->takes_number) {
        // Checked again even though read_command_line() did so, because the line arrives as plain
        // text.
        const std::optional<QString> number = dialable(rest);
        if (!number)
            return std::nullopt;
        request.argument = *number;
    } else if (!rest.isEmpty()) {
        // An option without a number accepts nothing after it: "--mudo 5" is refused rather than
        // read as "--mudo".
        return std::nullopt;
    }
    return request;
}

// Written by hand, not built from OPTIONS: a new row there needs its line here too.
QString usage_text() {
    return QStringLiteral("Uso: nivo_zarav [OPÇÃO | LINK]\n"
                          "Controla o NIVO DEZUD já aberto (ou o abre):\n"
                          "  --atender        atende a chamada que está tocando\n"
                          "  --recusar        recusa a chamada que está tocando\n"
                          "  --desligar       encerra a chamada em andamento\n"
                          "  --mudo           liga ou desliga o mudo do microfone\n"
                          "  --ligar NÚMERO   põe o número no discador (não liga sozinho)\n"
                          "  --mostrar        traz a janela para a frente\n"
                          "  --bandeja        abre na bandeja, sem janela (início com o sistema)\n"
                          "  LINK             sip:, sips:, tel: ou callto:, como --ligar\n");
}

} // namespace nivo
