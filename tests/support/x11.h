#pragma once

// Driving the harness's X server (NIVO_TEST_TRAY_DISPLAY) the way a person and a window
// manager would: pointer clicks through the XTEST extension (xdotool), the window tree as the
// server sees it (xwininfo), and the close request a window manager sends. Header-only so that
// the test executables need no X11 library at link time.

#include <QList>
#include <QPoint>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRect>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <dlfcn.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

namespace nivo::test::x11 {

// One window of `xwininfo -root -tree`, in the server's stacking order.
struct Window {
    quint32 id = 0;
    QString name;        // WM_NAME, empty when it has none
    QString wm_instance; // the two parts of WM_CLASS, empty when it has none; a Qt
    QString wm_class;    // program gives its binary's name and its application name
    QRect geometry;      // in root coordinates
    int depth = 0;       // 1 for the root's own children
    quint32 parent = 0;
};

// Runs an X client tool on `display` and returns what it printed; `ok` tells whether it ran
// and exited with 0.
inline QString run_tool(const QString& display, const QString& program, const QStringList& args,
                        bool* ok = nullptr) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display);
    p.setProcessEnvironment(env);
    p.start(program, args);
    const bool done = p.waitForStarted(5000) && p.waitForFinished(10000);
    if (!done)
        p.kill();
    if (ok)
        *ok = done && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    return QString::fromLocal8Bit(p.readAllStandardOutput());
}

// Every window below the root, parents before their children; among siblings the topmost
// comes first, as xwininfo lists them.
inline QList<Window> window_tree(const QString& display) {
    const QString out = run_tool(display, QStringLiteral("xwininfo"),
                                 {QStringLiteral("-root"), QStringLiteral("-tree")});
    // e.g. `     0x400006 "NIVO DEZUD": ("nivo_zarav" "NIVO DEZUD")  22x22+0+0  +1257+1`
    static const QRegularExpression line(
        QStringLiteral(R"re(^(\s+)(0x[0-9a-f]+) (?:"(.*)"|\(has no name\)): )re"
                       R"re(\((?:"([^"]*)" "([^"]*)")?\)\s+)re"
                       R"re((\d+)x(\d+)[+-]-?\d+[+-]-?\d+\s+\+(-?\d+)\+(-?\d+)\s*$)re"));
    QList<Window> windows;
    QList<QPair<int, quint32>> ancestors; // indentation and id of the open parents
    for (const QString& text : out.split(QLatin1Char('\n'))) {
        const auto m = line.match(text);
        if (!m.hasMatch())
            continue;
        const int indent = m.capturedLength(1);
        while (!ancestors.isEmpty() && ancestors.last().first >= indent)
            ancestors.removeLast();
        Window w;
        w.id = m.captured(2).toUInt(nullptr, 16);
        w.name = m.captured(3);
        w.wm_instance = m.captured(4);
        w.wm_class = m.captured(5);
        w.geometry = QRect(m.captured(8).toInt(), m.captured(9).toInt(), m.captured(6).toInt(),
                           m.captured(7).toInt());
        w.depth = static_cast<int>(ancestors.size()) + 1;
        w.parent = ancestors.isEmpty() ? 0 : ancestors.last().second;
        windows.append(w);
        ancestors.append({indent, w.id});
    }
    return windows;
}

// Where the tray host (trayer) shows the icon window `icon`, or an empty rectangle while the
// icon is not docked there.
inline QRect docked_icon_geometry(const QList<Window>& tree, quint32 icon) {
    for (const Window& w : tree) {
        if (w.id != icon || w.depth < 2)
            continue;
        // Walk up to the root's child that holds it: it has to be trayer's panel.
        quint32 up = w.parent;
        while (true) {
            const Window* parent = nullptr;
            for (const Window& candidate : tree)
                if (candidate.id == up)
                    parent = &candidate;
            if (!parent)
                return {};
            if (parent->depth == 1)
                return parent->wm_class == QLatin1String("trayer") ? w.geometry : QRect();
            up = parent->parent;
        }
    }
    return {};
}

// Whether the window is mapped and all its ancestors too, so that it can be seen.
inline bool viewable(const QString& display, quint32 window) {
    const QString out = run_tool(display, QStringLiteral("xwininfo"),
                                 {QStringLiteral("-id"), QString::number(window)});
    return out.contains(QLatin1String("Map State: IsViewable"));
}

// Popups, tool tips and notification balloons bypass the window manager; main windows do not.
inline bool override_redirect(const QString& display, quint32 window) {
    const QString out = run_tool(display, QStringLiteral("xwininfo"),
                                 {QStringLiteral("-id"), QString::number(window)});
    return out.contains(QLatin1String("Override Redirect State: yes"));
}

