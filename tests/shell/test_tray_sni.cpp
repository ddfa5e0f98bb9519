// The tray icon as a StatusNotifierItem host sees it: the real watcher
// (status-notifier-watcher) and a real GTK host (gtk-sni-tray-standalone, on the harness's X
// server) run on the session bus, and everything below is read or done through D-Bus the way
// such a host does: the watcher's list of items, the item's properties, its activation and its
// menu (com.canonical.dbusmenu).

#include "app/engine/host/sip_worker.h"
#include "app/screens/dial_screen.h"
#include "app/shell/main_window.h"
#include "support/app_fixture.h"
#include "support/sip_recorder.h"
#include "support/test_env.h"

#include <QAction>
#include <QApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QImage>
#include <QMenu>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

#include <memory>
#include <optional>

using namespace nivo;

namespace {

// Both are limits in milliseconds. The first bounds a polled condition, the second a single D-Bus
// call, so one call that never gets its answer can use up half of a poll's time.
constexpr int WAIT_MS = 20000;
constexpr int CALL_MS = 10000;

const QString WATCHER_SERVICE = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString WATCHER_PATH = QStringLiteral("/StatusNotifierWatcher");
const QString WATCHER_INTERFACE = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString ITEM_INTERFACE = QStringLiteral("org.kde.StatusNotifierItem");
const QString ITEM_DEFAULT_PATH = QStringLiteral("/StatusNotifierItem");
const QString MENU_INTERFACE = QStringLiteral("com.canonical.dbusmenu");
const QString PROPERTIES = QStringLiteral("org.freedesktop.DBus.Properties");

using test::App;

// The handle is cheap to copy, and each call gives the same shared session connection, so matches
// added through it last beyond the statement that made them.
QDBusConnection bus() {
    return QDBusConnection::sessionBus();
}

// A call that lets the event loop run while it waits: the item answers from this very
// process, on the connection Qt opened for it.
QDBusMessage call(const QString& service, const QString& path, const QString& interface,
                  const QString& method, const QVariantList& args = {}) {
    QDBusMessage msg = QDBusMessage::createMethodCall(service, path, interface, method);
    msg.setArguments(args);
    // A timeout or a refused call throws nothing: it comes back as a message of the error type.
    // Callers therefore have to look at type() before they touch the arguments.
    return bus().call(msg, QDBus::BlockWithGui, CALL_MS);
}

// Any failure gives an invalid QVariant, which then converts to an empty string, an empty list or
// false. That lets the polls below call this before the watcher or the item is ready and simply
// try again.
QVariant dbus_property(const QString& service, const QString& path, const QString& interface,
                       const QString& name) {
    const QDBusMessage reply =
        call(service, path, PROPERTIES, QStringLiteral("Get"), {interface, name});
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return {};
    // Get answers with one D-Bus variant, which Qt hands over as a QDBusVariant. Only that outer
    // layer is taken off: structures and arrays inside are still a QDBusArgument to be read piece
    // by piece.
    return reply.arguments().first().value<QDBusVariant>().variant();
}

// An item as the watcher lists it: a bus name, optionally followed by its object path.
struct ItemAddress {
    QString service;
    QString path;
};

// A bus name cannot hold a slash, so the first one starts the path, and it stays with the path
// because object paths begin with it. ":1.42/Foo" gives ":1.42" and "/Foo", while ":1.42" alone
// gets the default path.
ItemAddress parse_item(const QString& entry) {
    const qsizetype slash = entry.indexOf(QLatin1Char('/'));
    if (slash < 0)
        return {entry, ITEM_DEFAULT_PATH};
    return {entry.left(slash), entry.mid(slash)};
}

QStringList registered_items() {
    return dbus_property(WATCHER_SERVICE, WATCHER_PATH, WATCHER_INTERFACE,
                         QStringLiteral("RegisteredStatusNotifierItems"))
        .toStringList();
}

// The item the watcher lists for this process, if it lists one.
std::optional<ItemAddress> our_item() {
    // The item's bus name is not known beforehand, so it is found by its owner: the bus tells
    // which process holds each listed name, and the one held by this process is ours.
    const uint own_pid = static_cast<uint>(QCoreApplication::applicationPid());
    for (const QString& entry : registered_items()) {
        const ItemAddress item = parse_item(entry);
        // An item can leave the bus between the listing and this question. The reply is then
        // invalid and the entry is passed over.
        const QDBusReply<uint> pid = bus().interface()->servicePid(item.service);
        if (pid.isValid() && pid.value() == own_pid)
            return item;
    }
    return std::nullopt;
}

QVariant item_property(const ItemAddress& item, const char* name) {
    return dbus_property(item.service, item.path, ITEM_INTERFACE, QString::fromLatin1(name));
}

// The freedesktop image list, a(iiay): ARGB32 pixels in network byte order. The largest one.
QImage largest_image(const QDBusArgument& arg) {
    // Stays null when the list is empty or holds no usable image, and callers test for that.
    QImage best;
    arg.beginArray();
    while (!arg.atEnd()) {
        int width = 0;
        int height = 0;
        QByteArray bytes;
        arg.beginStructure();
        arg >> width >> height >> bytes;
        arg.endStructure();
        // Four bytes per pixel: a 22x22 image must bring exactly 1936. The product is worked out
        // in qsizetype so that large sizes sent over the bus do not overflow int. The structure is
        // already closed here, so skipping leaves the reader at the next image.
        if (width <= 0 || height <= 0 || bytes.size() != qsizetype(width) * height * 4)
            continue;
        // Compares by area, and on a tie the image that came first stays.
        if (!best.isNull() && width * height <= best.width() * best.height())
            continue;
        QImage image(width, height, QImage::Format_ARGB32);
        const auto* src = reinterpret_cast<const uchar*>(bytes.constData());
        for (int y = 0; y < height; ++y) {
            // A QRgb is one native 32-bit number, 0xAARRGGBB, so each pixel is converted from
            // big-endian rather than copied as bytes. In a 22-wide image, pixel (3, 2) starts at
            // byte (2 * 22 + 3) * 4 = 188.
            auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
            for (int x = 0; x < width; ++x)
                line[x] = qFromBigEndian<quint32>(src + (qsizetype(y) * width + x) * 4);
        }
        best = image;
    }
    arg.endArray();
    return best;
}

QImage icon_pixmap(const ItemAddress& item) {
    // The image list is a compound type, so a good reply holds a QDBusArgument. A failed read
    // holds nothing convertible and ends as a null image.
    const QVariant value = item_property(item, "IconPixmap");
    if (!value.canConvert<QDBusArgument>())
        return {};
    return largest_image(value.value<QDBusArgument>());
}

// What a host shows over the icon: the tool tip's (icon name, images, title, text).
QString tool_tip_title(const ItemAddress& item) {
    const QVariant value = item_property(item, "ToolTip");
    if (!value.canConvert<QDBusArgument>())
        return {};
    // The fields can only be read in the order they were sent, and each read moves the argument
    // on, even through a const reference.
    const QDBusArgument arg = value.value<QDBusArgument>();
    QString icon_name;
    QString title;
    QString text;
    arg.beginStructure();
    arg >> icon_name;
    // The images are of no use here, but they have to be read for the position to reach the title
    // behind them.
    largest_image(arg);
    arg >> title >> text;
    arg.endStructure();
    return title;
}

// The result has the same non-premultiplied format that largest_image builds, so both sides of a
// comparison carry their colours alike.
QImage image_of(const QIcon& icon, QSize size) {
    return icon.pixmap(size).toImage().convertToFormat(QImage::Format_ARGB32);
}

// Pixel for pixel; the picture's colour-space tag, which D-Bus does not carry, aside.
bool same_pixels(const QImage& a, const QImage& b) {
    // Images of different sizes are different, whatever they show. Two null images have equal
    // sizes and no pixels, so they count as the same: callers rule out null first.
    if (a.size() != b.size())
        return false;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x)
            if (a.pixel(x, y) != b.pixel(x, y))
                return false;
    return true;
}

