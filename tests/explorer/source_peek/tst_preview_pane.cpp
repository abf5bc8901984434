// The preview pane's states and highlighters, the shared result step with its preview-ready
// event, and local-file previews over the fixtures, read in the background.

#include "app/bounded_text/text_bounds.h"
#include "app/common_visuals/vmr_python_highlighter.h"
#include "app/common_visuals/vmr_sql_highlighter.h"
#include "app/job_coordination/thread_coordinator.h"
#include "core/base/log_manager.h"
#include "core/base/vmr_error.h"
#include "core/data/conn_conf.h"
#include "core/data/io/xlsx.h"
#include "explorer/source_peek/exp2_local_file_preview_widget_mgr.h"
#include "explorer/source_peek/exp2_preview_widget.h"
#include "support/glyph_loads.h"
#include "support/held_local_read.h"
#include "worksheet/grid_feed/vmrtm.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>

using namespace velmora;
using velmoracore::DataFrame;

namespace {

// The macro is joined to the neighbouring literals at compile time, so it must itself expand to a
// string literal. The name is appended unchecked: a missing file gives a path that does not exist,
// and "." gives the fixture folder itself, and the local preview rows use both.
QString fixture(const QString &name) { return QStringLiteral(VELMORA_TEST_DATA_DIR "/preview/") + name; }

// One int64 column holds 0 to rows - 1, so small_df(3) has the values 0, 1, 2. With 0 rows the
// frame still has its column, which lets a test tell "a table came" from "the table has rows".
DataFrame small_df(int rows = 2)
{
    std::vector<std::int64_t> v;
    for (int i = 0; i < rows; ++i)
        v.push_back(i);
    return DataFrame::from_columns({QStringLiteral("n")}, {velmoracore::Column::from_int64(v)});
}

// One preview-ready event as a handler received it.
struct Ready {
    // The optional figures keep "absent" apart from zero. Tests read them with value_or(-1), so -1
    // in a comparison means that the event carried no such figure.
    bool has_df = false;
    std::optional<QString> key;
    std::optional<std::int64_t> sample_rows, total_rows, total_size;
};

// The handlers capture this, so a Recorder must stay at its address for as long as the manager it
// is connected to can announce something.
struct Recorder {
    QList<Ready> events;
    QList<std::optional<QString>> failures;
    // Both outcomes are hooked up, so the sizes of events and failures together count the finished
    // previews. Only the ready connection is returned: a test that disconnects it goes on
    // recording failures.
    QMetaObject::Connection connect(Exp2PreviewWidgetMgr &mgr)
    {
        mgr.events->connect_preview_failed(nullptr, [this](const std::optional<QString> &key) { failures.append(key); });
        return mgr.events->connect_preview_ready(nullptr, [this](bool has_df, const std::optional<QString> &key,
                                                                 std::optional<std::int64_t> s,
                                                                 std::optional<std::int64_t> t,
                                                                 std::optional<std::int64_t> b) {
            events.append({has_df, key, s, t, b});
        });
    }
};

// A shown page with the pane, a local preview manager over it and what it announces.
struct LocalPreviewPage {
    // The member order matters. The page comes first because it is the pane's parent and deletes
    // it; the manager is built on the pane and is destroyed before the page takes the pane with
    // it.
    QWidget page;
    Exp2PreviewWidget *pane = new Exp2PreviewWidget(&page);
    Exp2LocalFilePreviewWidgetMgr mgr{pane};
    Recorder rec;
    LocalPreviewPage()
    {
        // A child widget counts as visible only when its window is shown, so without this the
        // isVisible checks on the pane would fail whatever the manager did.
        page.show();
        rec.connect(mgr);
    }
};

// The empty string stands for a failed write. The file lives only as long as the caller's
// QTemporaryDir, so that must outlast the read.
QString write_big_csv(const QTemporaryDir &dir, const QString &name)
{
    const QString path = dir.filePath(name);
    return velmoratest::write_big_csv(path) ? path : QString();
}

// isVisible needs every ancestor to be shown, while isHidden asks only for the widget's own flag.
// The check therefore holds only on a shown page, and it demands that the table and the editor are
// themselves hidden, not merely out of sight.
bool running_shown(const Exp2PreviewWidget &pane)
{
    return pane.isVisible() && pane.running_row->isVisible() && pane.ui->loading_label->isVisible() &&
           pane.ui->table_view->isHidden() && pane.ui->text_edit->isHidden();
}

// A manager over the base's result step only.
class ResultMgr : public Exp2PreviewWidgetMgr {
public:
    using Exp2PreviewWidgetMgr::Exp2PreviewWidgetMgr;
    // It starts nothing, so the only outcomes of this manager are those a test passes to
    // _on_preview_result by hand.
    bool start_preview(const std::shared_ptr<velmoracore::ConnConf> &, const std::optional<QString> &) override
    {
        return false;
    }
};

} // namespace

