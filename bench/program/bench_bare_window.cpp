// The yardstick for start-up: an empty Qt window of the softphone's size, and nothing else.
// bench_startup starts it in turn with the real program.
#include <QApplication>
#include <QWidget>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("bare"));
    window.setFixedSize(300, 500);
    window.show();
    return QApplication::exec();
}