// One entry of a dbusmenu layout: (id, properties, children).
struct MenuEntry {
    // These are the values of an entry that sends no properties. A dbusmenu exporter may leave out
    // what is at its default, so an entry is visible unless it says otherwise.
    int id = 0;
    QString label;
    QString type;
    bool visible = true;
};

void read_layout(const QDBusArgument& arg, QList<MenuEntry>& out, bool top) {
    // Flattens the tree depth first, each entry before its children. A root holding 1 and 2, with
    // 3 below 2, gives 1, 2, 3. The root itself is only a container and is left out through `top`.
    MenuEntry entry;
    QVariantMap props;
    arg.beginStructure();
    arg >> entry.id >> props;
    entry.label = props.value(QStringLiteral("label")).toString();
    entry.type = props.value(QStringLiteral("type")).toString();
    entry.visible = props.value(QStringLiteral("visible"), true).toBool();
    if (!top)
        out << entry;
    arg.beginArray();
    while (!arg.atEnd()) {
        // Children travel as an array of variants, each wrapping a structure of the same shape as
        // its parent. Every child must be read to its end before the array and the structure can
        // be closed.
        QDBusVariant child;
        arg >> child;
        read_layout(child.variant().value<QDBusArgument>(), out, false);
    }
    arg.endArray();
    arg.endStructure();
}

