/*
 * Checks three modal dialogs with Qt Test: one that shows a log and can open a terminal to follow
 * it, one with version details, and one for editing text. Tests of a dialog's answer queue a click
 * or key press on a zero timer and then call exec(), since exec() blocks until the dialog ends.
 * Functions ending in _data supply rows to the test of the same name. Platform overrides and the
 * terminal program are static state shared by the tests, so cleanup() resets them after each run.
 * Command lines and header texts are checked as plain values, without opening a window.
 */
#include "worksheet/prep_prompts/about_dialog.h"
#include "app/bounded_text/text_bounds.h"
#include "worksheet/prep_prompts/activity_log_dialog.h"
#include "worksheet/prep_prompts/flex_edit_dialog.h"

#include "appdefs/app_def.h"
#include "core/base/vmr_error.h"
#include "core/os/os_helper.h"
#include "support/modal_box_driver.h"

#include <QClipboard>
#include <QDialogButtonBox>
#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

using namespace velmora;
using velmora::test::ModalBoxDriver;

namespace {

// Runs the dialog modally and presses a button of its box (NoButton: Escape).
int run(ActivityLogDialog &dialog, QDialogButtonBox::StandardButton press)
{
    // The press has to be queued before exec(), which does not return until the dialog is
    // finished. The zero timer fires once the dialog's event loop runs, so the button is clicked
    // on an open dialog. Capturing by reference holds because run() stays inside exec() while the
    // lambda executes.
    QTimer::singleShot(0, &dialog, [&]() {
        if (press == QDialogButtonBox::NoButton)
            QTest::keyClick(&dialog, Qt::Key_Escape);
        else
            dialog.ui.buttonBox->button(press)->click();
    });
    return dialog.exec();
}

} // namespace

