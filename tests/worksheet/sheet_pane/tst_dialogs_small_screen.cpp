// The dialogs that the window's commands open, on a 1100x720 screen: each opens inside the
// screen's available area with its buttons in view. Under Xvfb (QT_QPA_PLATFORM=xcb) with
// VELMORA_DIALOG_SHOTS set to a folder, a picture of the screen is kept for each dialog.
#include "sheet_pane_fixture.h"
#include "support/button_places.h"

#include "code/snippets/snippet_dialog.h"
#include "worksheet/prep_prompts/about_dialog.h"

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QMessageBox>
#include <QPixmap>
#include <QScreen>
#include <QTemporaryFile>
#include <QTimer>

using namespace velmora;
using namespace velmora::test;

namespace {

struct Seen {
    QString command;
    QString title;
    QRect frame;
    QList<QRect> buttons; // each in global coordinates
};

} // namespace

class TstDialogsSmallScreen : public QObject {
    Q_OBJECT
    SheetFixture fx;
    std::shared_ptr<WSTab> ws;
    QList<Seen> seen;
    QString command;
    // Message boxes are noted too.
    bool with_boxes = false;

    // Closes what a command opened once it is on screen, noting where each dialog stood.
    void watch()
    {
        QWidget *w = QApplication::activeModalWidget();
        if (!w)
            return;
        if (auto *box = qobject_cast<QMessageBox *>(w)) {
            if (with_boxes && box->isVisible())
                seen << Seen{command, QStringLiteral("box: ") + box->text().left(60), box->frameGeometry(), {}};
            box->done(QMessageBox::Cancel);
            return;
        }
        auto *d = qobject_cast<QDialog *>(w);
        if (!d || !d->isVisible())
            return;
        Seen s{command, d->windowTitle(), d->frameGeometry(), {}};
        for (auto *box : d->findChildren<QDialogButtonBox *>())
            if (box->isVisible())
                s.buttons << QRect(box->mapToGlobal(QPoint(0, 0)), box->size());
        seen << s;
        const QString shots = qEnvironmentVariable("VELMORA_DIALOG_SHOTS");
        if (!shots.isEmpty()) {
            QTest::qWait(300);
            d->screen()->grabWindow(0).save(QDir(shots).filePath(command + QStringLiteral(".png")));
        }
        d->reject();
    }

    int run(const QString &name, const std::function<void()> &trigger)
    {
        command = name;
        const qsizetype before = seen.size();
        QTimer timer;
        timer.setInterval(50);
        connect(&timer, &QTimer::timeout, this, [this] { watch(); });
        timer.start();
        trigger();
        QTest::qWait(200);
        while (QApplication::activeModalWidget())
            QTest::qWait(100);
        return int(seen.size() - before);
    }

private Q_SLOTS:
    void initTestCase()
    {
        fx.start();
        // A window off the screen's corner, so that "over the window" differs from the corner.
        fx.win->setGeometry(QRect(120, 60, 900, 600));
        QVERIFY(QTest::qWaitForWindowExposed(fx.win.get()));
        fx.fresh();
        ws = fx.open_ready(fx.csv());
        QVERIFY(ws);
    }
    void cleanupTestCase()
    {
        ws.reset();
        fx.finish();
    }

    void commands_open_dialogs_within_the_screen()
    {
        const QRect area = fx.win->screen()->availableGeometry();
        QCOMPARE(area.size(), QSize(1100, 720));
        ws->ui->table_view->selectColumn(1);
        for (const char *name : {"graph", "groupby_columns_analyze", "pivot", "sort_column", "filter_column", "join",
                                 "xl_prep", "formula", "snippets", "model", "predict", "activity_log", "export_code"}) {
            TabAction *a = ws->_find_action(QString::fromLatin1(name));
            if (!a) {
                qInfo("No command %s in this build", name);
                continue;
            }
            QAction *q = a->toolbar_action ? a->toolbar_action.data() : a->popup_action.data();
            run(QString::fromLatin1(name), [q] { q->trigger(); });
        }
        run(QStringLiteral("settings"), [] { runtime_snapshot_glbl().signals->on_settings(); });
        run(QStringLiteral("about"), [this] { AboutDialog(fx.win.get()).exec(); });
        run(QStringLiteral("snippets_dialog"), [this] { SnippetDialog(fx.win.get(), ws.get()).exec(); });
        QVERIFY(!seen.isEmpty());
        QStringList titles;
        for (const Seen &s : seen) {
            titles << s.command + QStringLiteral(": ") + s.title;
            QVERIFY2(area.contains(s.frame), qPrintable(s.command + QStringLiteral(" at %1,%2 %3x%4")
                                                            .arg(s.frame.x())
                                                            .arg(s.frame.y())
                                                            .arg(s.frame.width())
                                                            .arg(s.frame.height())));
            for (const QRect &b : s.buttons)
                QVERIFY2(area.contains(b), qPrintable(s.command));
            // Over the main window, not in a corner of the screen.
            QVERIFY2(s.frame.contains(fx.win->frameGeometry().center()) || fx.win->frameGeometry().contains(s.frame.center()),
                     qPrintable(s.command));
        }
        qInfo("%s", qPrintable(titles.join(QStringLiteral("; "))));
    }