QList<MenuEntry> menu_entries(const ItemAddress& item, const QString& menu_path) {
    // Asks for the layout below entry 0, the root, to any depth (-1) and with all properties (an
    // empty list of names). The reply is a revision number followed by the layout, hence argument
    // 1 below.
    const QDBusMessage reply = call(item.service, menu_path, MENU_INTERFACE,
                                    QStringLiteral("GetLayout"), {0, -1, QStringList()});
    // A failed call and a menu without entries both give an empty list, which the caller takes as
    // a reason to ask again.
    QList<MenuEntry> entries;
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() < 2)
        return entries;
    read_layout(reply.arguments().at(1).value<QDBusArgument>(), entries, true);
    return entries;
}

// Counts the item's signals that tell a host to read a property again.
class ItemSignals : public QObject {
    Q_OBJECT
public:
    // These only grow, and only while the event loop runs. One change may be announced more than
    // once, so tests ask for "more than before" and not for an exact number.
    int new_icon = 0;
    int new_tool_tip = 0;
    bool listen(const ItemAddress& item) {
        // Matches on the item's own bus name and path, so other items on the session bus are not
        // counted. The string-based SLOT form needs real slots, which is why the counters have
        // them.
        return bus().connect(item.service, item.path, ITEM_INTERFACE, QStringLiteral("NewIcon"),
                             this, SLOT(on_new_icon())) &&
               bus().connect(item.service, item.path, ITEM_INTERFACE, QStringLiteral("NewToolTip"),
                             this, SLOT(on_new_tool_tip()));
    }
public slots:
    void on_new_icon() { ++new_icon; }
    void on_new_tool_tip() { ++new_tool_tip; }
};

} // namespace

// The watcher and the host run through all the tests, while each test builds its own App and so
// registers a new item. Tests find that item by polling, since registration goes through another
// process.
class TestTraySni : public QObject {
    Q_OBJECT
private:
    QProcess _watcher;
    QProcess _host;
    std::unique_ptr<QTemporaryDir> _home;

    // Asks the process to end, gives it five seconds, then kills it. The last wait collects a
    // killed process, and returns at once for one that has already finished.
    static void stop(QProcess& process) {
        if (process.state() == QProcess::NotRunning)
            return;
        process.terminate();
        if (!process.waitForFinished(5000))
            process.kill();
        process.waitForFinished(5000);
    }

