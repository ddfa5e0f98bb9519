/*
 * Watches for modal message boxes from a timer and answers each one while the code that opened it
 * is still waiting. The timer keeps firing inside the box's own event loop, so a test creates this
 * object first and then triggers the question. _look() copies what the box shows into the public
 * fields before it answers, and those fields hold the latest box while `asked` counts them all.
 */
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

namespace nivo::test {

// Answers every trust question as told and keeps what the questions showed.
class TrustAnswers : public QObject {
public:
    enum class Answer { Trust, Cancel, Escape, EnterThenCancel };
    explicit TrustAnswers(Answer answer) : _answer(answer) {
        _poll.setInterval(20);
        // The member-pointer form of connect() works without a Q_OBJECT macro in this class.
        connect(&_poll, &QTimer::timeout, this, &TrustAnswers::_look);
        _poll.start();
    }
    int asked = 0;
    QString title;
    QString text;
    QStringList buttons;
    // These two start as true, so a test expecting false cannot pass when no box ever appeared.
    bool icon_shown = true;
    bool has_default = true;
    bool open_after_enter = false;

private:
    static QPushButton* _button(QWidget* root, const QString& text) {
        for (QPushButton* b : root->findChildren<QPushButton*>())
            if (b->text() == text)
                return b;
        return nullptr;
    }
    void _look() {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || box == _answered)
            return;
        // Marked before answering, so that a tick during the answer does not handle the same box
        // twice. The QPointer clears itself when the box is destroyed, so a later box at the same
        // address still counts as new.
        _answered = box;
        ++asked;
        title = box->windowTitle();
        text = box->text();
        icon_shown = box->icon() != QMessageBox::NoIcon;
        // Qt makes the accepting button the default unless told otherwise.
        has_default = false;
        for (QPushButton* b : box->findChildren<QPushButton*>())
            has_default = has_default || b->isDefault();
        buttons.clear();
        for (QAbstractButton* b : box->buttons())
            buttons << b->text();
        switch (_answer) {
        case Answer::Trust:
            _button(box, QStringLiteral("Confiar neste servidor"))->click();
            break;
        case Answer::Cancel:
            _button(box, QStringLiteral("Cancelar"))->click();
            break;
        case Answer::Escape:
            QTest::keyClick(box, Qt::Key_Escape);
            break;
        case Answer::EnterThenCancel:
            // Enter on whatever has the focus must not trust the certificate.
            QTest::keyClick(box, Qt::Key_Return);
            // The second Enter goes to the focused widget itself, and only if the first one left
            // the box open.
            if (box->isVisible() && QApplication::focusWidget())
                QTest::keyClick(QApplication::focusWidget(), Qt::Key_Enter);
            // Recorded before Cancel closes the box; true means that neither Enter dismissed it.
            open_after_enter = box->isVisible();
            if (open_after_enter)
                _button(box, QStringLiteral("Cancelar"))->click();
            break;
        }
    }
    Answer _answer;
    QTimer _poll;
    QPointer<QMessageBox> _answered;
};

} // namespace nivo::test