class tst_PrepPrompts : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Qt Test calls this after each test function and each data row, also when one fails. The
    // values are static, so without the reset a forced platform or a replaced terminal program
    // would leak into the next test.
    void cleanup()
    {
        velmoracore::OSHelper::set_is_mac_override(std::nullopt);
        velmoracore::OSHelper::set_is_windows_override(std::nullopt);
        ActivityLogDialog::live_logs_program.clear();
    }

    void activity_log_shows_the_text_at_its_end()
    {
        // 500 lines are meant to be more than the text box can show at once, so that there is
        // something to scroll.
        QString text;
        for (int i = 0; i < 500; ++i)
            text += QStringLiteral("line %1\n").arg(i);
        // Declared before the dialog so that it is destroyed after it. A QWidget deletes the
        // children it still has, and the dialog lives on the stack, so the reverse order would
        // delete it wrongly.
        QWidget parent;
        ActivityLogDialog dialog(&parent, text);
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Activity Log"));
        QCOMPARE(dialog.parentWidget(), &parent);
        QCOMPARE(dialog.ui.activityLogsTextEdit->toPlainText(), text);
        QScrollBar *bar = dialog.ui.activityLogsTextEdit->verticalScrollBar();
        // Without a scroll range the next comparison would pass as 0 == 0 and prove nothing about
        // the view starting at the end.
        QVERIFY(bar->maximum() > 0);
        QCOMPARE(bar->value(), bar->maximum());
        QCOMPARE(dialog.ui.activityLogsTextEdit->font().family(), QStringLiteral("Courier New"));
        // A bare form built by the same setup function gives the font size before the dialog
        // changes it. The check is then relative, one point larger, and does not depend on the
        // default font of the machine.
        QDialog plain;
        Ui_HistoryForm base;
        setup_history_form(base, &plain);
        QCOMPARE(dialog.ui.activityLogsTextEdit->font().pointSize(), base.activityLogsTextEdit->font().pointSize() + 1);
        QVERIFY(!dialog.windowIcon().isNull());
        QVERIFY(!dialog.save_clicked);

        ActivityLogDialog titled(nullptr, QString(), QStringLiteral("Cloud Worker Log"));
        QCOMPARE(titled.windowTitle(), QStringLiteral("Cloud Worker Log"));
        QVERIFY(titled.ui.activityLogsTextEdit->toPlainText().isEmpty());
    }

    // A logged line longer than a box lays out (a formula over a 10,000-keycap column name) shows
    // its start and how much more there is, whatever its characters; the others show whole.
    void activity_log_bounds_a_long_line()
    {
        // Both strings hold 5,000 visible characters made of several code units each: a keycap is
        // 2 UTF-16 units (10,000 in total), a flag is 4 (20,000 in total). A limit counted in
        // units, or a cut inside a pair, would behave differently on the two.
        QString keycaps, flags;
        for (int i = 0; i < 5'000; ++i)
            keycaps += QString::fromUtf8("1\u20E3"), flags += QString::fromUtf8("🇫🇷");
        // Five lines, each ended by a newline: two short ones, two far too long and one of 999
        // letters that must stay whole.
        const QString text = QStringLiteral("INFO start\nINFO Formula: ") + keycaps + QStringLiteral("\nINFO ") + flags
                             + QStringLiteral("\n") + QString(999, QLatin1Char('a')) + QStringLiteral("\nINFO done\n");
        ActivityLogDialog dialog(nullptr, text);
        const QStringList lines = dialog.ui.activityLogsTextEdit->toPlainText().split(QLatin1Char('\n'));
        // Five newlines split into six pieces, the last one empty, so shortening a line neither
        // adds nor drops a line break.
        QCOMPARE(lines.size(), 6);
        QCOMPARE(lines[0], QStringLiteral("INFO start"));
        for (const QString &line : {lines[1], lines[2]}) {
            // Length is counted in clusters, that is in visible characters. The extra 60 leaves
            // room for the notice appended after the cut, whose ending the next check looks for.
            QVERIFY2(TextBounds::clusters(line) <= TextBounds::SHOWN_CLUSTERS + 60, qPrintable(QString::number(line.size())));
            QVERIFY2(line.endsWith(QStringLiteral(" more characters: Save writes the whole line]")), qPrintable(line.right(60)));
        }
        QVERIFY(lines[1].startsWith(QStringLiteral("INFO Formula: 1\u20E31\u20E3")));
        QCOMPARE(lines[3], QString(999, QLatin1Char('a')));
        QCOMPARE(lines[4], QStringLiteral("INFO done"));
        QCOMPARE(lines[5], QString());
        // A copy takes the log behind the selection: shortened lines whole, by keys.
        dialog.show();
        // Key presses go to the widget with focus, and there is none until the window is active,
        // so both activation and focus are awaited before the first key.
        QVERIFY(QTest::qWaitForWindowActive(&dialog));
        dialog.ui.activityLogsTextEdit->setFocus();
        QTRY_COMPARE(QApplication::focusWidget(), dialog.ui.activityLogsTextEdit);
        const auto keys = [](std::initializer_list<QKeyCombination> presses) {
            for (const QKeyCombination k : presses)
                QTest::keyClick(QApplication::focusWidget(), k.key(), k.keyboardModifiers());
        };
        const auto copied = [&] {
            // Cleared first so that a copy that does nothing yields an empty text instead of the
            // result of the previous copy.
            QApplication::clipboard()->clear();
            keys({Qt::ControlModifier | Qt::Key_C});
            return QApplication::clipboard()->text();
        };
        // The box displays shortened lines, yet the copy has to equal the full log, including the
        // parts that are not displayed.
        keys({Qt::ControlModifier | Qt::Key_A});
        QCOMPARE(copied(), text);
        // Moves to the start of the second line, then six places right, past "INFO F". Each of
        // these is a single unit, so the position in the display equals the one in the log. The
        // selection runs to the end of the text. The first newline is at index 10, so the expected
        // copy starts at 10 + 1 + 6 = 17.
        keys({Qt::ControlModifier | Qt::Key_Home, QKeyCombination(Qt::Key_Down)});
        for (int i = 0; i < 6; ++i)
            keys({QKeyCombination(Qt::Key_Right)});
        keys({Qt::ShiftModifier | Qt::ControlModifier | Qt::Key_End});
        QCOMPARE(copied(), text.mid(text.indexOf(QLatin1Char('\n')) + 1 + 6));
        // The text ends with a newline, so the end is an empty sixth line and one step up lands at
        // the start of "INFO done". The selection stops at the line's end, so no newline is
        // copied.
        keys({Qt::ControlModifier | Qt::Key_End, QKeyCombination(Qt::Key_Up), Qt::ShiftModifier | Qt::Key_End});
        QCOMPARE(copied(), QStringLiteral("INFO done"));
    }

    void activity_log_answers_data()
    {
        QTest::addColumn<int>("press");
        QTest::addColumn<int>("result");
        QTest::addColumn<bool>("saved");
        // Save and Ok both end the dialog as accepted, so only save_clicked tells a caller that
        // the log is to be written. In the last row NoButton makes run() press Escape.
        QTest::newRow("save") << int(QDialogButtonBox::Save) << int(QDialog::Accepted) << true;
        QTest::newRow("ok") << int(QDialogButtonBox::Ok) << int(QDialog::Accepted) << false;
        QTest::newRow("escape") << int(QDialogButtonBox::NoButton) << int(QDialog::Rejected) << false;
    }

    void activity_log_answers()
    {
        QFETCH(int, press);
        QFETCH(int, result);
        QFETCH(bool, saved);
        ActivityLogDialog dialog(nullptr, QString()); // also with an empty text
        QCOMPARE(run(dialog, QDialogButtonBox::StandardButton(press)), result);
        QCOMPARE(dialog.save_clicked, saved);
    }

    void live_logs_button_data()
    {
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QString>("os");
        QTest::addColumn<bool>("shown");
        // The button needs both the caller's request and a platform with a known terminal command.
        // The linux row stands for neither platform.
        QTest::newRow("not enabled, mac") << false << "mac" << false;
        QTest::newRow("not enabled, windows") << false << "windows" << false;
        QTest::newRow("enabled, linux") << true << "linux" << false;
        QTest::newRow("enabled, mac") << true << "mac" << true;
        QTest::newRow("enabled, windows") << true << "windows" << true;
    }

    void live_logs_button()
    {
        QFETCH(bool, enabled);
        QFETCH(QString, os);
        QFETCH(bool, shown);
        // Both overrides are set for each row, so the result does not depend on the machine
        // running the tests; for linux both become false.
        velmoracore::OSHelper::set_is_mac_override(os == QLatin1String("mac"));
        velmoracore::OSHelper::set_is_windows_override(os == QLatin1String("windows"));
        ActivityLogDialog dialog(nullptr, QStringLiteral("x"), QStringLiteral("Log"), enabled);
        // The dialog is never shown here, so isVisible() would be false for the button in all
        // rows. isHidden() reports whether the button itself was hidden.
        QCOMPARE(!dialog.ui.live_logs_button->isHidden(), shown);
    }

    void live_logs_commands()
    {
        // The flags are Windows first, then mac. Inside a single-quoted PowerShell string a quote
        // is written twice, so o'neil becomes o''neil, while backslashes stay as they are.
        const QString win_path = QStringLiteral("C:\\Users\\o'neil\\.velmora\\logs\\velmora.log");
        const auto win = ActivityLogDialog::live_logs_command(true, false, win_path);
        QCOMPARE(win.program, QStringLiteral("powershell"));
        QCOMPARE(win.arguments,
                 QStringList({"-NoProfile", "-NoExit", "-Command",
                              "Get-Content -LiteralPath 'C:\\Users\\o''neil\\.velmora\\logs\\velmora.log' -Wait"}));

        // Two layers of quoting apply in order. For the shell, the quote in o'neil closes the
        // word, adds an escaped quote and reopens it: o'\''neil. For the AppleScript string, each
        // backslash and double quote then gets a backslash, giving o'\\''neil and \"b\". Swapping
        // the layers would give a different command. The C++ literals below escape all of this
        // once more.
        const QString mac_path = QStringLiteral("/Users/a \"b\"/o'neil/.velmora/logs/velmora.log");
        const auto mac = ActivityLogDialog::live_logs_command(false, true, mac_path);
        QCOMPARE(mac.program, QStringLiteral("osascript"));
        QCOMPARE(mac.arguments.size(), 2);
        QCOMPARE(mac.arguments.at(0), QStringLiteral("-e"));
        // The path is one single-quoted word for Terminal's shell, inside an AppleScript string.
        QCOMPARE(mac.arguments.at(1),
                 QStringLiteral("tell app \"Terminal\" to do script \"tail -f '/Users/a \\\"b\\\"/o'\\\\''neil/"
                                ".velmora/logs/velmora.log'\""));

        // With neither platform flag set there is no command to build, and the error must carry
        // exactly this message. QFAIL is reached only if nothing was thrown.
        try {
            ActivityLogDialog::live_logs_command(false, false, mac_path);
            QFAIL("no error");
        } catch (const velmoracore::SystemError &e) {
            QCOMPARE(e.message(), QStringLiteral("Don't know how to open live logs for your OS"));
        }
        ActivityLogDialog dialog(nullptr, QString(), QStringLiteral("Log"), true);
        QVERIFY_THROWS_EXCEPTION(velmoracore::SystemError, dialog._on_live_logs());
        QVERIFY(ActivityLogDialog::live_log_path().endsWith(QStringLiteral("/.velmora/logs/velmora.log")));
    }

    // A home folder with a blank, brackets and both quotes reaches the terminal intact.
    void live_logs_odd_home_folder()
    {
        // Only the single quote changes. Brackets can stay because -LiteralPath does not treat
        // them as wildcards, and double quotes are ordinary characters inside a single-quoted
        // string.
        const QString win = QStringLiteral("C:\\Users\\A B [1] o'neil \"q\"\\.velmora\\logs\\velmora.log");
        QCOMPARE(ActivityLogDialog::live_logs_command(true, false, win).arguments.last(),
                 QStringLiteral("Get-Content -LiteralPath 'C:\\Users\\A B [1] o''neil \"q\"\\.velmora\\logs\\velmora.log' -Wait"));

        QTemporaryDir root;
        const QString home = root.filePath(QStringLiteral("A B [1]/o'neil \"q\""));
        QVERIFY(QDir().mkpath(home));
        // HOME is changed only around the one call that reads it. It is put back before the
        // comparison, because a failing QCOMPARE leaves the function at once and would keep the
        // altered folder for later tests.
        const QByteArray before = qgetenv("HOME");
        qputenv("HOME", home.toUtf8());
        const QString path = ActivityLogDialog::live_log_path();
        qputenv("HOME", before);
        QCOMPARE(path, home + QStringLiteral("/.velmora/logs/velmora.log"));
        // The temporary folder's own name holds none of these characters.
        QCOMPARE(ActivityLogDialog::live_logs_command(false, true, path).arguments,
                 QStringList({"-e", "tell app \"Terminal\" to do script \"tail -f '" + root.path() +
                                        "/A B [1]/o'\\\\''neil \\\"q\\\"/.velmora/logs/velmora.log'\""}));
    }

    // A terminal that does not start is said so and the dialog stays; one that starts ends it.
    void live_logs_start()
    {
        // Posing as mac makes the button available on any host, while live_logs_program replaces
        // the terminal that would be started.
        velmoracore::OSHelper::set_is_mac_override(true);
        velmoracore::OSHelper::set_is_windows_override(false);
        ModalBoxDriver boxes;
        ActivityLogDialog dialog(nullptr, QStringLiteral("x"), QStringLiteral("Log"), true);
        ActivityLogDialog::live_logs_program = QStringLiteral("velmora-no-such-terminal");
        // Both clicks happen in one run of the dialog: the first fails to start a program and must
        // leave it open, the second succeeds and ends it.
        QTimer::singleShot(0, &dialog, [&]() {
            dialog.ui.live_logs_button->click();
            QVERIFY(dialog.isVisible());
            ActivityLogDialog::live_logs_program = QStringLiteral("true"); // a program that starts and ends
            dialog.ui.live_logs_button->click();
        });
        QCOMPARE(dialog.exec(), int(QDialog::Rejected));
        // One box in total: the failed start reported its error and the successful one reported
        // nothing. Following the log ends the dialog as rejected and does not count as a save.
        QCOMPARE(boxes.count(), 1);
        QCOMPARE(boxes.last().text,
                 QStringLiteral("An error occurred:\n\nCould not start velmora-no-such-terminal to follow the application log."));
        QVERIFY(!dialog.save_clicked);
    }

    void about_header_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("build_date");
        QTest::addColumn<QString>("header");
        QTest::newRow("dated") << "2.1.0" << "2024-05-01 08:30" << "Velmora AI version 2.1.0 built on 2024-05-01 08:30 UTC";
        // The date is left out only when the whole text equals the marker, with matching case. The
        // next two rows, with a prefix or in capitals, are treated as ordinary dates. The space
        // after the version remains in the undated header.
        QTest::newRow("no date") << "2.1.0" << "_unknown_build_date_" << "Velmora AI version 2.1.0 ";
        QTest::newRow("marker inside") << "2.1.0" << "x_unknown_build_date_"
                                       << "Velmora AI version 2.1.0 built on x_unknown_build_date_ UTC";
        QTest::newRow("marker in other case") << "2.1.0" << "_UNKNOWN_BUILD_DATE_"
                                              << "Velmora AI version 2.1.0 built on _UNKNOWN_BUILD_DATE_ UTC";
    }

    void about_header()
    {
        QFETCH(QString, version);
        QFETCH(QString, build_date);
        QFETCH(QString, header);
        QCOMPARE(AboutDialog::header_text(version, build_date), header);
    }

    void about_dialog()
    {
        QWidget parent;
        AboutDialog dialog(&parent);
        QCOMPARE(dialog.parentWidget(), &parent);
        QCOMPARE(dialog.windowTitle(), QStringLiteral("About Velmora AI"));
        QCOMPARE(dialog.ui.header_label->text(), AboutDialog::header_text(AppDef::APP_VERSION(), AppDef::BUILD_DATE()));
        // The product image belongs to the start-up module's resources.
        if (QFile::exists(QStringLiteral(":/rc/img/velmora_app.png"))) {
            // The picture must fit a 50 by 50 box. It is checked only if the resource is linked
            // into this test program.
            const QPixmap shown = dialog.ui.header_img_label->pixmap();
            QVERIFY(!shown.isNull());
            QVERIFY(shown.width() <= 50 && shown.height() <= 50);
        }
        QTimer::singleShot(0, &dialog, [&]() { dialog.ui.buttonBox->button(QDialogButtonBox::Ok)->click(); });
        QCOMPARE(dialog.exec(), int(QDialog::Accepted));
    }

    void flex_edit_unconfigured()
    {
        QWidget parent;
        FlexEditDialog dialog(&parent);
        QCOMPARE(dialog.parentWidget(), &parent);
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Dialog"));
        QCOMPARE(dialog.size(), QSize(678, 384));
        // An untouched copy of the form supplies the original font. The dialog may enlarge it by
        // three points but must keep family, slant and weight.
        QDialog plain;
        Ui_AdaptiveEntryForm base;
        base.setupUi(&plain);
        const QFont font = dialog.ui.mainPlainTextEdit->font();
        QCOMPARE(font.pointSize(), base.mainPlainTextEdit->font().pointSize() + 3);
        QCOMPARE(font.family(), base.mainPlainTextEdit->font().family());
        QCOMPARE(font.italic(), base.mainPlainTextEdit->font().italic());
        QCOMPARE(font.weight(), base.mainPlainTextEdit->font().weight());

        // The spare buttons are shown but wired to nothing: a click leaves the dialog open.
        dialog.show();
        dialog.ui.firstPushButton->click();
        dialog.ui.secondPushButton->click();
        QVERIFY(dialog.isVisible());
        QCOMPARE(dialog.ui.firstPushButton->text(), QStringLiteral("first"));
        QCOMPARE(dialog.ui.secondPushButton->text(), QStringLiteral("second"));
        QCOMPARE(dialog.ui.buttonBox->standardButtons(), QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
        dialog.hide();
    }

    void flex_edit_answers_data()
    {
        QTest::addColumn<bool>("close_only");
        QTest::addColumn<int>("press");
        QTest::addColumn<int>("result");
        QTest::newRow("ok") << false << int(QDialogButtonBox::Ok) << int(QDialog::Accepted);
        QTest::newRow("cancel") << false << int(QDialogButtonBox::Cancel) << int(QDialog::Rejected);
        QTest::newRow("escape") << false << int(QDialogButtonBox::NoButton) << int(QDialog::Rejected);
        // Close carries the reject role in a button box, so it gives the same result as Cancel and
        // Escape.
        QTest::newRow("close") << true << int(QDialogButtonBox::Close) << int(QDialog::Rejected);
        QTest::newRow("close box, escape") << true << int(QDialogButtonBox::NoButton) << int(QDialog::Rejected);
    }

    void flex_edit_answers()
    {
        QFETCH(bool, close_only);
        QFETCH(int, press);
        QFETCH(int, result);
        FlexEditDialog dialog(nullptr);
        // Replaces Ok and Cancel by a single Close button after the dialog was built, so the row
        // also shows that a later change of buttons still ends the dialog.
        if (close_only)
            dialog.ui.buttonBox->setStandardButtons(QDialogButtonBox::Close);
        dialog.ui.mainPlainTextEdit->set_value(QStringLiteral("a = 1\n"));
        QTimer::singleShot(0, &dialog, [&]() {
            // Inserted while the dialog is open, in contrast to the value set before it. The final
            // check reads it after exec() returned, so the edited text must outlive the dialog's
            // closing, also when it was rejected.
            dialog.ui.mainPlainTextEdit->insert_value_text(QStringLiteral("é"));
            if (press == QDialogButtonBox::NoButton)
                QTest::keyClick(&dialog, Qt::Key_Escape);
            else
                dialog.ui.buttonBox->button(QDialogButtonBox::StandardButton(press))->click();
        });
        QCOMPARE(dialog.exec(), result);
        QVERIFY(dialog.ui.mainPlainTextEdit->value().contains(QStringLiteral("é")));
    }

};

// Supplies main() with the application object that widgets need. The .moc include below is
// required because the Q_OBJECT class is defined in a source file, not in a header.
QTEST_MAIN(tst_PrepPrompts)
#include "tst_prep_prompts.moc"