    // Reading empties the buffers, so a later call returns only what was printed since.
    QString host_log() { return QString::fromLocal8Bit(_watcher.readAll() + _host.readAll()); }

private slots:
    void initTestCase() {
        NIVO_REQUIRE_PEER(!test::tray_display().isEmpty(), "an X server");
        const QString watcher = QStandardPaths::findExecutable("status-notifier-watcher");
        const QString host = QStandardPaths::findExecutable("gtk-sni-tray-standalone");
        NIVO_REQUIRE_PEER(!watcher.isEmpty() && !host.isEmpty(),
                          "status-notifier-watcher and gtk-sni-tray-standalone");
        // The watcher first, then a host that registers with it, as a desktop session starts
        // them; Qt picks this protocol over XEmbed only once a host is registered.
        _watcher.setProcessChannelMode(QProcess::MergedChannels);
        _watcher.start(watcher, {});
        QVERIFY(_watcher.waitForStarted());
        // A started process does not own its bus name yet. The host is held back until the name is
        // there, so that it finds a watcher to register with.
        QTRY_VERIFY_WITH_TIMEOUT(bus().interface()->isServiceRegistered(WATCHER_SERVICE), WAIT_MS);
        // Only the child's copy of the environment is changed; this process keeps its own.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), test::tray_display());
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        _host.setProcessEnvironment(env);
        _host.setProcessChannelMode(QProcess::MergedChannels);
        _host.start(host, {});
        QVERIFY(_host.waitForStarted());
        // From here on the tests can rely on a registered host, which Qt looks for when a tray
        // icon is set up.
        QTRY_VERIFY2_WITH_TIMEOUT(dbus_property(WATCHER_SERVICE, WATCHER_PATH, WATCHER_INTERFACE,
                                                QStringLiteral("IsStatusNotifierHostRegistered"))
                                      .toBool(),
                                  qPrintable(host_log()), WAIT_MS);
    }

    void cleanupTestCase() {
        // The reverse of the start order: the host goes while its watcher is still there.
        stop(_host);
        stop(_watcher);
    }

    // Runs before each test. The assignment also destroys the previous QTemporaryDir, and its
    // folder with it.
    void init() { _home = nivo::test::private_home(); }

    void the_host_lists_our_item_with_our_look() {
        App app(false);
        MainWindow& w = *app.window;
        QVERIFY(w.tray());
        std::optional<ItemAddress> item;
        // The condition is evaluated again on each try and assigns as it goes, so once it holds,
        // `item` keeps the address that was found.
        QTRY_VERIFY2_WITH_TIMEOUT((item = our_item()).has_value(),
                                  qPrintable(registered_items().join(' ')), WAIT_MS);

        QCOMPARE(item_property(*item, "Status").toString(), QStringLiteral("Active"));
        QCOMPARE(item_property(*item, "Title").toString(), QStringLiteral("NIVO DEZUD"));
        QCOMPARE(item_property(*item, "Category").toString(), QStringLiteral("ApplicationStatus"));
        // The tip is the program's, and follows the line's state as the window's strip does.
        QCOMPARE(tool_tip_title(*item), w.tray()->toolTip());
        // Listening has to start before the state changes, or the signal could pass unseen and the
        // wait below would run out.
        ItemSignals sent;
        QVERIFY(sent.listen(*item));
        // Raised on the worker directly, so the line's state changes without any SIP server.
        emit app.worker.registration_state_changed(
            test::registration(200, QStringLiteral("OK"), true));
        QCOMPARE(w.status_text(), QStringLiteral("Conectado"));
        QTRY_VERIFY_WITH_TIMEOUT(sent.new_tool_tip > 0, WAIT_MS);
        // Read after the item has announced a new tip. One copy serves both checks, so they judge
        // the same text.
        const QString tip = tool_tip_title(*item);
        QCOMPARE(tip, w.tray()->toolTip());
        QVERIFY2(tip.startsWith(QStringLiteral("NIVO DEZUD — Conectado")), qPrintable(tip));
        // The picture the host draws is the program's icon.
        const QImage shown = icon_pixmap(*item);
        QVERIFY(!shown.isNull());
        // The program's icon is drawn at whatever size came over the bus, because same_pixels
        // refuses images of unequal size.
        QVERIFY(same_pixels(shown, image_of(w.tray()->icon(), shown.size())));
        // If both pictures were blank they would be equal too. Comparing with a transparent image
        // rules that out.
        QImage empty(shown.size(), QImage::Format_ARGB32);
        empty.fill(Qt::transparent);
        QVERIFY(!same_pixels(shown, empty));
    }

