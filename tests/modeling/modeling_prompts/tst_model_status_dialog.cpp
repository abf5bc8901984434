// The model build status dialog under a real event loop, with a scripted status handler;
// boxes and the file dialog answered by the modal driver.
#include "modeling/modeling_prompts/model_status_dialog.h"

#include "support/failing_opener.h"
#include "support/modal_box_driver.h"

#include "app/runtime_snapshot/app_state.h"
#include "appdefs/app_def.h"
#include "core/base/vmr_error.h"
#include "core/os/os_helper.h"
#include "forms/estimator_progress_form/estimator_progress_form.h"
#include "support/test_waits.h"

#include <QFileDialog>
#include <QLineEdit>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

using namespace velmora;
using velmora::test::DialogAction;
using velmora::test::FailingOpener;
using velmora::test::ModalBoxDriver;

namespace {

// What the handler answers next; counts its calls; fails while fail is set.
struct Script {
    QString summary;
    QString details;
    bool fail = false;
    int calls = 0;
    ModelStatusDialog::StatusHandler handler()
    {
        return [this] {
            ++calls;
            if (fail)
                throw velmoracore::ValueError(QStringLiteral("no build configuration"));
            return std::make_pair(summary, details);
        };
    }
};

QString long_text(const QString &tag)
{
    QStringList lines;
    for (int i = 0; i < 300; ++i)
        lines << QStringLiteral("%1 line %2").arg(tag).arg(i);
    return lines.join(u'\n');
}

// Waits until the handler has been called n more times.
bool wait_calls(const Script &s, int n)
{
    const int target = s.calls + n;
    return QTest::qWaitFor([&] { return s.calls >= target; }, velmora_test::wait_ms());
}

QScrollBar *bar(QPlainTextEdit *e) { return e->verticalScrollBar(); }

} // namespace

class TestModelStatusDialog : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        AppDef::MODEL_DETAILS_DIALOG_REFRESH_INTERVAL_MSEC = 10;
        velmoracore::OSHelper::set_open_file_handler([this](const QString &p) { opened << p; });
    }
    void texts_follow_the_handler();
    void tabs_and_flags_data();
    void tabs_and_flags();
    void failing_handler_one_box();
    void failing_constructor();
    void save_log();

private:
    QStringList opened;
};

void TestModelStatusDialog::texts_follow_the_handler()
{
    Script s;
    ModelStatusDialog d(nullptr, s.handler());
    QCOMPARE(s.calls, 1); // one refresh before the window shows
    d.resize(600, 300);
    d.show();
    QVERIFY(QTest::qWaitForWindowExposed(&d));
    auto &ui = *d.ui;
    QCOMPARE(ui.tab_holder->currentIndex(), 0);
    // Empty texts keep the placeholders.
    QVERIFY(wait_calls(s, 3));
    QVERIFY(ui.summary_text_edit->toPlainText().isEmpty() && ui.details_text_edit->toPlainText().isEmpty());
    QVERIFY(d.current_summary.isEmpty() && d.current_details.isEmpty());
    QCOMPARE(ui.summary_text_edit->placeholderText(), QStringLiteral("Reading summary from Cloud Worker.."));
    // A new summary scrolls to its end; the details edit is not touched.
    QSignalSpy details_changes(ui.details_text_edit, &QPlainTextEdit::textChanged);
    s.summary = long_text(QStringLiteral("s"));
    QVERIFY(QTest::qWaitFor([&] { return d.current_summary == s.summary; }, velmora_test::wait_ms()));
    QCOMPARE(ui.summary_text_edit->toPlainText(), s.summary);
    QVERIFY(bar(ui.summary_text_edit)->maximum() > 0);
    QCOMPARE(bar(ui.summary_text_edit)->value(), bar(ui.summary_text_edit)->maximum());
    QCOMPARE(details_changes.count(), 0);
    // The same text again leaves where the user scrolled.
    bar(ui.summary_text_edit)->setValue(0);
    QSignalSpy summary_changes(ui.summary_text_edit, &QPlainTextEdit::textChanged);
    QVERIFY(wait_calls(s, 3));
    QCOMPARE(bar(ui.summary_text_edit)->value(), 0);
    QCOMPARE(summary_changes.count(), 0);
    // An empty text never replaces one that is shown.
    s.summary.clear();
    QVERIFY(wait_calls(s, 2));
    QCOMPARE(ui.summary_text_edit->toPlainText(), d.current_summary);
    QVERIFY(!d.current_summary.isEmpty());
    // New details arrive while the user has scrolled up: the view goes to the end.
    ui.tab_holder->setCurrentIndex(1);
    s.details = long_text(QStringLiteral("d1"));
    QVERIFY(QTest::qWaitFor([&] { return d.current_details == s.details; }, velmora_test::wait_ms()));
    bar(ui.details_text_edit)->setValue(0);
    s.details = long_text(QStringLiteral("d2"));
    QVERIFY(QTest::qWaitFor([&] { return d.current_details == s.details; }, velmora_test::wait_ms()));
    QCOMPARE(bar(ui.details_text_edit)->value(), bar(ui.details_text_edit)->maximum());
    QCOMPARE(summary_changes.count(), 0);
}