// Qt Test runs each private slot as a test. A slot ending in _data is not a test: it fills the
// table of rows over which the slot with the same name, less the suffix, is repeated.
class TstPreviewPane : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // One pane goes through all the steps, so each block starts from what the previous one left
    // behind. Reordering them changes what the checks prove.
    void states()
    {
        QWidget page;
        page.show();
        // Declared after its parent, the pane is destroyed first and takes itself off the page's
        // child list. In the other order the page would try to delete an object on the stack.
        Exp2PreviewWidget pane(&page);
        auto &ui = *pane.ui;
        QVERIFY(pane.isHidden());
        // The label's own flag is meant here: it is not hidden even though the pane around it is.
        // isVisible would be false at this point.
        QVERIFY(!ui.loading_label->isHidden());
        QVERIFY(ui.table_view->isHidden() && ui.text_edit->isHidden());
        QVERIFY(ui.selected_columns_label->isHidden() && ui.read_all_columns_check->isHidden());

        pane.display_as_loading();
        QVERIFY(!pane.isHidden() && !ui.loading_label->isHidden());
        QVERIFY(ui.table_view->isHidden() && ui.text_edit->isHidden());

        // Neither input: greyed out, nothing else changes.
        pane.display_data();
        QVERIFY(!ui.table_view->isEnabled() && !ui.text_edit->isEnabled());
        QVERIFY(!ui.loading_label->isHidden());

        // A frame wins over text; the editor keeps its former text.
        pane.display_data(QStringLiteral("ignored"), small_df(0));
        // The frame has a column and no rows, and it still shows the table: the presence of a
        // frame decides, not its row count.
        QVERIFY(!ui.table_view->isHidden() && ui.table_view->isEnabled());
        QVERIFY(ui.text_edit->isHidden() && !ui.text_edit->isEnabled());
        QVERIFY(ui.loading_label->isHidden());
        QCOMPARE(ui.table_view->model(), pane.grid_feed);
        QCOMPARE(pane.grid_feed->rowCount(), 0);
        QCOMPARE(pane.grid_feed->columnCount(), 1);
        QVERIFY(!pane.grid_feed->display_column_types);
        QCOMPARE(ui.text_edit->toPlainText(), QString());

        // Disabling first makes the next checks meaningful: showing a text has to enable the
        // editor again, while the table, enabled by the previous step, stays off.
        pane.disable();
        pane.display_data(QStringLiteral("hello"));
        QVERIFY(!ui.text_edit->isHidden() && ui.text_edit->isEnabled());
        QVERIFY(ui.table_view->isHidden() && !ui.table_view->isEnabled());
        QCOMPARE(ui.text_edit->toPlainText(), QStringLiteral("hello"));

        pane.display_as_loading();
        // The editor held "hello" until here, so the empty text checked below shows that refresh
        // clears it as well as hiding the pane.
        pane.refresh();
        QVERIFY(pane.isHidden());
        QVERIFY(!ui.loading_label->isHidden()); // a reset leaves the label alone
        QCOMPARE(ui.text_edit->toPlainText(), QString());
        QVERIFY(ui.table_view->model()); // the model stays until the next table
        // A null QString still counts as a text, unlike the call without arguments above: the
        // loading label goes and an empty editor is shown.
        pane.display_data(QString());
        QVERIFY(ui.loading_label->isHidden());
        QVERIFY(!ui.text_edit->isHidden());
    }

    // The preview picks the columns to read: a mouse click on a header selects that column,
    // a second one adds another.
    void header_mouse_clicks_select_columns()
    {
        QWidget page;
        page.resize(600, 400);
        auto *pane = new Exp2PreviewWidget(&page);
        // The pane is in no layout, so it needs a size of its own. It has to be wide enough for
        // the header sections being clicked to lie inside the viewport.
        pane->resize(600, 400);
        page.show();
        pane->display_as_loading();
        pane->display_data(std::nullopt, DataFrame::from_columns({QStringLiteral("id"), QStringLiteral("qty"), QStringLiteral("z")},
                                                                 {velmoracore::Column::from_int64({1}),
                                                                  velmoracore::Column::from_int64({2}),
                                                                  velmoracore::Column::from_int64({3})}));
        QTableView *tv = pane->ui->table_view;
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        QTRY_VERIFY(tv->isVisible());
        QHeaderView *h = tv->horizontalHeader();
        auto click = [h](int column) {
            // Mouse events of a header go to its viewport, so the point is in viewport
            // coordinates. It is the middle of the section, away from the edges where a press
            // would resize: a section at 100 that is 80 wide is clicked at x = 140.
            QTest::mouseClick(h->viewport(), Qt::LeftButton, Qt::NoModifier,
                              QPoint(h->sectionViewportPosition(column) + h->sectionSize(column) / 2, h->height() / 2));
        };
        click(1);
        QItemSelectionModel *sel = tv->selectionModel();
        QVERIFY(sel->isColumnSelected(1) && !sel->isColumnSelected(0) && !sel->isColumnSelected(2));
        click(2);
        // The second click carried no modifier, yet column 1 is still selected: plain clicks add
        // to the selection instead of replacing it.
        QVERIFY(sel->isColumnSelected(1) && sel->isColumnSelected(2) && !sel->isColumnSelected(0));
    }

    void highlighter_by_extension_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("kind");
        // The suffix is matched with its case, so upper-case PY gets no highlighter while the same
        // suffix in lower case does.
        QTest::newRow("report.PY") << "/d/report.PY" << "";
        QTest::newRow("job.py") << "/d/job.py" << "python";
        QTest::newRow("data.json") << "s3://b/data.json" << "python";
        QTest::newRow("n.ipynb") << "n.ipynb" << "python";
        QTest::newRow("q.sql") << "/d/q.sql" << "sql";
        QTest::newRow("Makefile") << "/d/Makefile" << "";
        QTest::newRow(".bashrc") << "/home/u/.bashrc" << "";
        QTest::newRow("notes.") << "/d/notes." << "";
        QTest::newRow("archive.tar.gz") << "/d/archive.tar.gz" << "";
        // Only the last path component counts. The last dot of the whole path is in the folder
        // name, and the file itself has no suffix, so nothing is coloured.
        QTest::newRow("dotted folder") << "/d/my.py/readme" << "";
    }
    void highlighter_by_extension()
    {
        QFETCH(QString, path);
        QFETCH(QString, kind);
        Exp2PreviewWidget pane(nullptr);
        // The text is the same in every row, and reads as SQL even where Python or nothing is
        // expected, so only the path can decide the highlighter.
        pane.display_data(QStringLiteral("select 1"), std::nullopt, path);
        QSyntaxHighlighter *h = pane.highlighter.data();
        // The cast gives null both for a wrong type and for no highlighter at all, so either one
        // fails the check.
        if (kind == QLatin1String("python"))
            QVERIFY(dynamic_cast<VMRPythonHighlighter *>(h));
        else if (kind == QLatin1String("sql"))
            QVERIFY(dynamic_cast<VMRSQLHighlighter *>(h));
        else
            QVERIFY(!h);
        if (h)
            QCOMPARE(h->document(), pane.ui->text_edit->document());
    }

    void highlighter_is_replaced_or_kept()
    {
        Exp2PreviewWidget pane(nullptr);
        pane.display_data(QStringLiteral("x = 1"), std::nullopt, QStringLiteral("job.py"));
        // A QPointer becomes null when its object is destroyed, so the later check on first proves
        // that the old highlighter was deleted, not merely dropped by the pane.
        QPointer<QSyntaxHighlighter> first = pane.highlighter;
        QVERIFY(first);
        // Without a path the highlighter in force stays.
        pane.display_data(QStringLiteral("y = 2"));
        QCOMPARE(pane.highlighter.data(), first.data());
        // A CSV text after a Python one: no colouring, and the former highlighter is gone.
        pane.display_data(QStringLiteral("a,b"), std::nullopt, QStringLiteral("data.csv"));
        QVERIFY(!pane.highlighter);
        QVERIFY(!first);
        // A highlighter is a child of its document, so this finds any that was left behind. No
        // event loop runs between the replacement and this check, so the deletion has to be
        // immediate; one put off with deleteLater would still be counted.
        QCOMPARE(pane.ui->text_edit->document()->findChildren<QSyntaxHighlighter *>().size(), 0);
    }

    // The results are handed in directly, with no read and no thread. The event count is checked
    // right after each call, so the handlers must run inside it.
    void result_step_and_event()
    {
        QWidget page;
        page.show();
        Exp2PreviewWidget pane(&page);
        // Shown explicitly, so that the hidden state checked after the manager is built can only
        // come from the manager.
        pane.show();
        ResultMgr mgr(&pane);
        QVERIFY(pane.isHidden()); // a new manager hides its pane
        Recorder rec;
        const auto c = rec.connect(mgr);

        // Neither text nor table: a hidden pane stays hidden, the event still goes out.
        mgr._on_preview_result({.key = QStringLiteral("k0"), .sample_rows = 5});
        QVERIFY(pane.isHidden());
        QCOMPARE(rec.events.size(), 1);
        QVERIFY(!rec.events[0].has_df);
        QCOMPARE(rec.events[0].key, QStringLiteral("k0"));
        QCOMPARE(rec.events[0].sample_rows.value_or(-1), 5);

        mgr.disable();
        // Sample and total differ on purpose, and the sample is 0: a zero figure and an empty
        // frame are still a result, so has_df is true and the disabled pane comes back enabled.
        mgr._on_preview_result({.key = QStringLiteral("k1"), .df = small_df(0), .sample_rows = 0, .total_rows = 10,
                                .total_size_in_bytes = 99});
        QVERIFY(!pane.isHidden() && pane.isEnabled());
        QVERIFY(pane.ui->table_view->isEnabled());
        QCOMPARE(rec.events.size(), 2);
        QVERIFY(rec.events[1].has_df);
        QCOMPARE(rec.events[1].total_rows.value_or(-1), 10);
        QCOMPARE(rec.events[1].total_size.value_or(-1), 99);

        mgr.hide();
        QVERIFY(pane.isHidden());
        QVERIFY(!pane.ui->table_view->isHidden()); // hide does not clear
        // Fields left out of the initializer stay unset, and the event has to pass them on as
        // absent rather than as zero or an empty key.
        mgr._on_preview_result({.preview_text = QStringLiteral("t")});
        QVERIFY(!pane.isHidden());
        QVERIFY(!rec.events[2].has_df && !rec.events[2].key && !rec.events[2].sample_rows);

        // Disconnecting twice, or a connection never made, is harmless.
        mgr.events->disconnect_preview_ready(c);
        mgr.events->disconnect_preview_ready(c);
        mgr.events->disconnect_preview_ready(QMetaObject::Connection());
        mgr._on_preview_result({.preview_text = QStringLiteral("t")});
        // The fourth result is still processed, but the recorder no longer hears of it, so the
        // count stays at the three from before the disconnect.
        QCOMPARE(rec.events.size(), 3);
    }

    void local_previews_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<bool>("has_df");
        QTest::addColumn<qint64>("sample_rows"); // -1: absent
        QTest::newRow("csv") << "people.csv" << true << true << qint64(3);
        QTest::newRow("tab-separated") << "people.tsv" << true << true << qint64(2);
        QTest::newRow("json lines") << "people.jsonl" << true << true << qint64(3);
        QTest::newRow("json array") << "people.json" << true << true << qint64(2);
        QTest::newRow("text") << "notes.md" << true << false << qint64(-1);
        QTest::newRow("sql text") << "query.sql" << true << false << qint64(-1);
        // An empty CSV is a success without a table, unlike the malformed one below, which is a
        // failure.
        QTest::newRow("empty") << "empty.csv" << true << false << qint64(-1);
        QTest::newRow("missing") << "no_such.csv" << false << false << qint64(-1);
        QTest::newRow("malformed") << "broken.csv" << false << false << qint64(-1);
        // The dot resolves to the fixture folder, so the path exists but cannot be read as a file.
        QTest::newRow("folder") << "." << false << false << qint64(-1);
    }
    void local_previews()
    {
        QFETCH(QString, file);
        QFETCH(bool, ok);
        QFETCH(bool, has_df);
        QFETCH(qint64, sample_rows);
        LocalPreviewPage p;
        velmoracore::LogCapture log;
        const QString path = fixture(file);
        // True means only that the preview was started. Even the missing file gets it; the failure
        // arrives later through the event.
        QVERIFY(p.mgr.start_preview(std::make_shared<velmoracore::LocalFileConnConf>(path), file));
        // The outcome comes later: the pane runs meanwhile, with Cancel.
        QVERIFY(running_shown(*p.pane));
        // Waiting for either outcome lets a row with the wrong one fail at the exact check below
        // instead of running into the timeout here.
        QTRY_COMPARE(p.rec.events.size() + p.rec.failures.size(), 1);
        QStringList errors;
        for (const auto &r : log.records(velmoracore::LogLevel::ERROR))
            errors << r.text;
        if (!ok) {
            QVERIFY(p.rec.events.isEmpty());
            QCOMPARE(p.rec.failures.first(), file);
            // Exactly one error is logged, and it names the full path, whereas the failure event
            // carries the caller's key.
            QCOMPARE(errors, QStringList{QStringLiteral("Could not preview ") + path});
            QVERIFY(log.records(velmoracore::LogLevel::ERROR).first().details); // with the traceback
            // The pane says why, where the rows would be.
            QVERIFY(p.pane->isVisible() && p.pane->running_row->isHidden() && p.pane->ui->table_view->isHidden());
            QVERIFY2(!p.pane->ui->text_edit->toPlainText().isEmpty(), qPrintable(file));
            return;
        }
        QVERIFY(errors.isEmpty());
        const Ready &e = p.rec.events[0];
        QCOMPARE(e.has_df, has_df);
        QCOMPARE(e.key, file);
        QCOMPARE(e.sample_rows.value_or(-1), sample_rows);
        QCOMPARE(e.total_size.value_or(-1), QFileInfo(path).size());
        QVERIFY(p.pane->isVisible() && p.pane->running_row->isHidden());
        QCOMPARE(p.pane->ui->table_view->isHidden(), !has_df);
        if (file == QLatin1String("query.sql"))
            QVERIFY(dynamic_cast<VMRSQLHighlighter *>(p.pane->highlighter.data()));
    }

    void local_preview_of_a_workbook()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("people.xlsx"));
        velmoracore::write_xlsx(small_df(3), path);
        // This pane has no parent and is never shown, so the test goes by the event and the model
        // instead of by visibility.
        Exp2PreviewWidget pane(nullptr);
        Exp2LocalFilePreviewWidgetMgr mgr(&pane);
        Recorder rec;
        rec.connect(mgr);
        QVERIFY(mgr.start_preview(std::make_shared<velmoracore::LocalFileConnConf>(path), std::nullopt));
        QTRY_COMPARE(rec.events.size(), 1);
        QVERIFY(rec.events[0].has_df);
        // No key was given, and the event reports that as absent, not as an empty string or the
        // path.
        QVERIFY(!rec.events[0].key);
        QCOMPARE(rec.events[0].sample_rows.value_or(-1), 3);
        QCOMPARE(rec.events[0].total_rows.value_or(-1), 3);
        QCOMPARE(pane.grid_feed->rowCount(), 3);
    }

    // A text file's line of colour glyphs (9,000 keycaps, 7,900 flags) is laid out as a start
    // of it in the preview, which is read-only then; a copy by keys takes the file's text whole.
    void a_long_line_of_colour_glyphs_shows_a_start_and_copies_whole_data()
    {
        QTest::addColumn<QString>("line");
        QString keycaps, flags;
        // Each keycap is one cluster made of three UTF-16 units, so the line has 27,000 units. A
        // flag below is two surrogate pairs, four units, which makes 31,600.
        for (int i = 0; i < 9'000; ++i)
            keycaps += QStringLiteral("1\uFE0F\u20E3");
        for (int i = 0; i < 7'900; ++i)
            flags += QStringLiteral("\U0001F1EB\U0001F1F7");
        QTest::newRow("9,000 keycaps") << keycaps;
        QTest::newRow("7,900 flags") << flags;
    }
    void a_long_line_of_colour_glyphs_shows_a_start_and_copies_whole()
    {
        QFETCH(QString, line);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("notes.md"));
        const QString text = QStringLiteral("# notes\n") + line + QStringLiteral("\nend\n");
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly) && f.write(text.toUtf8()) > 0);
        f.close();
        LocalPreviewPage p;
        p.page.resize(1000, 600);
        // The window must be on screen before the first count is taken, so that painting really
        // happens and the glyphs loaded for the empty page are not charged to the preview.
        QVERIFY(QTest::qWaitForWindowExposed(&p.page));
        const long before = velmora_test::glyph_loads();
        QVERIFY(p.mgr.start_preview(std::make_shared<velmoracore::LocalFileConnConf>(path), QStringLiteral("notes.md")));
        QTRY_COMPARE(p.rec.events.size(), 1);
        QPlainTextEdit *box = p.pane->ui->text_edit;
        QVERIFY(box->isVisible());
        // repaint draws at once, so the glyph loads of the shown text are in the counter before it
        // is read.
        box->repaint();
        // Laid out whole, the line loaded every one of its glyphs (tens of thousands).
        const long loads = velmora_test::glyph_loads() - before;
        // The limit depends on the number of clusters shown, not on the length of the line, with
        // room for up to ten loads for each.
        QVERIFY2(loads < 10 * TextBounds::SHOWN_CLUSTERS, qPrintable(QString::number(loads)));
        const QStringList shown = box->toPlainText().split(QLatin1Char('\n'));
        // The text ends in a newline, so the split gives the three lines and an empty fourth. The
        // shortening has to keep the line structure.
        QCOMPARE(shown.size(), 4);
        QCOMPARE(shown[0], QStringLiteral("# notes"));
        // Thirty units are ten keycaps, or seven flags and half of the eighth. The cut is harmless
        // because startsWith compares units, not clusters.
        QVERIFY(shown[1].startsWith(line.left(30)) && shown[1].endsWith(QStringLiteral("a copy takes the whole line]")));
        QCOMPARE(shown[2], QStringLiteral("end"));
        QVERIFY(box->isReadOnly());

        // The main window's Copy action has Ctrl+C too: the read-only box keeps the key.
        QAction window_copy(&p.page);
        window_copy.setShortcut(QKeySequence(QStringLiteral("Ctrl+C")));
        p.page.addAction(&window_copy);
        int window_copies = 0;
        connect(&window_copy, &QAction::triggered, this, [&] { ++window_copies; });
        // The key handling under test depends on which widget has the focus, so the box gets it by
        // a real click and the test waits until it holds it.
        QTest::mouseClick(box->viewport(), Qt::LeftButton);
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget *>(box));
        // Emptied first, so that a text copied by the previous row cannot stand in for this one.
        QApplication::clipboard()->clear();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(window_copies, 0);
        // The clipboard must equal the file's text, including the part that is not shown and the
        // final newline, and must not contain the closing note of the shortened line.
        QCOMPARE(QApplication::clipboard()->text(), text);

        // A short text after it is shown whole and editable, as before.
        p.pane->display_data(QStringLiteral("hello"));
        QCOMPARE(box->toPlainText(), QStringLiteral("hello"));
        QVERIFY(!box->isReadOnly());
    }

    // The read runs on its own thread: start_preview returns while it is held, the pane
    // running, and the result is shown once it is let go.
    void local_preview_reads_in_the_background()
    {
        LocalPreviewPage p;
        velmoratest::HeldLocalRead held;
        // The read function has to be replaced before start_preview, since that call sets the read
        // going.
        p.mgr.read = held.fn();
        QVERIFY(p.mgr.start_preview(std::make_shared<velmoracore::LocalFileConnConf>(fixture("people.csv")),
                                  QStringLiteral("people.csv")));
        QTRY_VERIFY(held.started);
        // The held read notes the thread it runs on; if it ran on the test's own thread,
        // start_preview could not have returned while it was held.
        QVERIFY(held.thread.load() != QThread::currentThread());
        QTest::qWait(50); // the event loop turns: still nothing comes while the read is held
        QVERIFY(p.rec.events.isEmpty() && p.rec.failures.isEmpty());
        QVERIFY(running_shown(*p.pane));
        held.release = true;
        QTRY_COMPARE(p.rec.events.size(), 1);
        // The read ended because it was released, not because something asked it to stop.
        QVERIFY(!held.stop_seen);
        QCOMPARE(p.rec.events[0].key, QStringLiteral("people.csv"));
        QCOMPARE(p.rec.events[0].sample_rows.value_or(-1), 3);
        QVERIFY(!p.pane->ui->table_view->isHidden() && p.pane->running_row->isHidden());
    }

    // A preview started while another runs: the first's read is stopped and only the second
    // is shown and announced.
    void a_later_local_preview_stops_the_earlier()
    {
        QTemporaryDir dir;
        const QString big = write_big_csv(dir, QStringLiteral("big.csv"));
        LocalPreviewPage p;
        velmoracore::LogCapture log;
        velmoratest::HeldLocalRead held;
        p.mgr.read = held.fn();
        p.mgr.start_preview(std::make_shared<velmoracore::LocalFileConnConf>(big), QStringLiteral("big.csv"));
        QVERIFY(!p.mgr.thread_manager._instance_thread_id_history_list.isEmpty()); // the read is a task
        // The id is taken before the second preview starts, because that one may add its own entry
        // and last() would then name the wrong thread. The check above keeps last() from being
        // called on an empty list.
        const quint64 first = p.mgr.thread_manager._instance_thread_id_history_list.last();
        // Waiting until the read has begun makes sure that the second preview interrupts a running
        // read, not one that never started.
        QTRY_VERIFY(held.started);
        // An empty function brings back the manager's own read, so the second preview really reads
        // its file and is not held.
        p.mgr.read = {};
        p.mgr.start_preview(std::make_shared<velmoracore::LocalFileConnConf>(fixture("people.csv")), QStringLiteral("people.csv"));
        QTRY_VERIFY(held.cancelled); // the real read saw the stop
        QVERIFY(held.stop_seen);
        // Once the first thread is gone it can produce nothing more, so the counts below are not
        // taken too early.
        QTRY_VERIFY(!thread_coordinator_glbl()._find_thread(first)); // ended, its outcome delivered or not
        QTRY_COMPARE(p.rec.events.size(), 1);
        QCOMPARE(p.rec.events[0].key, QStringLiteral("people.csv"));
        QVERIFY(p.rec.failures.isEmpty());
        QCOMPARE(p.pane->grid_feed->rowCount(), 3);
        // A read stopped by a later preview is no failure: it gives neither a failure event nor an
        // error in the log.
        QVERIFY(!log.contains(QStringLiteral("Could not preview")));
    }

    // Cancel stops the read and says so, as the cloud preview does; hiding the pane or the
    // manager's end stops it too, and nothing shows later.
    void a_running_local_preview_ends_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("cancel") << "cancel";
        QTest::newRow("hide") << "hide";
        QTest::newRow("manager goes") << "manager goes";
    }
    void a_running_local_preview_ends()
    {
        QFETCH(QString, how);
        QTemporaryDir dir;
        const QString big = write_big_csv(dir, QStringLiteral("big.csv"));
        QWidget page;
        page.resize(600, 400);
        auto *pane = new Exp2PreviewWidget(&page);
        pane->resize(600, 400);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        // Held by pointer so that the "manager goes" row can destroy the manager in the middle of
        // a read, while the pane lives on as a child of the page.
        auto mgr = std::make_unique<Exp2LocalFilePreviewWidgetMgr>(pane);
        Recorder rec;
        rec.connect(*mgr);
        velmoratest::HeldLocalRead held;
        mgr->read = held.fn();
        mgr->start_preview(std::make_shared<velmoracore::LocalFileConnConf>(big), QStringLiteral("big.csv"));
        QVERIFY(!mgr->thread_manager._instance_thread_id_history_list.isEmpty()); // the read is a task
        // The id is kept in a local variable because the manager may be gone when the thread is
        // looked up again; that lookup goes through the global coordinator.
        const quint64 id = mgr->thread_manager._instance_thread_id_history_list.last();
        QTRY_VERIFY(held.started);
        QTRY_VERIFY(pane->cancel_button->isVisible());
        if (how == QLatin1String("cancel"))
            QTest::mouseClick(pane->cancel_button, Qt::LeftButton);
        else if (how == QLatin1String("hide"))
            mgr->hide();
        else
            mgr.reset();
        QTRY_VERIFY(held.cancelled);
        QTRY_VERIFY(!thread_coordinator_glbl()._find_thread(id));
        // Checked only after the thread has ended, so a late outcome would be seen. None of the
        // three ways counts as a result or as a failure, cancelling included.
        QVERIFY(rec.events.isEmpty() && rec.failures.isEmpty());
        if (how == QLatin1String("cancel")) {
            QVERIFY(pane->isVisible() && pane->running_row->isHidden() && pane->ui->loading_label->isHidden());
            QCOMPARE(pane->ui->text_edit->toPlainText(), Exp2PreviewWidgetMgr::CANCELLED_TEXT);
        } else if (how == QLatin1String("hide")) {
            // Hiding leaves no message to look for. When the manager is destroyed, the pane's look
            // is not checked at all, only that the read stopped and nothing was announced.
            QVERIFY(pane->isHidden());
        }
    }

    void local_preview_of_another_configuration_is_refused()
    {
        Exp2PreviewWidget pane(nullptr);
        Exp2LocalFilePreviewWidgetMgr mgr(&pane);
        // The file is the one that previews well elsewhere, so only the type of the configuration
        // can cause the refusal. It is thrown from start_preview itself instead of arriving later
        // as a failure event.
        QVERIFY_THROWS_EXCEPTION(velmoracore::AssertionError,
                                 mgr.start_preview(std::make_shared<velmoracore::NodeFileConnConf>(fixture("people.csv"))));
    }
};

// The macro creates the QApplication that widgets need before it runs the slots. The moc file is
// included below it because the Q_OBJECT class is defined in this source and not in a header.
QTEST_MAIN(TstPreviewPane)
#include "tst_preview_pane.moc"