    void activating_the_item_brings_the_window_up() {
        App app(false);
        MainWindow& w = *app.window;
        std::optional<ItemAddress> item;
        QTRY_VERIFY_WITH_TIMEOUT((item = our_item()).has_value(), WAIT_MS);
        // The window starts hidden, so its showing up later can only come from the activation.
        QVERIFY(!w.isVisible());
        const QDBusMessage reply =
            call(item->service, item->path, ITEM_INTERFACE, QStringLiteral("Activate"), {0, 0});
        // The reply says that the item handled the call. The window follows in its own time, so it
        // is polled for, first shown, then exposed, then active.
        QCOMPARE(reply.type(), QDBusMessage::ReplyMessage);
        QTRY_VERIFY_WITH_TIMEOUT(w.isVisible(), WAIT_MS);
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QTRY_VERIFY_WITH_TIMEOUT(w.isActiveWindow(), WAIT_MS);
    }

    void the_menu_holds_the_tray_entries() {
        App app(false);
        MainWindow& w = *app.window;
        std::optional<ItemAddress> item;
        QTRY_VERIFY_WITH_TIMEOUT((item = our_item()).has_value(), WAIT_MS);
        // The menu lives at a path the item names itself. A property that is missing or of another
        // type gives an empty path here.
        const QString menu_path = item_property(*item, "Menu").value<QDBusObjectPath>().path();
        QVERIFY2(!menu_path.isEmpty() && menu_path != QLatin1String("/"), qPrintable(menu_path));

        QList<MenuEntry> entries;
        QTRY_VERIFY_WITH_TIMEOUT(!(entries = menu_entries(*item, menu_path)).isEmpty(), WAIT_MS);
        QStringList labels;
        int separators = 0;
        // Entry ids are given out by the exporter, so the one for "Abrir" is taken from the layout
        // and not assumed.
        std::optional<int> open_id;
        for (const MenuEntry& entry : entries) {
            // Hidden entries go first, so that a hidden separator is not counted either.
            if (!entry.visible)
                continue;
            if (entry.type == QLatin1String("separator")) {
                ++separators;
                continue;
            }
            labels << entry.label;
            if (entry.label == QLatin1String("Abrir"))
                open_id = entry.id;
        }
        // The labels are checked against the QMenu, for what the bus carries, and then against
        // fixed texts, for what the menu should hold. Both comparisons include the order.
        QStringList own;
        for (QAction* action : w.tray()->contextMenu()->actions())
            if (!action->isSeparator())
                own << action->text();
        QCOMPARE(labels, own);
        QCOMPARE(labels, (QStringList{"Abrir", "Não perturbe", "Sair"}));
        QCOMPARE(separators, 1);

        // Choosing "Abrir" in the host's menu opens the window.
        QVERIFY(open_id);
        QVERIFY(!w.isVisible());
        // Event takes the id, the event's name, a variant of data and an unsigned timestamp. The
        // wrapping in QDBusVariant and the `0u` give the arguments those D-Bus types; a plain 0
        // would be sent as a signed int.
        const QDBusMessage reply =
            call(item->service, menu_path, MENU_INTERFACE, QStringLiteral("Event"),
                 {*open_id, QStringLiteral("clicked"),
                  QVariant::fromValue(QDBusVariant(QVariant(0))), 0u});
        QCOMPARE(reply.type(), QDBusMessage::ReplyMessage);
        QTRY_VERIFY_WITH_TIMEOUT(w.isVisible(), WAIT_MS);
    }

