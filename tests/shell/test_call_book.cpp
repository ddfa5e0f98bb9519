// The window's account of its calls, without a window: which call is current, held, ringing
// or consulted after each thing the user does and each report of the engine, what each end
// leaves in the history and what the window is asked to do next.
#include "app/shell/call_book.h"

#include <QtTest>

using nivo::CallBook;
using nivo::CallStage;
using Next = CallBook::Ended::Next;

Q_DECLARE_METATYPE(std::optional<int>)

namespace {

// A call placed from the dial screen and reported by the engine up to `stage`.
// Its request id is 100 more than its call id.
int place(CallBook& book, int id, const QString& number, CallStage last) {
    const int request = 100 + id;
    book.expect_outgoing(request);
    for (CallStage stage : {CallStage::Calling, CallStage::Early, CallStage::Confirmed}) {
        if (stage > last)
            break;
        book.on_state(id, stage, number, stage == CallStage::Calling ? request : 0);
    }
    return id;
}

} // namespace

class TestCallBook : public QObject {
    Q_OBJECT
private slots:
    // A placed call that ends unanswered tells why, unless the user ended it.
    void placed_call_end_data() {
        QTest::addColumn<bool>("hung_up");
        QTest::addColumn<std::optional<int>>("end_code");
        QTest::addColumn<QString>("failure");

        QTest::newRow("busy") << false << std::optional<int>(486)
                              << "Chamada não completada: Ocupado";
        QTest::newRow("no answer at all") << false << std::optional<int>(0)
                                          << "Chamada não completada: Falha na conexão com o "
                                             "servidor";
        QTest::newRow("no reason given")
            << false << std::optional<int>() << "Chamada não completada.";
        QTest::newRow("ended by the user") << true << std::optional<int>(487) << "";
    }
    void placed_call_end() {
        QFETCH(bool, hung_up);
        QFETCH(std::optional<int>, end_code);
        QFETCH(QString, failure);

        CallBook book;
        const int id = place(book, 7, QStringLiteral("201"), CallStage::Early);
        QCOMPARE(book.active(), std::optional<int>(7));
        if (hung_up)
            QCOMPARE(book.hang_up(), std::optional<int>(7));
        if (end_code)
            book.on_end_reason(id, *end_code, QStringLiteral("Busy Here"));
        const CallBook::Ended ended = book.on_disconnected(id, QString());
        QCOMPARE(ended.next, Next::IDLE);
        QCOMPARE(ended.failure, failure);
        QVERIFY(ended.history);
        QCOMPARE(ended.history->direction, QStringLiteral("outgoing"));
        QCOMPARE(ended.history->number, QStringLiteral("201"));
        QVERIFY(!book.active());
        QVERIFY(!book.busy());
    }

    // An answered call that ends is no failure, whatever code it ended on.
    void answered_call_ends_without_failure() {
        CallBook book;
        const int id = place(book, 3, QStringLiteral("202"), CallStage::Confirmed);
        book.on_end_reason(id, 480, QString());
        const CallBook::Ended ended = book.on_disconnected(id, QString());
        QCOMPARE(ended.next, Next::IDLE);
        QVERIFY(ended.failure.isEmpty());
        QVERIFY(ended.history->duration >= 0);
    }

    void unanswered_incoming_call_is_missed() {
        CallBook book;
        QVERIFY(!book.on_incoming(4, QStringLiteral("305")));
        QCOMPARE(book.incoming(), std::optional<int>(4));
        const CallBook::Ended ended = book.on_disconnected(4, QString());
        QCOMPARE(ended.next, Next::INCOMING_GONE);
        QCOMPARE(ended.history->direction, QStringLiteral("missed"));
        QVERIFY(!book.incoming());
    }

    // Answering a second call holds the first; when the second ends, the first comes back.
    void answering_a_waiting_call_holds_the_first() {
        CallBook book;
        place(book, 1, QStringLiteral("201"), CallStage::Confirmed);
        QVERIFY(book.on_incoming(2, QStringLiteral("202"))); // call waiting
        const std::optional<CallBook::Answer> answer = book.accept_incoming();
        QVERIFY(answer);
        QCOMPARE(answer->hold, std::optional<int>(1));
        QCOMPARE(answer->answer, 2);
        QCOMPARE(book.active(), std::optional<int>(2));
        QCOMPARE(book.held(), std::set<int>{1});
        book.on_state(2, CallStage::Confirmed, QStringLiteral("202"));

        const CallBook::Ended ended = book.on_disconnected(2, QString());
        QCOMPARE(ended.next, Next::SWAP_TO_HELD);
        QCOMPARE(ended.resume, std::optional<int>(1));
        QCOMPARE(ended.history->direction, QStringLiteral("incoming"));
        QCOMPARE(book.active(), std::optional<int>(1));
        QVERIFY(book.held().empty());
    }

    void swapping_holds_the_current_call() {
        CallBook book;
        place(book, 1, QStringLiteral("201"), CallStage::Confirmed);
        book.on_incoming(2, QStringLiteral("202"));
        book.accept_incoming();
        QVERIFY(!book.swap_to(2));  // already the current one
        QVERIFY(!book.swap_to(99)); // unknown
        const std::optional<CallBook::Swap> swap = book.swap_to(1);
        QVERIFY(swap);
        QCOMPARE(swap->hold, std::optional<int>(2));
        QCOMPARE(swap->resume, 1);
        QCOMPARE(book.active(), std::optional<int>(1));
        QCOMPARE(book.held(), std::set<int>{2});
    }