void TestModelStatusDialog::tabs_and_flags_data()
{
    QTest::addColumn<QString>("way"); // how the run ends
    QTest::addColumn<int>("result");
    QTest::addColumn<bool>("abort");
    QTest::addColumn<bool>("open_logs");
    QTest::newRow("abort") << "abort" << int(QDialog::Accepted) << true << false;
    QTest::newRow("open logs") << "logs" << int(QDialog::Accepted) << false << true;
    QTest::newRow("ok") << "ok" << int(QDialog::Accepted) << false << false;
    QTest::newRow("escape") << "escape" << int(QDialog::Rejected) << false << false;
    QTest::newRow("opener rejects") << "reject" << int(QDialog::Rejected) << false << false;
    QTest::newRow("title bar close") << "close" << int(QDialog::Rejected) << false << false;
}

void TestModelStatusDialog::tabs_and_flags()
{
    QFETCH(QString, way);
    QFETCH(int, result);
    QFETCH(bool, abort);
    QFETCH(bool, open_logs);
    Script s;
    ModelStatusDialog d(nullptr, s.handler());
    auto &ui = *d.ui;
    d.show();
    QVERIFY(QTest::qWaitForWindowActive(&d));
    // The two extra buttons live on the Details tab; Abort on both.
    QVERIFY(ui.save_logs_button->isHidden() && ui.open_log_folder_button->isHidden() && !ui.abort_button->isHidden());
    ui.tab_holder->setCurrentIndex(1);
    QVERIFY(!ui.save_logs_button->isHidden() && !ui.open_log_folder_button->isHidden());
    ui.tab_holder->setCurrentIndex(0);
    QVERIFY(ui.save_logs_button->isHidden() && ui.open_log_folder_button->isHidden());
    ui.tab_holder->setCurrentIndex(1);
    QVERIFY(wait_calls(s, 2));
    if (way == QLatin1String("abort"))
        ui.abort_button->click();
    else if (way == QLatin1String("logs"))
        ui.open_log_folder_button->click();
    else if (way == QLatin1String("ok"))
        ui.buttonBox->button(QDialogButtonBox::Ok)->click();
    else if (way == QLatin1String("escape"))
        QTest::keyClick(&d, Qt::Key_Escape);
    else if (way == QLatin1String("reject"))
        d.reject();
    else
        d.close();
    QVERIFY(!d.isVisible());
    QCOMPARE(d.result(), result);
    QCOMPARE(d.abort_requested, abort);
    QCOMPARE(d.open_log_folder_requested, open_logs);
    // Every way out stops the polling.
    const int calls = s.calls;
    QTest::qWait(100);
    QCOMPARE(s.calls, calls);
}

void TestModelStatusDialog::failing_handler_one_box()
{
    Script s;
    ModelStatusDialog d(nullptr, s.handler());
    ModalBoxDriver boxes;
    d.show();
    s.fail = true;
    QVERIFY(wait_calls(s, 6));
    QCOMPARE(boxes.count(), 1);
    QVERIFY(boxes.last().text.startsWith(QStringLiteral("An error occurred:\n\n")));
    QVERIFY(boxes.last().text.contains(QStringLiteral("ValueError: no build configuration")));
    // Polling goes on: a later good answer shows.
    s.fail = false;
    s.summary = QStringLiteral("back");
    QVERIFY(QTest::qWaitFor([&] { return d.ui->summary_text_edit->toPlainText() == QLatin1String("back"); }, velmora_test::wait_ms()));
    QCOMPARE(boxes.count(), 1);
}

void TestModelStatusDialog::failing_constructor()
{
    Script s;
    s.fail = true;
    bool refused = false;
    try {
        ModelStatusDialog d(nullptr, s.handler());
    } catch (const velmoracore::ValueError &) {
        refused = true;
    }
    QVERIFY(refused);
}