    // A missed call shows on the host's icon and tip, and goes once the user has seen Recentes.
    void a_missed_call_reaches_the_host() {
        App app(false);
        MainWindow& w = *app.window;
        std::optional<ItemAddress> item;
        QTRY_VERIFY_WITH_TIMEOUT((item = our_item()).has_value(), WAIT_MS);
        // Kept as the reference: the badge must differ from it, and the icon must return to it at
        // the end.
        const QImage plain = icon_pixmap(*item);
        QVERIFY(!plain.isNull());
        ItemSignals sent;
        QVERIFY(sent.listen(*item));

        // Both signals carry call id 4. A call that comes in and is disconnected without being
        // answered in between is what counts as missed.
        emit app.worker.incoming_call(4, QStringLiteral("\"Ana\" <sip:201@pbx>"));
        emit app.worker.call_state_changed(4, call_stage_from_name(QStringLiteral("DISCONNECTED")),
                                           QStringLiteral("sip:201@pbx"), QString(), 0);
        QCOMPARE(w.missed_call_count(), 1);

        QTRY_VERIFY_WITH_TIMEOUT(sent.new_icon > 0, WAIT_MS);
        QTRY_VERIFY_WITH_TIMEOUT(sent.new_tool_tip > 0, WAIT_MS);
        const QImage badged = icon_pixmap(*item);
        // same_pixels also answers false for unequal sizes, so equal sizes are settled first: what
        // differs below is then the drawing.
        QCOMPARE(badged.size(), plain.size());
        QVERIFY(!same_pixels(badged, plain));
        QVERIFY(same_pixels(badged, image_of(w.tray()->icon(), badged.size())));
        // While the notice lasts the item asks for attention and its tip is the notice; then
        // the tip tells the count until Recentes is opened.
        QCOMPARE(item_property(*item, "Status").toString(), QStringLiteral("NeedsAttention"));
        QCOMPARE(tool_tip_title(*item), QStringLiteral("Chamada perdida"));
        QTRY_COMPARE_WITH_TIMEOUT(item_property(*item, "Status").toString(),
                                  QStringLiteral("Active"), WAIT_MS);
        QVERIFY2(tool_tip_title(*item).endsWith(QStringLiteral("\n1 chamada perdida")),
                 qPrintable(tool_tip_title(*item)));
        // The badge outlasts the notice: only the status and the tip have changed by now.
        QVERIFY(same_pixels(icon_pixmap(*item), badged));

        // The counter is already above zero from the badge, so the wait needs a starting point:
        // with 1 here, it ends at 2.
        const int icons_before = sent.new_icon;
        // The dial screen's own signal takes the place of the user opening Recentes.
        emit w.dial_screen()->history_requested();
        QCOMPARE(w.missed_call_count(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(sent.new_icon > icons_before, WAIT_MS);
        QVERIFY(same_pixels(icon_pixmap(*item), plain));
        // The word occurs in the notice and in the count line, so neither may be left.
        QVERIFY(!tool_tip_title(*item).contains(QStringLiteral("perdida")));
    }

    // The item leaves the host's list with the window.
    void the_item_goes_with_the_window() {
        std::optional<ItemAddress> item;
        {
            // The inner block ends the App while this process and its bus connection live on. What
            // disappears from the list is therefore the item, not its process.
            App app(false);
            QTRY_VERIFY_WITH_TIMEOUT((item = our_item()).has_value(), WAIT_MS);
        }
        QTRY_VERIFY_WITH_TIMEOUT(!our_item().has_value(), WAIT_MS);
    }
};

int main(int argc, char** argv) {
    // Comes before QApplication, which settles its platform and display while it is being built;
    // that is why main is written out here.
    nivo::test::use_tray_display();
    QApplication app(argc, argv);
    // The host names the item after the application, as the program names itself at start.
    QApplication::setApplicationName(QStringLiteral("NIVO DEZUD"));
    TestTraySni test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "test_tray_sni.moc"
