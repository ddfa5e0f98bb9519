/*
 * Builds the about page with different logo files and checks what it lays out, says and emits.
 * Most tests go through read_page, which walks the page's vertical layout by position, checks its
 * order and gaps, and fills a Page with pointers to the labels; the tests then examine those. Link
 * targets are read by parsing the labels' HTML, and one test clicks the links with URL handlers of
 * its own installed, so nothing is opened on the desktop. The pointers in a Page belong to the
 * screen, so they last only as long as it does.
 */
#include "app/screens/about_screen.h"

#include <QApplication>
#include <QDesktopServices>
#include <QFile>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextDocument>
#include <QUrl>
#include <QVBoxLayout>
#include <QtTest>

using nivo::AboutScreen;

namespace {

// Takes the URLs the page hands to the desktop, instead of starting a browser or mail program.
class UrlCatcher : public QObject {
    Q_OBJECT

public:
    // Kept in order of arrival and compared whole, so a link opened twice fails as surely as one
    // not opened.
    QList<QUrl> opened;

public slots:
    // QDesktopServices calls this by its name, "open", so it has to stay a slot that takes one
    // QUrl.
    void open(const QUrl& url) { opened << url; }
};

// Every hyperlink of a rich-text label as (target, visible text).
QList<QPair<QString, QString>> links_of(const QLabel* label) {
    // The label's HTML is loaded in a QTextDocument and its fragments are walked. A fragment is a
    // run of one format, so a link with mixed formatting inside would come out as several pairs.
    QList<QPair<QString, QString>> links;
    QTextDocument doc;
    doc.setHtml(label->text());
    for (QTextBlock block = doc.begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            if (fragment.charFormat().isAnchor())
                links << qMakePair(fragment.charFormat().anchorHref(), fragment.text());
        }
    }
    return links;
}

// Goes through the same HTML parser as links_of, so tags and entities are gone and what remains is
// what the user reads.
QString plain_text_of(const QLabel* label) {
    QTextDocument doc;
    doc.setHtml(label->text());
    return doc.toPlainText();
}

// A logo whose left half is red and right half blue, so its scaling can be recognised.
QString write_logo(const QTemporaryDir& dir, const QSize& size) {
    QImage image(size, QImage::Format_ARGB32);
    // All blue first, then the left half is painted over in red: for 200x84 the red covers x 0 to
    // 99.
    image.fill(Qt::blue);
    QPainter painter(&image);
    painter.fillRect(QRect(0, 0, size.width() / 2, size.height()), Qt::red);
    // The painter has to let go of the image before it is saved.
    painter.end();
    const QString path = dir.filePath(QStringLiteral("logo_nivo.png"));
    image.save(path);
    return path;
}

// The parts of the page, read in their order from top to bottom.
struct Page {
    // A part stays null when the item at its place is of another type; read_page turns that into a
    // failure.
    QHBoxLayout* header = nullptr;
    QLabel* logo = nullptr;
    QLabel* name = nullptr;
    QLabel* version = nullptr;
    QLabel* web = nullptr;
    QLabel* mail = nullptr;
    QLabel* footer = nullptr;
};

} // namespace

class TestAboutScreen : public QObject {
    Q_OBJECT

private slots:
    void page_layout_data();
    void page_layout();
    void header_and_back();
    void texts_and_links();
    void link_click_opens_outside_and_stays_data();
    void link_click_opens_outside_and_stays();

private:
    // Checks the order and spacing of the page and hands out its parts.
    static bool read_page(AboutScreen& screen, Page& page);
};

