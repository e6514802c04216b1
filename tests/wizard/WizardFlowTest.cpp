// The wizard's page flow, driven through its real widgets: buttons found by
// object name and clicked, states checked once the queued requests have run.
#include "WizardFixture.h"

#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTest>
#include <QTreeWidget>
#include <platform/Messages.h>
#include <resources/Texts.h>

using wiztest::FwFile;
using wiztest::PackageFolder;
using wiztest::Wizard;

class WizardFlowTest : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_runtime;
    static QList<FwFile> completePackage()
    {
        return { { QStringLiteral("main-fw.bin"), 5000 }, { QStringLiteral("engine-fw.bin"), 3000 } };
    }

private slots:
    void initTestCase()
    {
        // The message windows of this run stay in a folder of its own.
        qputenv("XDG_RUNTIME_DIR", m_runtime.path().toLocal8Bit());
    }

    void startsOnLanguagePageWithTitleAndButtons()
    {
        PackageFolder pkg;
        pkg.write(completePackage());
        Wizard w(pkg.path());
        // The language page replaces the plain caption when it is created,
        // which is when the sheet first shows it.
        QCOMPARE(w.sheet().windowTitle(), QStringLiteral("Firmware Upgrader"));
        w.start();
        QCOMPARE(w.sheet().windowTitle(), LoadTextFor(0, 501));
        QCOMPARE(w.sheet().activeIndex(), 0);
        QVERIFY(!w.button("backButton")->isVisible());
        QVERIFY(!w.button("helpButton")->isVisible());
        QTRY_VERIFY(w.button("nextButton")->isEnabled());
        QCOMPARE(w.find<QLabel>("modelNameLabel")->text(), QStringLiteral("Quillar MX-5100"));
        QCOMPARE(w.find<QLabel>("modelLabel")->text(), QStringLiteral("Model:"));
    }

    // Network and USB paths, back and forth, and Next on a list page.
    void pageFlowFollowsThePortChoice()
    {
        PackageFolder pkg;
        pkg.write(completePackage());
        Wizard w(pkg.path());
        w.start();
        QAbstractButton* next = w.button("nextButton");
        QAbstractButton* back = w.button("backButton");
        QTRY_VERIFY(next->isEnabled());

        next->click();
        QCOMPARE(w.sheet().activeIndex(), 1);
        // Shown at once, enabled only once the page's queued request has run.
        QVERIFY(back->isVisible());
        QVERIFY(!back->isEnabled());
        QTRY_VERIFY(back->isEnabled());
        QVERIFY(next->isEnabled());
        QVERIFY(w.find<QRadioButton>("networkRadio")->isChecked());
        QCOMPARE(w.sheet().portChoice(), int(wizard::kPortNetwork));

        // USB: the network list declines and the USB list follows.
        w.find<QRadioButton>("usbRadio")->click();
        QCOMPARE(w.sheet().portChoice(), int(wizard::kPortUsb));
        QVERIFY(!w.find<QRadioButton>("networkRadio")->isChecked());
        next->click();
        QCOMPARE(w.sheet().activeIndex(), 3);
        back->click();
        QCOMPARE(w.sheet().activeIndex(), 1);

        // The choice is whatever was clicked last.
        w.find<QRadioButton>("networkRadio")->click();
        QCOMPARE(w.sheet().portChoice(), int(wizard::kPortNetwork));
        next->click();
        QCOMPARE(w.sheet().activeIndex(), 2);
        QTRY_VERIFY(back->isEnabled() && next->isEnabled());

        // Back twice reaches the language page, where Back is hidden again.
        back->click();
        back->click();
        QCOMPARE(w.sheet().activeIndex(), 0);
        QVERIFY(!back->isVisible());
        QTRY_VERIFY(!back->isEnabled());

        next->click();
        next->click();
        QCOMPARE(w.sheet().activeIndex(), 2);
        // Next on the list page starts its update and the page stays in view.
        QTRY_VERIFY(next->isEnabled());
        next->click();
        QCOMPARE(w.network().startUpdateCalls(), 1);
        QCOMPARE(w.usb().startUpdateCalls(), 0);
        QCOMPARE(w.sheet().activeIndex(), 2);
        QTRY_VERIFY(w.button("finishButton")->isVisible());
        QVERIFY(!next->isVisible());
        QVERIFY(!back->isEnabled());
        QVERIFY(!w.button("cancelButton")->isVisible());

        QSignalSpy finished(&w.sheet(), &QDialog::finished);
        w.button("finishButton")->click();
        QCOMPARE(finished.size(), 1);
        QCOMPARE(finished.at(0).at(0).toInt(), int(QDialog::Accepted));
        QVERIFY(!w.sheet().isVisible());
    }

    void nextOnTheUsbListStartsItsUpdate()
    {
        PackageFolder pkg;
        pkg.write(completePackage());
        Wizard w(pkg.path());
        w.start();
        QAbstractButton* next = w.button("nextButton");
        QTRY_VERIFY(next->isEnabled());
        next->click();
        w.find<QRadioButton>("usbRadio")->click();
        QTRY_VERIFY(next->isEnabled());
        next->click();
        QCOMPARE(w.sheet().activeIndex(), 3);
        QTRY_VERIFY(next->isEnabled());
        next->click();
        QCOMPARE(w.usb().startUpdateCalls(), 1);
        QCOMPARE(w.network().startUpdateCalls(), 0);
        QCOMPARE(w.sheet().activeIndex(), 3);
    }

    // NetDownload 0: the port page is passed over in both directions.
    void netDownloadZeroGoesStraightToUsb()
    {
        PackageFolder pkg;
        pkg.write(completePackage(), 0);
        Wizard w(pkg.path());
        w.start();
        QAbstractButton* next = w.button("nextButton");
        QAbstractButton* back = w.button("backButton");
        QTRY_VERIFY(next->isEnabled());
        next->click();
        QCOMPARE(w.sheet().activeIndex(), 3);
        QCOMPARE(w.sheet().portChoice(), int(wizard::kPortUsb));
        QTRY_VERIFY(back->isEnabled());
        back->click();
        QCOMPARE(w.sheet().activeIndex(), 0);
        QVERIFY(!back->isVisible());
        // The port page's request (Back and Next) came before the language
        // page's: the language page's state wins.
        QTRY_VERIFY(!back->isEnabled());
        QVERIFY(next->isEnabled());
    }

    void cancelAndEscapeEndTheWizard()
    {
        PackageFolder pkg;
        pkg.write(completePackage());
        for (const bool escape : { false, true }) {
            Wizard w(pkg.path());
            w.start();
            QSignalSpy finished(&w.sheet(), &QDialog::finished);
            if (escape)
                QTest::keyClick(&w.sheet(), Qt::Key_Escape);
            else
                w.button("cancelButton")->click();
            QCOMPARE(finished.size(), 1);
            QCOMPARE(finished.at(0).at(0).toInt(), int(QDialog::Rejected));
        }
    }

    // The firmware list and the Next rule, for complete and incomplete packages.
    void firmwareListAndNextRule_data()
    {
        QTest::addColumn<QList<FwFile>>("files");
        QTest::addColumn<QStringList>("sizes");
        QTest::addColumn<bool>("nextOffered");
        QTest::newRow("complete") << completePackage() << QStringList { "5000", "3000" } << true;
        QTest::newRow("one missing among three")
            << QList<FwFile> { { "a.bin", 10 }, { "b.bin", -1 }, { "c.bin", 30 } }
            << QStringList { "10", "0", "30" } << false;
        QTest::newRow("empty file") << QList<FwFile> { { "a.bin", 10 }, { "b.bin", 0 } }
                                    << QStringList { "10", "0" } << false;
        QTest::newRow("declared size, file absent")
            << QList<FwFile> { { "a.bin", -1, 123456 } } << QStringList { "123456" } << true;
        QTest::newRow("no files") << QList<FwFile> {} << QStringList {} << false;
    }

    void firmwareListAndNextRule()
    {
        QFETCH(QList<FwFile>, files);
        QFETCH(QStringList, sizes);
        QFETCH(bool, nextOffered);
        PackageFolder pkg;
        pkg.write(files);
        Wizard w(pkg.path());
        w.start();
        auto* list = w.find<QTreeWidget>("firmwareList");
        QCOMPARE(list->topLevelItemCount(), files.size());
        qint64 total = 0;
        for (int i = 0; i < files.size(); ++i) {
            const QTreeWidgetItem* item = list->topLevelItem(i);
            QCOMPARE(item->text(0), files[i].name);
            QCOMPARE(item->text(1), sizes[i]);
            QCOMPARE(item->text(2), QStringLiteral("2026-11-%1").arg(10 + i));
            total += sizes[i].toLongLong();
        }
        QCOMPARE(w.language().totalSize(), total);
        QCOMPARE(w.sheet().firmwarePackage().rows.size(), std::size_t(files.size()));
        QCOMPARE(list->headerItem()->text(0), QStringLiteral("File Name"));
        QTRY_COMPARE(w.button("nextButton")->isEnabled(), nextOffered);
        // Whatever the package, the language page's state is settled: no Back.
        QVERIFY(!w.button("backButton")->isEnabled());
    }

    // Choosing a language re-texts the title and every page at once; the
    // language names stay in their own languages.
    void languageSwitchRetextsEveryPage()
    {
        PackageFolder pkg;
        pkg.write(completePackage());
        Wizard w(pkg.path());
        w.start();
        auto* combo = w.find<QComboBox>("languageCombo");
        QCOMPARE(combo->count(), kLanguageCount);
        QCOMPARE(combo->currentIndex(), 0);
        const QStringList names = [&] {
            QStringList n;
            for (int i = 0; i < combo->count(); ++i)
                n << combo->itemText(i);
            return n;
        }();
        QCOMPARE(names.first(), QStringLiteral("English"));
        QCOMPARE(names.last(), QStringLiteral("简体中文"));

        for (const int language : { 3, 9, 0 }) {
            combo->setCurrentIndex(language);
            QCOMPARE(w.settings().m_iLanguage, language);
            QCOMPARE(w.sheet().windowTitle(), LoadTextFor(language, 501));
            QCOMPARE(w.find<QLabel>("modelLabel")->text(), LoadTextFor(language, 102));
            QCOMPARE(w.find<QLabel>("languageHint")->text(), LoadTextFor(language, 108));
            QCOMPARE(w.find<QGroupBox>("languageGroup")->title(), LoadTextFor(language, 142));
            QCOMPARE(w.find<QTreeWidget>("firmwareList")->headerItem()->text(2), LoadTextFor(language, 119));
            // The pages not shown yet are made when first shown, in the language then chosen.
            QVERIFY(!w.find<QGroupBox>("portGroup"));
            for (int i = 0; i < combo->count(); ++i)
                QCOMPARE(combo->itemText(i), names[i]);
        }

        // Going on and coming back keeps the language and the list.
        combo->setCurrentIndex(3);
        QTRY_VERIFY(w.button("nextButton")->isEnabled());
        w.button("nextButton")->click();
        QCOMPARE(w.find<QGroupBox>("portGroup")->title(), LoadTextFor(3, 143));
        QCOMPARE(w.find<QLabel>("usbNote")->text(), LoadTextFor(3, 112));
        w.button("backButton")->click();
        QCOMPARE(combo->currentIndex(), 3);
        // A page made already takes a new language at once, before it is next shown.
        combo->setCurrentIndex(9);
        QCOMPARE(w.find<QGroupBox>("portGroup")->title(), LoadTextFor(9, 143));
        QCOMPARE(w.find<QRadioButton>("networkRadio")->text(), LoadTextFor(9, 109));
        combo->setCurrentIndex(3);
        QCOMPARE(w.find<QTreeWidget>("firmwareList")->topLevelItemCount(), 2);
        QCOMPARE(w.sheet().windowTitle(), LoadTextFor(3, 501));
    }

    void configuredLanguageIsTheStart_data()
    {
        QTest::addColumn<int>("setting");
        QTest::addColumn<int>("comboIndex");
        QTest::addColumn<int>("language");
        QTest::newRow("German") << 3 << 3 << 3;
        QTest::newRow("Chinese") << 9 << 9 << 9;
        QTest::newRow("out of range") << 12 << -1 << 0;
    }

    void configuredLanguageIsTheStart()
    {
        QFETCH(int, setting);
        QFETCH(int, comboIndex);
        QFETCH(int, language);
        PackageFolder pkg;
        pkg.write(completePackage(), 1, setting);
        Wizard w(pkg.path());
        w.start();
        QCOMPARE(w.find<QComboBox>("languageCombo")->currentIndex(), comboIndex);
        QCOMPARE(w.sheet().windowTitle(), LoadTextFor(language, 501));
        QTRY_VERIFY(w.button("nextButton")->isEnabled());
        w.button("nextButton")->click();
        QCOMPARE(w.find<QRadioButton>("usbRadio")->text(), LoadTextFor(language, 110));
    }

    // The instance message restores and raises the sheet; other messages do not.
    void instanceMessageBringsTheSheetBack()
    {
        PackageFolder pkg;
        pkg.write(completePackage());
        Wizard w(pkg.path());
        w.start();
        const std::string name = "XX_FWDL_7E57_0001";
        QVERIFY(w.sheet().ListenForInstanceMessage(QString::fromStdString(name)));
        w.sheet().showMinimized();
        QVERIFY(w.sheet().isMinimized());

        QVERIFY(platform::broadcastMessage(platform::registerWindowMessage("XX_FWDL_7E57_0002"), 0, 0) >= 1);
        QVERIFY(platform::broadcastMessage(1025, 0, 0) >= 1);
        QCoreApplication::processEvents(); // reads both
        QVERIFY(w.sheet().isMinimized());

        QVERIFY(platform::broadcastMessage(platform::registerWindowMessage(name), 0, 0) >= 1);
        QTRY_VERIFY(!w.sheet().isMinimized());
        QVERIFY(w.sheet().isVisible());
    }

    // The hook the list pages' tests answer their error boxes with.
    void messageBoxAnswererAnswersTheModalBox()
    {
        wiztest::MessageBoxAnswerer answer(QMessageBox::Ok);
        const auto clicked = QMessageBox::critical(nullptr, LoadTextFor(0, 900), LoadTextFor(0, 910));
        QVERIFY(answer.answered());
        QCOMPARE(clicked, QMessageBox::Ok);
        QCOMPARE(answer.title(), QStringLiteral("Error"));
        QCOMPARE(answer.text(), LoadTextFor(0, 910));
    }

    void bringWindowToFrontOfNothingIsZero() { QCOMPARE(wizard::BringWindowToFront(nullptr), 0); }
};

QTEST_MAIN(WizardFlowTest)
#include "WizardFlowTest.moc"
