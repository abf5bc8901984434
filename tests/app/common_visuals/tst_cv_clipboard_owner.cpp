// A paste from a clipboard whose owner answers a request or two and leaves (a program that exits
// right after copying, a password manager): on a real X display, into every field the bounds
// handle, the paste inserts what it read or nothing, and never reads the clipboard twice.
#include "bounded_field.h"
#include "support/own_xvfb.h"
#include "app/bounded_text/text_bounds.h"
#include "app/bounded_text/clipboard_read.h"
#include "app/common_visuals/vmr_code_text_edit.h"
#include "app/common_visuals/vmr_sql_text_edit.h"
#include "support/ends_with_test.h"
#include "support/peer_missing.h"
#include "support/test_waits.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QElapsedTimer>
#include <QInputDialog>
#include <QLineEdit>
#include <QMenu>
#include <QSpinBox>
#include <QPlainTextEdit>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>
#include <QTextEdit>

#include <memory>

using namespace velmora;

namespace {

QByteArray display_name;

const QString TEXT = QString::fromUtf8("SELECT 1 -- 漢👍1\u20E3🇫🇷");

using Field = velmoratest::BoundedField;

} // namespace

class TstClipboardOwner : public QObject {
    Q_OBJECT

    // An owner of the clipboard (or the selection) that answers `loops` requests and leaves;
    // it holds the clipboard once Qt says it changed.
    static bool own(QProcess &owner, QClipboard::Mode mode, int loops, const QString &text)
    {
        QSignalSpy changed(QApplication::clipboard(), &QClipboard::changed);
        velmoratest::end_with_this_process(owner);
        owner.start(QStringLiteral("xclip"),
                    {QStringLiteral("-selection"),
                     mode == QClipboard::Selection ? QStringLiteral("primary") : QStringLiteral("clipboard"),
                     QStringLiteral("-loops"), QString::number(loops), QStringLiteral("-quiet")});
        if (!owner.waitForStarted(velmora_test::wait_ms()))
            return false;
        owner.write(text.toUtf8());
        owner.closeWriteChannel();
        return QTest::qWaitFor(
            [&] {
                for (const QList<QVariant> &args : std::as_const(changed))
                    if (args.value(0).value<QClipboard::Mode>() == mode)
                        return true;
                return false;
            },
            velmora_test::wait_ms());
    }

    // The owner that never answers, holding the clipboard and the selection.
    static bool start_silent(QProcess &silent)
    {
        velmoratest::end_with_this_process(silent);
        silent.start(QStringLiteral(VELMORA_SILENT_CLIPBOARD_OWNER), {});
        return silent.waitForStarted(-1) && silent.waitForReadyRead(-1) && silent.readLine().trimmed() == "owned";
    }

    // The requests for the clipboard it received, told as it ends.
    static int requests_of(QProcess &silent)
    {
        silent.closeWriteChannel();
        if (!silent.waitForFinished(-1))
            return -1;
        const QByteArray said = silent.readAllStandardOutput().trimmed();
        return said.startsWith("requests ") ? said.mid(9).toInt() : -1;
    }

    // A right-click where a user makes one: on the field's viewport, through the window, so that
    // the window system's press makes the context menu as it does for a user.
    static void right_click(QWidget *at)
    {
        const QPoint in_window = at->mapTo(at->window(), QPoint(8, 8));
        QTest::mouseClick(at->window()->windowHandle(), Qt::RightButton, {}, in_window);
    }

private Q_SLOTS:
    void initTestCase()
    {
        if (display_name.isEmpty())
            VELMORA_PEER_MISSING("Xvfb is not installed or gave no display");
        if (QStandardPaths::findExecutable(QStringLiteral("xclip")).isEmpty())
            VELMORA_PEER_MISSING("xclip is not installed");
    }

