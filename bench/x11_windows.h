#pragma once
// The X server's view of a program's top-level windows, for benchmarks that time what a user
// sees: a window mapped (on screen) or unmapped (hidden), whatever the program says of itself.
// Xlib's macros (None, Bool, Status...) clash with Qt's names: include this header last.
#include "support/test_env.h"

#include <QElapsedTimer>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <cstdio>
#include <cstring>
#include <optional>

namespace nivo::bench {

// The harness's X display, where a tray is docked, once kamailio and the keyring are there
// too; null, having said what is missing, otherwise.
inline Display* open_harness_display() {
    const QString display = test::tray_display();
    if (display.isEmpty() || test::registrar().host.isEmpty() || !test::keyring_available()) {
        std::fprintf(stderr, "run under tests/support/with_peers (needs its X display with a "
                             "tray, kamailio and a keyring)\n");
        return nullptr;
    }
    Display* dpy = XOpenDisplay(qPrintable(display));
    if (!dpy)
        std::fprintf(stderr, "cannot open display %s\n", qPrintable(display));
    return dpy;
}

class TopLevels {
public:
    // The softphone's window, not its tray icon or a menu.
    static constexpr int MIN_WINDOW_WIDTH = 200;

    explicit TopLevels(Display* dpy) : _dpy(dpy) {
        XSelectInput(_dpy, DefaultRootWindow(_dpy), SubstructureNotifyMask);
        XSync(_dpy, False);
    }

    // Forgets what happened so far.
    void drain() {
        XSync(_dpy, False);
        while (XPending(_dpy)) {
            XEvent ev;
            XNextEvent(_dpy, &ev);
        }
    }

    struct Mapped {
        Window window = 0;
        double at_ms = 0; // since the caller's clock started
    };

    // The next top-level window of `pid` mapped, or nothing within `ms`.
    std::optional<Mapped> wait_mapped(long pid, const QElapsedTimer& clock, int ms) {
        std::optional<Mapped> found;
        _wait(ms, [&](const XEvent& ev) {
            if (ev.type != MapNotify || ev.xmap.event != DefaultRootWindow(_dpy))
                return false;
            const double at = clock.nsecsElapsed() / 1e6;
            XWindowAttributes attrs{};
            if (!XGetWindowAttributes(_dpy, ev.xmap.window, &attrs) ||
                attrs.width < MIN_WINDOW_WIDTH || window_pid(ev.xmap.window) != pid)
                return false;
            found = Mapped{ev.xmap.window, at};
            return true;
        });
        return found;
    }

    bool wait_unmapped(Window window, int ms) {
        return _wait(ms, [&](const XEvent& ev) {
            return ev.type == UnmapNotify && ev.xunmap.window == window;
        });
    }

    // What a desktop sends when the user clicks the window's close button.
    void close(Window window) {
        XEvent ev;
        std::memset(&ev, 0, sizeof ev);
        ev.xclient.type = ClientMessage;
        ev.xclient.window = window;
        ev.xclient.message_type = XInternAtom(_dpy, "WM_PROTOCOLS", False);
        ev.xclient.format = 32;
        ev.xclient.data.l[0] = static_cast<long>(XInternAtom(_dpy, "WM_DELETE_WINDOW", False));
        ev.xclient.data.l[1] = CurrentTime;
        XSendEvent(_dpy, window, False, NoEventMask, &ev);
        XFlush(_dpy);
    }

    long window_pid(Window w) {
        const Atom pid_atom = XInternAtom(_dpy, "_NET_WM_PID", False);
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        long pid = -1;
        if (XGetWindowProperty(_dpy, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count,
                               &after, &data) == Success &&
            data && count == 1 && format == 32)
            pid = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
        if (data)
            XFree(data);
        return pid;
    }

private:
    template <typename F> bool _wait(int ms, F matches) {
        QElapsedTimer t;
        t.start();
        while (!t.hasExpired(ms)) {
            if (!XPending(_dpy)) {
                pollfd fd{ConnectionNumber(_dpy), POLLIN, 0};
                poll(&fd, 1, 20);
                continue;
            }
            XEvent ev;
            XNextEvent(_dpy, &ev);
            if (matches(ev))
                return true;
        }
        return false;
    }

    Display* _dpy;
};

} // namespace nivo::bench