void TestModelStatusDialog::save_log()
{
    QTemporaryDir dir;
    AppState &state = VMRDialog::runtime_snapshot();
    state.last_used_folder = dir.path();
    Script s;
    s.details = QStringLiteral("step 1\nstep \u00e9 2\n");
    ModelStatusDialog d(nullptr, s.handler());
    ModalBoxDriver boxes;
    d.show();
    d.ui->tab_holder->setCurrentIndex(1);
    QVERIFY(!d.saving_logs);

    // Cancelled: no file, folder kept, flag back to false; the flag was true while the file
    // dialog was open (read from the running timer too).
    bool seen_in_dialog = false, seen_by_timer = false;
    QString proposed;
    QTimer probe;
    connect(&probe, &QTimer::timeout, this, [&] { seen_by_timer |= d.saving_logs; });
    probe.start(5);
    boxes.push_dialog(DialogAction::reject(QStringLiteral("QFileDialog"), [&](QDialog *dlg) {
        auto *fd = static_cast<QFileDialog *>(dlg);
        seen_in_dialog = d.saving_logs;
        QTest::qWait(30);
        proposed = QDir(fd->directory()).filePath(fd->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"))->text());
    }));
    d.ui->save_logs_button->click();
    probe.stop();
    QVERIFY(seen_in_dialog && seen_by_timer);
    QVERIFY(!d.saving_logs);
    QCOMPARE(proposed, QDir(dir.path()).filePath(QStringLiteral("model_build.log")));
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList());
    QCOMPARE(boxes.count(), 0);

    // Written: UTF-8, the folder follows, the file is opened and confirmed.
    QTemporaryDir other;
    const QString path = other.filePath(QStringLiteral("run.log"));
    boxes.push_dialog(DialogAction::accept(QStringLiteral("QFileDialog"), [&](QDialog *dlg) {
        dlg->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"))->setText(path);
    }));
    d.ui->save_logs_button->click();
    QVERIFY(!d.saving_logs);
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(QString::fromUtf8(f.readAll()), s.details);
    QCOMPARE(QDir(state.last_used_folder).canonicalPath(), QDir(other.path()).canonicalPath());
    QCOMPARE(opened.value(opened.size() - 1), path);
    QCOMPARE(boxes.last().text, QStringLiteral("Model build log saved to : ") + path);

    // The desktop's opener ends with an error: told as the explorer tells it.
    {
        const int before = boxes.count();
        FailingOpener failing([this](const QString &p) { opened << p; });
        const QString again = other.filePath(QStringLiteral("again.log"));
        boxes.push_dialog(DialogAction::accept(QStringLiteral("QFileDialog"), [&](QDialog *dlg) {
            dlg->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"))->setText(again);
        }));
        d.ui->save_logs_button->click();
        QTRY_COMPARE_WITH_TIMEOUT(boxes.count(), before + 2, velmora_test::wait_ms());
        const auto told = std::find_if(boxes.records().begin() + before, boxes.records().end(), [](const auto &r) {
            return r.text == QStringLiteral("The system could not open again.log.\n\nPlease open it with a program of your choice.");
        });
        QVERIFY(told != boxes.records().end());
        QVERIFY2(told->detailed_text.contains(QStringLiteral("exit code 3")), qPrintable(told->detailed_text));
        // The saved box came first and says only what was done.
        QCOMPARE((told - 1)->text, QStringLiteral("Model build log saved to : ") + again);
    }
    const int boxes_before = boxes.count();

    // A folder that cannot hold it (its parent is a file): an error box with the path and the
    // system's reason, nothing opened, the flag false again.
    QFile plain(other.filePath(QStringLiteral("plain")));
    QVERIFY(plain.open(QIODevice::WriteOnly));
    plain.close();
    const QString bad = other.filePath(QStringLiteral("plain/model_build.log"));
    const int opened_before = int(opened.size());
    boxes.push_dialog(DialogAction::accept(QStringLiteral("QFileDialog"), [&](QDialog *dlg) {
        dlg->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"))->setText(bad);
    }));
    d.ui->save_logs_button->click();
    QVERIFY(!d.saving_logs);
    QCOMPARE(boxes.count(), boxes_before + 1);
    QVERIFY(boxes.last().text.startsWith(QStringLiteral("An error occurred:\n\n")));
    QVERIFY2(boxes.last().text.contains(bad), qPrintable(boxes.last().text));
    QCOMPARE(int(opened.size()), opened_before);
    QVERIFY(!QFileInfo::exists(bad));
}

QTEST_MAIN(TestModelStatusDialog)
#include "tst_model_status_dialog.moc"