    void long_names_keep_the_dialogs_within_the_screen_data()
    {
        QTest::addColumn<QString>("name");
        for (const auto &[kind, name] : test::long_data_names())
            QTest::newRow(kind) << name;
    }

    // A first column whose name is a whole header line of emoji, keycaps or letters, selected:
    // each dialog that names columns opens inside the screen with its buttons in view (Build
    // Model, Predict and Export Code ask for a Cloud Worker first here; Time Sample, read with
    // no date column, is in tst_column_dialogs).
    void long_names_keep_the_dialogs_within_the_screen()
    {
        QFETCH(QString, name);
        const QRect area = fx.win->screen()->availableGeometry();
        // A text column and a number column of long names.
        const QString number = QStringLiteral("n") + name;
        auto tab = fx.open_ready(fx.write(QStringLiteral("long_name.csv"),
                                          (name + u',' + number + QStringLiteral(",t\na,1,x\nb,2,y\n")).toUtf8()));
        QVERIFY(tab);
        QCOMPARE(tab->wsm()->ws.df.columns(), (QStringList{name, number, QStringLiteral("t")}));
        tab->ui->table_view->selectColumn(0);
        for (auto &stat : tab->wsm()->ws.col_view_stat_list)
            if (stat.col_name == name) {
                stat.is_selected = true;
                stat.select_order = 1;
            }
        seen.clear();
        with_boxes = true;
        QStringList none;
        for (const char *command : {"groupby_columns_analyze", "pivot", "sort_column", "filter_column", "join",
                                    "rename_column", "split_column", "convert_column_type",
                                    "missing", "categorical_map", "one_hot", "formula", "graph", "model", "predict",
                                    "xl_prep", "export_code"}) {
            TabAction *a = tab->_find_action(QString::fromLatin1(command));
            QVERIFY2(a, command);
            QAction *q = a->toolbar_action ? a->toolbar_action.data() : a->popup_action.data();
            if (run(QString::fromLatin1(command), [q] { q->trigger(); }) == 0)
                none << QString::fromLatin1(command);
        }
        with_boxes = false;
        QVERIFY2(none.isEmpty(), qPrintable(none.join(u' ')));
        QStringList off;
        for (const Seen &s : seen) {
            bool in = area.contains(s.frame);
            for (const QRect &b : s.buttons)
                in = in && area.contains(b);
            if (!in)
                off << s.command + QStringLiteral(" at %1,%2 %3x%4").arg(s.frame.x()).arg(s.frame.y()).arg(s.frame.width()).arg(s.frame.height());
        }
        QVERIFY2(off.isEmpty(), qPrintable(off.join(QStringLiteral("; "))));
    }
};

// A screen of the size to check, unless the run asks for a real display.
int main(int argc, char **argv)
{
    QTemporaryFile config(QDir::tempPath() + QStringLiteral("/screen-XXXXXX.json"));
    if (qEnvironmentVariable("QT_QPA_PLATFORM", QStringLiteral("offscreen")).startsWith(QLatin1String("offscreen"))) {
        if (!config.open())
            return 1;
        config.write(R"({"screens": [{"name": "small", "x": 0, "y": 0, "width": 1100, "height": 720,
                       "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})");
        config.close();
        qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" + config.fileName().toUtf8());
    }
    QApplication app(argc, argv);
    TstDialogsSmallScreen t;
    return velmoracore::end_threads(QTest::qExec(&t, argc, argv));
}

#include "tst_dialogs_small_screen.moc"
