// The pages' one way of running blocking work off the UI thread: the result
// comes back on the UI thread, and never to a page that is gone.
#include <AsyncTask.h>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTest>
#include <QThread>
#include <atomic>
#include <chrono>
#include <thread>

namespace {

// A page in miniature: the task lives and dies with its context.
class Owner : public QObject
{
public:
    wizard::AsyncTask task { this };
};

} // namespace

class AsyncTaskTest : public QObject
{
    Q_OBJECT

private slots:
    void resultComesBackOnTheContextThread()
    {
        Owner owner;
        QThread* workThread = nullptr;
        QThread* callbackThread = nullptr;
        int result = 0;
        owner.task.runThenCallback(
            [&workThread] {
                workThread = QThread::currentThread();
                return 42;
            },
            [&](int value) {
                callbackThread = QThread::currentThread();
                result = value;
            });
        QTRY_COMPARE_WITH_TIMEOUT(result, 42, 5000);
        QVERIFY(workThread != QThread::currentThread());
        QCOMPARE(callbackThread, QThread::currentThread());

        // Work with no result: the callback takes none.
        bool called = false;
        owner.task.runThenCallback([] {}, [&called] { called = true; });
        QTRY_VERIFY_WITH_TIMEOUT(called, 5000);
    }

    // The owner goes while its job runs, or after the job handed its result
    // back but before the UI thread took it: the owner waits for the job, and
    // the callback never runs.
    void droppedWhenTheContextIsGone_data()
    {
        QTest::addColumn<bool>("jobDoneFirst");
        QTest::newRow("job still running") << false;
        QTest::newRow("result already queued") << true;
    }

    void droppedWhenTheContextIsGone()
    {
        QFETCH(bool, jobDoneFirst);
        auto* owner = new Owner;
        std::atomic<bool> started { false };
        std::atomic<bool> done { false };
        bool called = false;
        owner->task.runThenCallback(
            [&] {
                started = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                done = true;
                return 1;
            },
            [&called](int) { called = true; });
        QElapsedTimer wait;
        wait.start();
        while (!(jobDoneFirst ? done.load() : started.load()) && wait.elapsed() < 5000)
            std::this_thread::sleep_for(std::chrono::milliseconds(5)); // no events meanwhile
        QVERIFY(jobDoneFirst ? done.load() : started.load());
        delete owner;
        QVERIFY(done); // the job was waited for
        QCoreApplication::sendPostedEvents(); // whatever the job posted is delivered now
        QVERIFY(!called);
    }
};

QTEST_GUILESS_MAIN(AsyncTaskTest)
#include "AsyncTaskTest.moc"