bool TestAboutScreen::read_page(AboutScreen& screen, Page& page) {
    auto* layout = qobject_cast<QVBoxLayout*>(screen.layout());
    if (!layout)
        return false;
    // QCOMPARE leaves by a plain return, which a function returning bool cannot hold, so it sits
    // in a void lambda and the outcome is read from currentTestFailed(). The count must be settled
    // first: itemAt() gives null past the end, and the helpers below dereference it.
    [&] {
        QCOMPARE(layout->count(), 12);
    }();
    if (QTest::currentTestFailed())
        return false;

    auto label_at = [&](int i) {
        return qobject_cast<QLabel*>(layout->itemAt(i)->widget());
    };
    // Height of a fixed gap, or -1 for a widget or a spacer that expands. A stretch therefore
    // cannot pass for a gap.
    auto spacing_at = [&](int i) {
        QSpacerItem* spacer = layout->itemAt(i)->spacerItem();
        return spacer && spacer->expandingDirections() == Qt::Orientations()
                   ? spacer->sizeHint().height()
                   : -1;
    };
    // Stretch factor of a vertically expanding spacer, or -1 for anything else.
    auto stretch_at = [&](int i) {
        QSpacerItem* spacer = layout->itemAt(i)->spacerItem();
        return spacer && (spacer->expandingDirections() & Qt::Vertical) ? layout->stretch(i) : -1;
    };

    // Positions in the column: 0 header, 1 stretch, 2 logo, 3 gap, 4 name, 5 version, 6 gap, 7
    // web, 8 mail, 9 gap, 10 footer, 11 stretch. An item added to the page shifts all the indices
    // after it.
    page.header = qobject_cast<QHBoxLayout*>(layout->itemAt(0)->layout());
    page.logo = label_at(2);
    page.name = label_at(4);
    page.version = label_at(5);
    page.web = label_at(7);
    page.mail = label_at(8);
    page.footer = label_at(10);
    [&] {
        QVERIFY(page.header);
        // The two stretches share the free height equally.
        QVERIFY(stretch_at(1) > 0);
        // The check above that the first one is positive keeps two missing stretches, both -1,
        // from comparing as equal.
        QCOMPARE(stretch_at(11), stretch_at(1));
        QVERIFY(page.logo && page.name && page.version && page.web && page.mail && page.footer);
        QCOMPARE(spacing_at(3), 6);
        QCOMPARE(spacing_at(6), 14);
        QCOMPARE(spacing_at(9), 10);
    }();
    return !QTest::currentTestFailed();
}

void TestAboutScreen::page_layout_data() {
    QTest::addColumn<QString>("logo");
    QTest::addColumn<QSize>("shown");

    // Both logos are 84 high and come out 42 high, with the width following: 200 becomes 100 and
    // 60 becomes 30.
    QTest::newRow("200x84 logo") << "200x84" << QSize(100, 42);
    QTest::newRow("tall logo keeps proportion") << "60x84" << QSize(30, 42);
    // An invalid QSize marks the rows where no picture may appear.
    QTest::newRow("missing file") << "missing" << QSize();
    QTest::newRow("unreadable file") << "garbage" << QSize();
    QTest::newRow("no path at all") << "" << QSize();
}

void TestAboutScreen::page_layout() {
    QFETCH(QString, logo);
    QFETCH(QSize, shown);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Stays empty for the row with no path.
    QString path;
    if (logo == QLatin1String("200x84")) {
        path = write_logo(dir, QSize(200, 84));
    } else if (logo == QLatin1String("60x84")) {
        path = write_logo(dir, QSize(60, 84));
    } else if (logo == QLatin1String("missing")) {
        path = dir.filePath(QStringLiteral("logo_nivo.png"));
    } else if (logo == QLatin1String("garbage")) {
        path = dir.filePath(QStringLiteral("logo_nivo.png"));
        // The file has the expected name but contents no image reader accepts. It closes at the
        // end of this block, so the text is on disk before the screen looks for it.
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("this is not a PNG image at all");
    }

    AboutScreen screen(path);
    Page page;
    QVERIFY(read_page(screen, page));

    QCOMPARE(page.logo->alignment(), Qt::AlignCenter);
    const QPixmap pixmap = page.logo->pixmap();
    if (shown.isValid()) {
        QCOMPARE(pixmap.size(), shown);
        const QImage image = pixmap.toImage();
        // Sampled at a quarter and three quarters of the width, away from the middle where scaling
        // may blend the colours: x 25 and 75 of 100, or 7 and 22 of 30.
        QCOMPARE(QColor(image.pixel(shown.width() / 4, shown.height() / 2)), QColor(Qt::red));
        QCOMPARE(QColor(image.pixel(shown.width() * 3 / 4, shown.height() / 2)), QColor(Qt::blue));
    } else {
        // Neither a picture nor a substitute text: the label stays in the layout, but blank.
        QVERIFY(pixmap.isNull());
        QVERIFY(page.logo->text().isEmpty());
    }

    // With or without a logo the rest of the page is all there.
    QCOMPARE(page.name->text(), QStringLiteral("NIVO DEZUD"));
    // Written out here, so a change of the version shown on the page has to be made in this line
    // too.
    QCOMPARE(page.version->text(), QStringLiteral("Versão 1.2.0"));
    QCOMPARE(plain_text_of(page.web), QStringLiteral("www.nivo.com.br"));
    QCOMPARE(plain_text_of(page.mail), QStringLiteral("suporte@nivo.com.br"));
    QCOMPARE(page.footer->text(), QStringLiteral("Softphone SIP para o PABX NIVO"));
}