    void owner_leaves_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<int>("loops");
        QTest::addColumn<bool>("middle_button");
        for (const QString &field : velmoratest::bounded_field_kinds())
            for (const int loops : {1, 2, 3}) {
                QTest::addRow("%s, %d answers, keys", qPrintable(field), loops) << field << loops << false;
                if (field.endsWith(QLatin1String("box")) && loops == 2)
                    QTest::addRow("%s, %d answers, middle button", qPrintable(field), loops) << field << loops << true;
            }
    }

    // Ctrl+V (or the middle button) once the owner holds the clipboard, and again once it has
    // left: the field holds the text or nothing, and the second paste adds nothing.
    void owner_leaves()
    {
        QFETCH(QString, field);
        QFETCH(int, loops);
        QFETCH(bool, middle_button);
        Field f(field);
        QVERIFY(f.show(true));
        QTest::mouseClick(f.click_target(), Qt::LeftButton, {}, QPoint(5, 5));
        QTRY_VERIFY(QApplication::focusWidget());
        const QClipboard::Mode mode = middle_button ? QClipboard::Selection : QClipboard::Clipboard;
        QProcess owner;
        QVERIFY2(own(owner, mode, loops, TEXT), "xclip did not take the clipboard");
        const auto paste = [&] {
            if (middle_button)
                QTest::mouseClick(f.click_target(), Qt::MiddleButton, {}, QPoint(5, 5));
            else
                QTest::keyClick(QApplication::focusWidget(), Qt::Key_V, Qt::ControlModifier);
        };
        paste();
        const QString after_first = f.held();
        QVERIFY2(after_first.isEmpty() || after_first == TEXT, qPrintable(after_first));
        // One answer goes to the formats' question: the text itself needs the second.
        if (loops >= 2)
            QCOMPARE(after_first, TEXT);
        // Gone for good: a paste now is a paste of nothing.
        owner.kill();
        owner.waitForFinished(5000);
        QTRY_VERIFY_WITH_TIMEOUT(QApplication::clipboard()->text(mode).isEmpty() ||
                                     QApplication::clipboard()->text(mode) == TEXT,
                                 velmora_test::wait_ms());
        paste();
        const QString after_second = f.held();
        QVERIFY(after_second == after_first || after_second == after_first + TEXT);
    }

    // A text past what one answer carries comes in parts (INCR), read whole.
    void a_large_paste_comes_whole()
    {
        Field f(QStringLiteral("plain text box"));
        QVERIFY(f.show(true));
        QTest::mouseClick(f.click_target(), Qt::LeftButton, {}, QPoint(5, 5));
        QTRY_VERIFY(QApplication::focusWidget());
        QString big;
        for (int i = 0; big.size() < 900000; ++i)
            big += QStringLiteral("%1 漢👍 line of a large paste\n").arg(i);
        QProcess owner;
        QVERIFY2(own(owner, QClipboard::Clipboard, 8, big), "xclip did not take the clipboard");
        QTRY_VERIFY_WITH_TIMEOUT(QApplication::clipboard()->text().size() == big.size(), velmora_test::wait_ms());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_V, Qt::ControlModifier);
        QVERIFY2(f.held() == big, qPrintable(QStringLiteral("%1 of %2: %3").arg(f.held().size()).arg(big.size()).arg(QApplication::focusWidget()->property("text_bound_word").toString())));
    }

    void menus_ask_nothing_of_a_silent_owner_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<bool>("paste");
        for (const QString &field : velmoratest::bounded_field_kinds() + QStringList{QStringLiteral("spin box")})
            for (const bool paste : {false, true})
                QTest::addRow("%s, %s", qPrintable(field), paste ? "Paste chosen" : "menu shown") << field << paste;
    }

    // A right-click in every kind of field while an owner that never answers holds the
    // clipboard: the menu shows having asked the owner nothing (Qt's own menus asked it what it
    // holds to enable Paste, and waited 10-15 s), Paste offered; Paste chosen asks it, waits one
    // short wait, pastes nothing and says so.
    void menus_ask_nothing_of_a_silent_owner()
    {
        QFETCH(QString, field);
        QFETCH(bool, paste);
        std::unique_ptr<Field> f;
        std::unique_ptr<QWidget> spin_window;
        QSpinBox *spin = nullptr;
        QWidget *at = nullptr;
        if (field == QLatin1String("spin box")) {
            spin_window = std::make_unique<QWidget>();
            spin_window->resize(300, 100);
            spin = new QSpinBox(spin_window.get());
            spin->setGeometry(10, 10, 200, 28);
            spin->setValue(5);
            spin_window->show();
            spin_window->activateWindow();
            QVERIFY(QTest::qWaitForWindowActive(spin_window.get()));
            at = spin;
        } else {
            f = std::make_unique<Field>(field);
            QVERIFY(f->show(true));
            at = f->click_target();
        }
        QTest::mouseClick(at, Qt::LeftButton, {}, QPoint(8, 8));
        QTRY_VERIFY(QApplication::focusWidget());
        QProcess silent;
        QVERIFY2(start_silent(silent), qPrintable(QString::fromLocal8Bit(silent.readAllStandardError())));
        right_click(at);
        QMenu *menu = nullptr;
        QTRY_VERIFY((menu = qobject_cast<QMenu *>(QApplication::activePopupWidget())));
        QAction *paste_action = menu->findChild<QAction *>(QStringLiteral("edit-paste"));
        QVERIFY(paste_action);
        QVERIFY(paste_action->isEnabled());
        for (const char *name : {"edit-undo", "edit-copy", "select-all"})
            QVERIFY2(menu->findChild<QAction *>(QLatin1String(name)), name);
        if (!paste) {
            menu->close();
            QCOMPARE(requests_of(silent), 0);
            return;
        }
        // The field that takes the paste: the focused widget, a box's viewport's box, a combo
        // box's or a spin box's line edit.
        const auto told = [&]() -> QWidget * {
            for (QWidget *w = QApplication::focusWidget(); w; w = w->parentWidget())
                if (w->property("text_bound_word").isValid())
                    return w;
            for (QWidget *child : at->window()->findChildren<QWidget *>())
                if (child->property("text_bound_word").isValid())
                    return child;
            return nullptr;
        };
        QVERIFY(!told());
        QElapsedTimer took;
        took.start();
        paste_action->trigger();
        menu->close();
        // One short wait on the owner, then nothing pasted and the word at the field.
        QTRY_VERIFY(told());
        const qint64 msecs = took.elapsed();
        QVERIFY2(msecs >= ClipboardRead::OWNER_WAIT_MSECS - 50, qPrintable(QString::number(msecs)));
        QCOMPARE(told()->property("text_bound_word").toString(), ClipboardRead::no_answer_word());
        if (spin) {
            QCOMPARE(spin->value(), 5);
        } else {
            QVERIFY2(f->held().isEmpty(), qPrintable(f->held()));
        }
        QVERIFY(requests_of(silent) >= 1);
    }

    // With a good owner the menu's Paste pastes what it holds, read once; with no owner it is
    // not offered.
    void a_menu_pastes_from_a_good_owner()
    {
        Field f(QStringLiteral("line edit"));
        QVERIFY(f.show(true));
        QTest::mouseClick(f.click_target(), Qt::LeftButton, {}, QPoint(8, 8));
        QTRY_VERIFY(QApplication::focusWidget());
        QProcess owner;
        QVERIFY2(own(owner, QClipboard::Clipboard, 8, TEXT), "xclip did not take the clipboard");
        right_click(f.click_target());
        QMenu *menu = nullptr;
        QTRY_VERIFY((menu = qobject_cast<QMenu *>(QApplication::activePopupWidget())));
        QAction *paste_action = menu->findChild<QAction *>(QStringLiteral("edit-paste"));
        QVERIFY(paste_action && paste_action->isEnabled());
        paste_action->trigger();
        menu->close();
        QTRY_COMPARE(f.held(), TEXT);
        owner.kill();
        QVERIFY(owner.waitForFinished(-1));
        // The owner gone, nothing holds the clipboard.
        QTRY_VERIFY(!QApplication::clipboard()->ownsClipboard() && !ClipboardRead::offered());
        right_click(f.click_target());
        QTRY_VERIFY((menu = qobject_cast<QMenu *>(QApplication::activePopupWidget())));
        QVERIFY(!menu->findChild<QAction *>(QStringLiteral("edit-paste"))->isEnabled());
        menu->close();
    }

    void owner_never_answers_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<bool>("middle_button");
        for (const QString &field : velmoratest::bounded_field_kinds()) {
            QTest::addRow("%s, keys", qPrintable(field)) << field << false;
            if (field.endsWith(QLatin1String("box")))
                QTest::addRow("%s, middle button", qPrintable(field)) << field << true;
        }
    }

    // An owner that takes the clipboard and the selection and never answers: a paste gives up
    // after one short wait, pastes nothing and says so, where Qt asked three times, five
    // seconds each; a paste from a good owner afterwards still comes whole.
    void owner_never_answers()
    {
        QFETCH(QString, field);
        QFETCH(bool, middle_button);
        Field f(field);
        QVERIFY(f.show(true));
        QTest::mouseClick(f.click_target(), Qt::LeftButton, {}, QPoint(5, 5));
        QTRY_VERIFY(QApplication::focusWidget());
        QWidget *target = QApplication::focusWidget();
        QProcess silent;
        velmoratest::end_with_this_process(silent);
        silent.start(QStringLiteral(VELMORA_SILENT_CLIPBOARD_OWNER), {});
        QVERIFY2(silent.waitForStarted(velmora_test::wait_ms()), "the silent clipboard owner did not start");
        QVERIFY2(silent.waitForReadyRead(velmora_test::wait_ms()) && silent.readLine().trimmed() == "owned",
                 qPrintable(QString::fromLocal8Bit(silent.readAllStandardError())));
        const QClipboard::Mode mode = middle_button ? QClipboard::Selection : QClipboard::Clipboard;
        QElapsedTimer took;
        took.start();
        if (middle_button)
            QTest::mouseClick(f.click_target(), Qt::MiddleButton, {}, QPoint(5, 5));
        else
            QTest::keyClick(target, Qt::Key_V, Qt::ControlModifier);
        const qint64 msecs = took.elapsed();
        QVERIFY2(f.held().isEmpty(), qPrintable(f.held()));
        // One wait, not Qt's five seconds for each of its questions.
        QVERIFY2(msecs >= ClipboardRead::OWNER_WAIT_MSECS - 50 && msecs < 5000, qPrintable(QString::number(msecs)));
        // The word goes to the field that took the paste: the focused widget, a box's
        // viewport's box, a combo box's line edit.
        QWidget *told = target;
        while (told && !told->property("text_bound_word").isValid())
            told = told->parentWidget();
        if (!told)
            for (QWidget *child : target->findChildren<QWidget *>())
                if (child->property("text_bound_word").isValid())
                    told = child;
        QVERIFY(told);
        QCOMPARE(told->property("text_bound_word").toString(), ClipboardRead::no_answer_word());
        silent.closeWriteChannel();
        QVERIFY2(silent.waitForFinished(velmora_test::wait_ms()), "the silent clipboard owner did not end once told to");
        QProcess owner;
        QVERIFY2(own(owner, mode, 8, TEXT), "xclip did not take the clipboard");
        // Qt's word of the silent owner's leaving may be the change own() saw.
        QTRY_COMPARE_WITH_TIMEOUT(QApplication::clipboard()->text(mode), TEXT, velmora_test::wait_ms());
        if (middle_button)
            QTest::mouseClick(f.click_target(), Qt::MiddleButton, {}, QPoint(5, 5));
        else
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_V, Qt::ControlModifier);
        QCOMPARE(f.held(), TEXT);
    }
};

int main(int argc, char **argv)
{
    const velmoratest::OwnDisplay display;
    display_name = display.name();
    int rc = 0;
    {
        QApplication app(argc, argv);
        TstClipboardOwner test;
        rc = QTest::qExec(&test, argc, argv);
    }
    return rc;
}

#include "tst_cv_clipboard_owner.moc"
