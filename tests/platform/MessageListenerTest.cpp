// The message listener on a real event loop: every datagram queued before the
// loop looks is handed over, in order, and the window goes with the listener.
#include <QTemporaryDir>
#include <QTest>
#include <platform/MessageListener.h>
#include <vector>

class MessageListenerTest : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_runtime;

private slots:
    void initTestCase()
    {
        QVERIFY(m_runtime.isValid());
        // A private runtime folder: no other test's windows.
        qputenv("XDG_RUNTIME_DIR", m_runtime.path().toLocal8Bit());
    }

    void handsOverEveryMessageThenCloses()
    {
        const uint32_t wakeUp = platform::registerWindowMessage("listener-test-wake-up");
        std::vector<platform::Message> got;
        auto listener = platform::MessageListener::create(
            "listener-test", "title", [&got](const platform::Message& m) { got.push_back(m); });
        QVERIFY(listener);
        const auto target = platform::findWindow("listener-test", "title");
        QVERIFY(target);
        // Three at once: one wake-up of the loop must not lose the others.
        for (int i = 0; i < 3; ++i)
            QVERIFY(platform::postMessage(*target, wakeUp, static_cast<uint64_t>(i), -i));
        QTRY_COMPARE(got.size(), std::size_t(3));
        for (std::size_t i = 0; i < got.size(); ++i) {
            QCOMPARE(got[i].message, wakeUp);
            QCOMPARE(got[i].wParam, uint64_t(i));
            QCOMPARE(got[i].registeredName, std::string("listener-test-wake-up"));
        }
        listener.reset();
        QVERIFY(!platform::findWindow("listener-test", "title"));
    }
};

QTEST_GUILESS_MAIN(MessageListenerTest)
#include "MessageListenerTest.moc"
