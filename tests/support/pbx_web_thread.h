#pragma once

#include "support/pbx_web.h"

#include <QMetaObject>
#include <QObject>
#include <QThread>

#include <memory>
#include <type_traits>
#include <utility>

namespace test {

// The stand-in for the PBX's web side on a thread of its own, as the PBX is on a machine of
// its own: what it spends making and sending a flood is not taken from the thread of the window
// under test. Every use of the stand-in goes through run(), which waits for it.
class PbxWebThread {
public:
    PbxWebThread() {
        _thread.start();
        _context->moveToThread(&_thread);
        QMetaObject::invokeMethod(
            _context.get(), [this] { _web = std::make_unique<PbxWeb>(); },
            Qt::BlockingQueuedConnection);
    }
    ~PbxWebThread() {
        QMetaObject::invokeMethod(
            _context.get(), [this] { _web.reset(); }, Qt::BlockingQueuedConnection);
        _thread.quit();
        _thread.wait();
        // Its thread has ended: it may go from here.
        _context.reset();
    }
    PbxWebThread(const PbxWebThread&) = delete;
    PbxWebThread& operator=(const PbxWebThread&) = delete;

    // Calls `fn` with the stand-in on its thread and returns what it returned.
    template <typename Fn> auto run(Fn fn) {
        using Result = decltype(fn(std::declval<PbxWeb&>()));
        if constexpr (std::is_void_v<Result>) {
            QMetaObject::invokeMethod(
                _context.get(), [this, &fn] { fn(*_web); }, Qt::BlockingQueuedConnection);
        } else {
            Result result{};
            QMetaObject::invokeMethod(
                _context.get(), [this, &fn, &result] { result = fn(*_web); },
                Qt::BlockingQueuedConnection);
            return result;
        }
    }

private:
    QThread _thread;
    std::unique_ptr<QObject> _context = std::make_unique<QObject>();
    std::unique_ptr<PbxWeb> _web;
};

} // namespace test
