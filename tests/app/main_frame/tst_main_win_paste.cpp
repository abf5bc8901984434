// The main window's Paste (Ctrl+V on the window, the grid's key, and the menu's item) while an
// owner that never answers holds the clipboard, on a display of the test's own: one short wait,
// then the window says the owner did not answer, where it waited 15 s and said "Nothing to
// paste". A good owner's table still comes in as a sheet.
#include "main_win_support.h"

#include "app/pane_hub/test_kinds.h"

#include "app/bounded_text/clipboard_read.h"
#include "support/ends_with_test.h"
#include "support/modal_box_driver.h"
#include "support/own_xvfb.h"
#include "support/peer_missing.h"

#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTabWidget>
#include <QtTest>

using namespace velmora;
using velmora::test::ModalBoxDriver;

namespace {

QByteArray display_name;

} // namespace

class TstMainWinPaste : public QObject {
    Q_OBJECT

    static bool start_silent(QProcess &silent)
    {
        velmoratest::end_with_this_process(silent);
        silent.start(QStringLiteral(VELMORA_SILENT_CLIPBOARD_OWNER), {});
        return silent.waitForStarted(-1) && silent.waitForReadyRead(-1) && silent.readLine().trimmed() == "owned";
    }

    // Pastes by the key or the menu's item, as a user does.
    static void paste(MainWin &w, bool by_menu)
    {
        if (!by_menu) {
            QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &w, Qt::Key_V, Qt::ControlModifier);
            return;
        }
        QMenuBar *bar = w.menubar;
        QTest::mouseClick(bar, Qt::LeftButton, {}, bar->actionGeometry(w.menu_file->menuAction()).center());
        QTRY_VERIFY(w.menu_file->isVisible());
        QTest::mouseClick(w.menu_file, Qt::LeftButton, {}, w.menu_file->actionGeometry(w.action_paste_menu).center());
    }

private Q_SLOTS:
    void initTestCase()
    {
        if (display_name.isEmpty())
            VELMORA_PEER_MISSING("Xvfb is not installed or gave no display");
        if (QStandardPaths::findExecutable(QStringLiteral("xclip")).isEmpty())
            VELMORA_PEER_MISSING("xclip is not installed");
    }

    void a_silent_owner_is_told_data()
    {
        QTest::addColumn<bool>("by_menu");
        QTest::newRow("Ctrl+V") << false;
        QTest::newRow("File > Paste") << true;
    }

    void a_silent_owner_is_told()
    {
        QFETCH(bool, by_menu);
        auto w = mwtest::make_window();
        w->pane_hub->creators.sheet_pane = [](const SheetPaneArgs &a) -> std::shared_ptr<SheetPaneBase> {
            return make_tab<test::TestSheet>(test::KindKnobs{}, a);
        };
        w->resize(1100, 720);
        w->show();
        w->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(w.get()));
        // The tabs' place has the keys, as a worksheet's grid has them: no text field takes them.
        w->turn_welcome_screen_off();
        w->tab_holder->setFocus();
        QTRY_VERIFY(QApplication::focusWidget() && !qobject_cast<QLineEdit *>(QApplication::focusWidget()));
        QProcess silent;
        QVERIFY(start_silent(silent));
        ModalBoxDriver boxes;
        const int tabs = w->tab_holder->count();
        QElapsedTimer took;
        took.start();
        paste(*w, by_menu);
        QTRY_COMPARE(boxes.count(), 1);
        QVERIFY2(took.elapsed() >= ClipboardRead::OWNER_WAIT_MSECS - 50, qPrintable(QString::number(took.elapsed())));
        QCOMPARE(boxes.last().text, ClipboardRead::no_answer_word());
        QCOMPARE(w->tab_holder->count(), tabs);
        silent.closeWriteChannel();
        QVERIFY(silent.waitForFinished(-1));

        // A good owner's table comes in whole, in a sheet of its own.
        QProcess owner;
        velmoratest::end_with_this_process(owner);
        QSignalSpy changed(QApplication::clipboard(), &QClipboard::changed);
        owner.start(QStringLiteral("xclip"), {QStringLiteral("-selection"), QStringLiteral("clipboard"),
                                              QStringLiteral("-loops"), QStringLiteral("8"), QStringLiteral("-quiet")});
        QVERIFY(owner.waitForStarted(-1));
        owner.write("name\tunits\nvalve\t3\npump\t5\n");
        owner.closeWriteChannel();
        QTRY_COMPARE(QApplication::clipboard()->text(), QStringLiteral("name\tunits\nvalve\t3\npump\t5\n"));
        w->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(w.get()));
        paste(*w, by_menu);
        QTRY_COMPARE(w->tab_holder->count(), tabs + 1);
        QCOMPARE(boxes.count(), 1);
        owner.kill();
        owner.waitForFinished(-1);
    }
};

int main(int argc, char **argv)
{
    const velmoratest::OwnDisplay display;
    display_name = display.name();
    int rc = 0;
    {
        QApplication app(argc, argv);
        TstMainWinPaste test;
        rc = QTest::qExec(&test, argc, argv);
    }
    return velmoracore::end_threads(rc);
}

#include "tst_main_win_paste.moc"