void TestAboutScreen::header_and_back() {
    AboutScreen screen(QString{});
    Page page;
    QVERIFY(read_page(screen, page));

    QCOMPARE(page.header->count(), 3);
    auto* back = qobject_cast<QPushButton*>(page.header->itemAt(0)->widget());
    auto* title = qobject_cast<QLabel*>(page.header->itemAt(1)->widget());
    QVERIFY(back && title);
    QVERIFY(page.header->itemAt(2)->spacerItem());
    // U+2039 is the single left-pointing angle mark, not the "<" of the keyboard.
    QCOMPARE(back->text(), QString(QChar(0x2039)));
    QCOMPARE(back->objectName(), QStringLiteral("backBtn"));
    QCOMPARE(title->text(), QStringLiteral("Sobre"));
    QCOMPARE(title->objectName(), QStringLiteral("keypadTitle"));

    QSignalSpy spy(&screen, &AboutScreen::back_requested);
    // Clicked twice to show that the button goes on working and gives one signal for each click.
    back->click();
    QCOMPARE(spy.size(), 1);
    back->click();
    QCOMPARE(spy.size(), 2);
}

void TestAboutScreen::texts_and_links() {
    AboutScreen screen(QString{});
    Page page;
    QVERIFY(read_page(screen, page));

    QCOMPARE(page.name->objectName(), QStringLiteral("aboutName"));
    QCOMPARE(page.version->objectName(), QStringLiteral("aboutMuted"));
    QCOMPARE(page.footer->objectName(), QStringLiteral("aboutMuted"));
    for (QLabel* label : {page.logo, page.name, page.version, page.web, page.mail, page.footer})
        QCOMPARE(label->alignment(), Qt::AlignCenter);

    using Link = QPair<QString, QString>;
    // The whole list is compared, so a second link in the label would fail as well.
    QCOMPARE(links_of(page.web), QList<Link>{qMakePair(QStringLiteral("https://www.nivo.com.br"),
                                                       QStringLiteral("www.nivo.com.br"))});
    QCOMPARE(links_of(page.mail),
             QList<Link>{qMakePair(QStringLiteral("mailto:suporte@nivo.com.br"),
                                   QStringLiteral("suporte@nivo.com.br"))});
    for (QLabel* link : {page.web, page.mail}) {
        QCOMPARE(link->textFormat(), Qt::RichText);
        // With this set the label itself passes a clicked link to QDesktopServices, which is where
        // the click test catches it.
        QVERIFY(link->openExternalLinks());
        // Plain 13 px text from the sheet's default rule: no name of their own.
        QVERIFY(link->objectName().isEmpty());
    }
}

void TestAboutScreen::link_click_opens_outside_and_stays_data() {
    QTest::addColumn<bool>("mail");
    QTest::addColumn<QUrl>("url");

    QTest::newRow("web site") << false << QUrl(QStringLiteral("https://www.nivo.com.br"));
    QTest::newRow("e-mail") << true << QUrl(QStringLiteral("mailto:suporte@nivo.com.br"));
}

void TestAboutScreen::link_click_opens_outside_and_stays() {
    QFETCH(bool, mail);
    QFETCH(QUrl, url);

    UrlCatcher catcher;
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &catcher, "open");
    QDesktopServices::setUrlHandler(QStringLiteral("mailto"), &catcher, "open");
    // The handlers are global to the process and point at a local object. The guard is declared
    // after the catcher, so it runs before the catcher is destroyed, also when a check returns
    // early.
    const auto unset = qScopeGuard([] {
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
        QDesktopServices::unsetUrlHandler(QStringLiteral("mailto"));
    });

    AboutScreen screen(QString{});
    screen.resize(300, 450);
    screen.show();
    QVERIFY(QTest::qWaitForWindowExposed(&screen));
    Page page;
    QVERIFY(read_page(screen, page));
    QSignalSpy back(&screen, &AboutScreen::back_requested);

    QLabel* link = mail ? page.mail : page.web;
    // The text is centred in the label, so the label's centre falls on the link.
    QTest::mouseClick(link, Qt::LeftButton, {}, link->rect().center());

    QCOMPARE(catcher.opened, QList<QUrl>{url});
    QVERIFY(screen.isVisible());
    QCOMPARE(back.size(), 0);
}

int main(int argc, char** argv) {
    // Widget tests draw offscreen unless told otherwise.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Created before the test object, and after the platform is chosen, because Qt reads that
    // variable while the application is being constructed.
    QApplication app(argc, argv);
    TestAboutScreen test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_about_screen.moc"