// The process that owns the window, from the _NET_WM_PID it set; 0 when it set none.
inline qint64 window_pid(const QString& display, quint32 window) {
    const QString out =
        run_tool(display, QStringLiteral("xprop"),
                 {QStringLiteral("-id"), QString::number(window), QStringLiteral("_NET_WM_PID")});
    static const QRegularExpression value(QStringLiteral(R"(= (\d+))"));
    const auto m = value.match(out);
    return m.hasMatch() ? m.captured(1).toLongLong() : 0;
}

// Ids of the root's children from the topmost down.
inline QList<quint32> stacking_order(const QList<Window>& tree) {
    QList<quint32> ids;
    for (const Window& w : tree)
        if (w.depth == 1)
            ids.append(w.id);
    return ids;
}

// A click of `button` (1 left, 2 middle, 3 right) at `pos` in root coordinates, through the
// X server's input path, so the application sees it as it would see a person's click. No
// --sync: it waits for a motion that never comes when the pointer is already there, and the
// server applies the move before the click anyway.
inline bool click(const QString& display, QPoint pos, int button) {
    bool ok = false;
    run_tool(display, QStringLiteral("xdotool"),
             {QStringLiteral("mousemove"), QString::number(pos.x()), QString::number(pos.y()),
              QStringLiteral("click"), QString::number(button)},
             &ok);
    return ok;
}

inline bool move_pointer(const QString& display, QPoint pos) {
    bool ok = false;
    run_tool(display, QStringLiteral("xdotool"),
             {QStringLiteral("mousemove"), QString::number(pos.x()), QString::number(pos.y())},
             &ok);
    return ok;
}

// Sends window `window` the ICCCM WM_DELETE_WINDOW message, which is what a window manager's
// close button sends. `xdotool windowclose` destroys the window instead and `wmctrl -c` needs a
// window manager, which the harness does not run; so this talks to the server itself, with the
// libxcb that every X client machine has. Returns an empty string or what went wrong.
inline QString request_close(const QString& display, quint32 window) {
    void* lib = dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!lib)
        return QStringLiteral("cannot load libxcb.so.1: ") + QString::fromLocal8Bit(dlerror());
    auto load = [lib](const char* name) {
        return dlsym(lib, name);
    };
    const auto connect_to =
        reinterpret_cast<xcb_connection_t* (*)(const char*, int*)>(load("xcb_connect"));
    const auto has_error =
        reinterpret_cast<int (*)(xcb_connection_t*)>(load("xcb_connection_has_error"));
    const auto disconnect = reinterpret_cast<void (*)(xcb_connection_t*)>(load("xcb_disconnect"));
    const auto intern_atom = reinterpret_cast<xcb_intern_atom_cookie_t (*)(
        xcb_connection_t*, uint8_t, uint16_t, const char*)>(load("xcb_intern_atom"));
    const auto intern_atom_reply =
        reinterpret_cast<xcb_intern_atom_reply_t* (*)(xcb_connection_t*, xcb_intern_atom_cookie_t,
                                                      xcb_generic_error_t**)>(
            load("xcb_intern_atom_reply"));
    const auto send_event_checked =
        reinterpret_cast<xcb_void_cookie_t (*)(xcb_connection_t*, uint8_t, xcb_window_t, uint32_t,
                                               const char*)>(load("xcb_send_event_checked"));
    const auto request_check =
        reinterpret_cast<xcb_generic_error_t* (*)(xcb_connection_t*, xcb_void_cookie_t)>(
            load("xcb_request_check"));
    if (!connect_to || !has_error || !disconnect || !intern_atom || !intern_atom_reply ||
        !send_event_checked || !request_check) {
        dlclose(lib);
        return QStringLiteral("libxcb.so.1 lacks a function this needs");
    }

    QString problem;
    const QByteArray name = display.toLocal8Bit();
    xcb_connection_t* c = connect_to(name.constData(), nullptr);
    if (has_error(c)) {
        problem = QStringLiteral("cannot open display ") + display;
    } else {
        auto atom = [&](const char* atom_name) -> xcb_atom_t {
            xcb_intern_atom_reply_t* reply = intern_atom_reply(
                c, intern_atom(c, 0, static_cast<uint16_t>(std::strlen(atom_name)), atom_name),
                nullptr);
            const xcb_atom_t a = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
            std::free(reply);
            return a;
        };
        xcb_client_message_event_t event;
        std::memset(&event, 0, sizeof event);
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = window;
        event.type = atom("WM_PROTOCOLS");
        event.data.data32[0] = atom("WM_DELETE_WINDOW");
        event.data.data32[1] = XCB_CURRENT_TIME;
        // Checked, so that a wrong window id comes back as an error instead of vanishing.
        xcb_generic_error_t* error =
            request_check(c, send_event_checked(c, 0, window, XCB_EVENT_MASK_NO_EVENT,
                                                reinterpret_cast<const char*>(&event)));
        if (error) {
            problem = QStringLiteral("the X server refused the message (error %1)")
                          .arg(error->error_code);
            std::free(error);
        }
    }
    disconnect(c);
    dlclose(lib);
    return problem;
}

} // namespace nivo::test::x11