    // The last call ends while another rings in: that one now has the desk.
    void a_ringing_call_takes_the_desk_when_the_last_one_ends() {
        CallBook book;
        place(book, 1, QStringLiteral("201"), CallStage::Confirmed);
        book.on_incoming(2, QStringLiteral("202"));
        const CallBook::Ended ended = book.on_disconnected(1, QString());
        QCOMPARE(ended.next, Next::IDLE);
        QCOMPARE(ended.ringing, std::optional<int>(2));
        QCOMPARE(book.number_of(ended.ringing), QStringLiteral("202"));
    }

    // A consultation that fails gives the first call back and says why; it leaves no row.
    void failed_consultation_resumes_the_first_call() {
        CallBook book;
        place(book, 1, QStringLiteral("201"), CallStage::Confirmed);
        QCOMPARE(book.start_consult(), std::optional<int>(1));
        book.expect_consult(20);
        QVERIFY(book.on_state(2, CallStage::Calling, QStringLiteral("203"), 20).placed);
        QCOMPARE(book.consult(), std::optional<int>(2));
        QCOMPARE(book.active(), std::optional<int>(1));
        book.on_end_reason(2, 486, QString());
        const CallBook::Ended ended = book.on_disconnected(2, QString());
        QCOMPARE(ended.next, Next::CONSULT_GONE);
        QCOMPARE(ended.resume, std::optional<int>(1));
        QCOMPARE(ended.failure, QStringLiteral("Consulta não completada: Ocupado"));
        QVERIFY(!ended.history);
        QVERIFY(!book.consult());
        QVERIFY(!book.consult_primary());
    }

    // The first call transferred away: the consultation becomes the current call, and its own
    // end later is recorded as no call of the user's.
    void completed_transfer_leaves_the_consultation_current() {
        CallBook book;
        place(book, 1, QStringLiteral("201"), CallStage::Confirmed);
        book.start_consult();
        book.expect_consult(20);
        book.on_state(2, CallStage::Calling, QStringLiteral("203"), 20);
        QVERIFY(book.on_state(2, CallStage::Confirmed, QStringLiteral("203")).consult_connected);
        const CallBook::Ended ended = book.on_disconnected(1, QString());
        QCOMPARE(ended.next, Next::CONSULT_TAKES_OVER);
        QCOMPARE(ended.history->number, QStringLiteral("201"));
        QCOMPARE(book.active(), std::optional<int>(2));
        QVERIFY(!book.consult());
        QVERIFY(!book.on_disconnected(2, QString()).history);
    }

    // A consultation that could not even be placed leaves the first call as it was.
    void consultation_that_fails_to_start() {
        CallBook book;
        place(book, 1, QStringLiteral("201"), CallStage::Confirmed);
        book.start_consult();
        book.expect_consult(7);
        QCOMPARE(book.on_call_failed(7),
                 std::optional<CallBook::Placed>(CallBook::Placed::CONSULT));
        QVERIFY(!book.consult_primary());
        QCOMPARE(book.active(), std::optional<int>(1));
        book.expect_outgoing(8);
        QCOMPARE(book.on_call_failed(8),
                 std::optional<CallBook::Placed>(CallBook::Placed::OUTGOING));
        QVERIFY(!book.on_call_failed(8));  // told once
        QVERIFY(!book.on_call_failed(99)); // nothing this book placed
        QVERIFY(book.busy());              // the first call is still there
    }

    // Each report names the request it answers: a consultation's failure leaves a call placed
    // from the dial screen waiting, and each first report claims its own request's call.
    void reports_claim_their_own_requests() {
        CallBook book;
        place(book, 1, QStringLiteral("201"), CallStage::Confirmed);
        book.start_consult();
        book.expect_consult(11);
        book.expect_outgoing(12);
        QVERIFY(!book.on_call_failed(13));
        QCOMPARE(book.on_call_failed(11),
                 std::optional<CallBook::Placed>(CallBook::Placed::CONSULT));
        QVERIFY(book.busy());
        // A call the engine placed by itself (a transfer the far end asked for) is no request's.
        QVERIFY(book.on_state(5, CallStage::Calling, QStringLiteral("205"), 0).placed);
        QCOMPARE(book.active(), std::optional<int>(1));
        book.on_state(6, CallStage::Calling, QStringLiteral("206"), 12);
        QCOMPARE(book.active(), std::optional<int>(6));
        QVERIFY(!book.on_call_failed(12)); // claimed: no longer waited for
    }

    // A lost engine ends every call as the user's own doing: no failure is told.
    void lost_engine_ends_every_call_quietly() {
        CallBook book;
        place(book, 1, QStringLiteral("201"), CallStage::Early);
        book.on_incoming(2, QStringLiteral("202"));
        book.hang_up_all();
        int rows = 0;
        while (!book.calls().empty()) {
            const CallBook::Ended ended = book.on_disconnected(book.calls().begin()->first, {});
            QVERIFY(ended.failure.isEmpty());
            rows += ended.history ? 1 : 0;
        }
        book.forget_all();
        QCOMPARE(rows, 2);
        QVERIFY(!book.busy());
        QVERIFY(!book.incoming());
    }
};

QTEST_GUILESS_MAIN(TestCallBook)
#include "test_call_book.moc"
