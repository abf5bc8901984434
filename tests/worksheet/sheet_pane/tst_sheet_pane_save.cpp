// Saving a worksheet tab over real files: save and save as through the dialog, the direct
// save, the reopened file, failures, a busy tab, the auto-save file and data export.
#include "sheet_pane_fixture.h"

#include "app/common_visuals/vmr_status_bar.h"
#include "core/base/autosave_files.h"
#include "core/base/core_conf.h"
#include "core/base/core_def.h"
#include "core/base/log_manager.h"
#include "core/data/conn_conf.h"
#include "core/base/zip_archive.h"
#include "core/data/sampling_settings.h"
#include "explorer/source_browser_records/explore2_result.h"
#include "core/data/step.h"
#include "core/data/io/csv_reader.h"
#include "core/data/io/read_budget.h"
#include "worksheet/sheet_pane_layout/ws_tab_ui.h"
#include "core/os/os_helper.h"
#include "modeling/modeling_prompts/save_dialog.h"
#include "support/test_waits.h"

#include <QDir>
#include <QProcess>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QMenuBar>
#include <QTabBar>

using namespace velmora;
using namespace velmora::test;
using velmoracore::CoreDef;
using velmoracore::LocalFileConnConf;

namespace {

QString strip_text(const SheetFixture &fx, const WSTab &tab)
{
    return fx.win->tab_holder->tabText(fx.win->tab_holder->indexOf(tab.tab_widget));
}

// Answers the next save dialog: picks the operation, types the destination, then OK.
DialogAction answer_save(int operation, const QString &path, std::function<void(SaveDialog *)> more = {})
{
    return DialogAction::accept(QStringLiteral("velmora::SaveDialog"), [=](QDialog *d) {
        auto *s = static_cast<SaveDialog *>(d);
        s->ui.operation_combo->setCurrentIndex(operation);
        s->ui.output_conn_edit->setText(path);
        if (more)
            more(s);
    });
}

bool settle(const std::shared_ptr<WSTab> &tab)
{
    return QTest::qWaitFor([&] { return tab->ready(); }, velmora_test::wait_ms());
}

// Undo as a user chooses it: the window's Steps menu, then its Undo entry.
void choose_undo(const SheetFixture &fx, const std::shared_ptr<WSTab> &tab)
{
    QMenuBar *bar = fx.win->menubar;
    QMenu *steps = tab->_find_action(QStringLiteral("steps_main"))->main_menu;
    QAction *undo = tab->_find_action(QStringLiteral("undo"))->popup_action;
    QVERIFY(steps && undo && bar->actions().contains(steps->menuAction()));
    // Wide enough that the menu bar shows every menu.
    bar->window()->resize(1100, 720);
    QTRY_VERIFY(bar->rect().contains(bar->actionGeometry(steps->menuAction())));
    QTest::mouseClick(bar, Qt::LeftButton, {}, bar->actionGeometry(steps->menuAction()).center());
    QTRY_VERIFY(steps->isVisible());
    QTest::mouseClick(steps, Qt::LeftButton, {}, steps->actionGeometry(undo).center());
    QTRY_VERIFY(!steps->isVisible());
}

// The same members, the manifest's held_part entry replaced (removed for an undefined value).
void set_held_part(const QString &path, const QJsonValue &entry)
{
    QList<std::pair<QString, QByteArray>> members;
    {
        velmoracore::ZipReader in(path);
        QVERIFY(in.open());
        for (const auto &e : in.entries())
            members.append({e.name, in.read(e.name)});
    }
    velmoracore::ZipWriter out(path);
    QVERIFY(out.open());
    for (auto &[name, bytes] : members) {
        if (name == QLatin1String("manifest.json")) {
            QJsonObject m = QJsonDocument::fromJson(bytes).object();
            if (entry.isUndefined())
                m.remove(QStringLiteral("held_part"));
            else
                m.insert(QStringLiteral("held_part"), entry);
            bytes = QJsonDocument(m).toJson();
        }
        out.add(name, bytes);
    }
    out.commit();
}

} // namespace

class TstSheetPaneSave : public QObject {
    Q_OBJECT
    SheetFixture fx;

private Q_SLOTS:
    void initTestCase() { fx.start(); }
    void init() { fx.fresh(); }
    void cleanup() { fx.finish(); }

    void save_reopen_and_save_again();
    void reopened_file_is_unchanged_data();
    void reopened_file_is_unchanged();
    void direct_save_of_a_worksheet_file();
    void save_without_data_and_sampled();
    void reopened_with_part_of_its_rows_data();
    void reopened_with_part_of_its_rows();
    void read_refused_past_free_memory_data();
    void read_refused_past_free_memory();
    void lying_held_part_data();
    void lying_held_part();
    void held_part_notice_follows_undo();
    void load_of_part_of_its_source_says_so_data();
    void load_of_part_of_its_source_says_so();
    void a_read_s_warning_reaches_the_window();
    void undo_of_the_only_step_marks_the_tab();
    void failed_save_keeps_everything();
    void busy_tab_is_refused();
    void autosave_path_data();
    void autosave_path();
    void two_tabs_of_one_file_keep_their_work_apart();
    void autosave_never_takes_a_user_s_file_data();
    void autosave_never_takes_a_user_s_file();
    void auto_saves_nothing_reads_go();
    void autosave_hidden_on_windows();
    void export_to_local_files_data();
    void export_to_local_files();
    void apply_steps_needs_a_worker();
};

void TstSheetPaneSave::save_reopen_and_save_again()
{
    ModalBoxDriver boxes;
    auto tab = fx.open_ready(fx.csv());
    QVERIFY(tab);
    tab->core_conf.current_username = QStringLiteral("user1");
    tab->_run_step(sort_step(QStringLiteral("units"), false));
    QVERIFY(settle(tab));
    const QString before_autosave = tab->_get_autosave_path();
    QVERIFY(QFile::exists(before_autosave));
    QCOMPARE(strip_text(fx, *tab), QStringLiteral("sales *"));
    QVERIFY(!tab->save_conn_conf);

    // A CSV-loaded worksheet: Save opens the dialog; the row count is the larger frame's.
    const QString path = fx.dir.filePath(QStringLiteral("q3 sales") + CoreDef::APP_FILE_TYPE);
    qint64 offered_rows = -1;
    boxes.push_dialog(answer_save(SaveMode::SAVE, path, [&](SaveDialog *s) { offered_rows = s->row_count; }));
    tab->save(SaveMode::SAVE);
    QCOMPARE(boxes.pending_dialog_actions(), 0);
    QCOMPARE(offered_rows, qint64(3));
    QVERIFY(!tab->ready()); // the file is written in a task
    QVERIFY(settle(tab));
    QVERIFY(fx.errors.isEmpty());
    QVERIFY(QFile::exists(path));
    auto saved = std::dynamic_pointer_cast<LocalFileConnConf>(tab->save_conn_conf);
    QVERIFY(saved);
    QCOMPARE(saved->file_path, path);
    QVERIFY(!QFile::exists(before_autosave));
    // The tab takes the file's stem, and the mark goes.
    QTRY_COMPARE(tab->tab_name(), QStringLiteral("q3 sales"));
    QCOMPARE(strip_text(fx, *tab), QStringLiteral("q3 sales"));
    QCOMPARE(tab->_get_autosave_path(),
             fx.dir.filePath(QStringLiteral(".q3 sales.user1.") + tab->autosave_key + CoreDef::APP_FILE_TYPE));

    // A further change, then Save writes straight to the file, without a dialog.
    tab->_run_step(sort_step(QStringLiteral("price")));
    QVERIFY(settle(tab));
    QVERIFY(QFile::exists(tab->_get_autosave_path()));
    QCOMPARE(strip_text(fx, *tab), QStringLiteral("q3 sales *"));
    const int dialogs = boxes.dialog_records().size();
    tab->save(SaveMode::SAVE);
    QVERIFY(settle(tab));
    QCOMPARE(boxes.dialog_records().size(), dialogs);
    QVERIFY(!QFile::exists(tab->_get_autosave_path()));
    QCOMPARE(strip_text(fx, *tab), QStringLiteral("q3 sales"));

    // Reopened: the same steps and the same rows.
    auto reopened = velmoracore::WorksheetManager::open_ws_file(path);
    QCOMPARE(reopened->ws.step_list.size(), tab->wsm()->ws.step_list.size());
    QCOMPARE(reopened->ws.step_list.last().step_type, velmoracore::StepType::SORT);
    QVERIFY(reopened->ws.df.equals(tab->wsm()->ws.df));
    QVERIFY(reopened->opened_with_data());
    auto again = fx.open_ready(path);
    QVERIFY(again && again != tab);
    QTRY_VERIFY_WITH_TIMEOUT(again->ready(), velmora_test::wait_ms());
    QCOMPARE(again->wsm()->ws.df.num_rows(), 3);
    QCOMPARE(again->save_conn_conf->to_dict(), tab->save_conn_conf->to_dict());
}

void TstSheetPaneSave::reopened_file_is_unchanged_data()
{
    QTest::addColumn<bool>("with_data");
    QTest::newRow("with its data") << true;
    QTest::newRow("steps only, data from the source") << false;
}

void TstSheetPaneSave::reopened_file_is_unchanged()
{
    QFETCH(bool, with_data);
    ModalBoxDriver boxes;
    auto tab = fx.open_ready(fx.csv());
    QVERIFY(tab);
    tab->_run_step(sort_step(QStringLiteral("units"), false));
    QVERIFY(settle(tab));
    const QString path = fx.dir.filePath(QStringLiteral("kept as is") + CoreDef::APP_FILE_TYPE);
    QVERIFY(tab->wsm()->save_ws_to_local_path(path, with_data).success);

    // Opened, its steps replayed: nothing changed, so no mark and no auto-save file.
    auto opened = fx.open_ready(path);
    QVERIFY(opened && opened != tab);
    QTRY_VERIFY_WITH_TIMEOUT(opened->ready() && !opened->_step_run_running, velmora_test::wait_ms());
    QCOMPARE(opened->wsm()->ws.step_list.size(), 2);
    QVERIFY(opened->wsm()->ws.df.equals(tab->wsm()->ws.df));
    QCOMPARE(strip_text(fx, *opened), QStringLiteral("kept as is"));
    QVERIFY(!QFile::exists(opened->_get_autosave_path()));
    // The first change marks it.
    opened->_run_step(sort_step(QStringLiteral("price")));
    QVERIFY(settle(opened));
    QCOMPARE(strip_text(fx, *opened), QStringLiteral("kept as is *"));
    QVERIFY(QFile::exists(opened->_get_autosave_path()));
}

void TstSheetPaneSave::direct_save_of_a_worksheet_file()
{
    velmoracore::WorksheetManager maker;
    maker.load(std::make_shared<LocalFileConnConf>(fx.csv()));
    const QString path = fx.dir.filePath(QStringLiteral("kept") + CoreDef::APP_FILE_TYPE);
    maker.save_ws_to_local_path(path, true);
    ModalBoxDriver boxes;
    auto tab = fx.open_ready(path);
    QVERIFY(tab);
    QTRY_VERIFY_WITH_TIMEOUT(tab->ready(), velmora_test::wait_ms());
    QVERIFY(tab->save_conn_conf);
    tab->_run_step(sort_step(QStringLiteral("units"), false));
    QVERIFY(settle(tab));
    tab->save(SaveMode::SAVE);
    QVERIFY(settle(tab));
    QVERIFY(boxes.dialog_records().isEmpty());
    QCOMPARE(velmoracore::WorksheetManager::open_ws_file(path)->ws.step_list.size(), 2);
    QCOMPARE(tab->tab_name(), QStringLiteral("kept"));
    // Save As always asks, also with a known location; cancelled, nothing changes.
    boxes.push_dialog(DialogAction::reject(QStringLiteral("velmora::SaveDialog")));
    tab->save(SaveMode::SAVE_AS);
    QCOMPARE(boxes.dialog_records().size(), 1);
    QVERIFY(tab->ready());
    QCOMPARE(std::dynamic_pointer_cast<LocalFileConnConf>(tab->save_conn_conf)->file_path, path);
}

void TstSheetPaneSave::save_without_data_and_sampled()
{
    ModalBoxDriver boxes;
    auto tab = fx.open_ready(fx.csv());
    QVERIFY(tab);
    const QString steps_only = fx.dir.filePath(QStringLiteral("steps") + CoreDef::APP_FILE_TYPE);
    boxes.push_dialog(answer_save(SaveMode::SAVE_AS, steps_only,
                                  [](SaveDialog *s) { s->ui.include_data_sampling_combo->setCurrentIndex(3); }));
    tab->save(SaveMode::SAVE_AS);
    QVERIFY(settle(tab));
    QVERIFY(!velmoracore::WorksheetManager::open_ws_file(steps_only)->opened_with_data());

    const QString top = fx.dir.filePath(QStringLiteral("top") + CoreDef::APP_FILE_TYPE);
    boxes.push_dialog(answer_save(SaveMode::SAVE_AS, top, [](SaveDialog *s) {
        s->ui.include_data_sampling_combo->setCurrentIndex(1);
        s->ui.include_data_rows_edit->setText(QStringLiteral("2"));
    }));
    tab->save(SaveMode::SAVE_AS);
    QVERIFY(settle(tab));
    auto two = velmoracore::WorksheetManager::open_ws_file(top);
    QCOMPARE(two->ws.df.num_rows(), 2);
    QCOMPARE(two->ws.df.column(QStringLiteral("region")).cell_variant(0).toString(), QStringLiteral("North"));
    QCOMPARE(two->ws.df.column(QStringLiteral("region")).cell_variant(1).toString(), QStringLiteral("South"));
    // The worksheet in the tab keeps all its rows.
    QCOMPARE(tab->wsm()->ws.df.num_rows(), 3);
}

void TstSheetPaneSave::reopened_with_part_of_its_rows_data()
{
    QTest::addColumn<int>("include");     // the save dialog's choice: 0 all, 1 top, 2 bottom
    QTest::addColumn<int>("below");       // the filter keeps the rows whose v is below this
    QTest::addColumn<int>("rows");        // the rows the reopened tab shows
    QTest::addColumn<QString>("notice");  // empty: none shown
    QTest::addColumn<bool>("older");      // the file as an earlier version wrote it, saying nothing of the part
    QTest::newRow("top: all the filtered rows, part of the source")
        << 1 << 498 << 9960 << "all its 9,960 rows, and the first 10,000 of its 20,000 source rows" << false;
    QTest::newRow("top: part of the filtered rows too")
        << 1 << 750 << 10000 << "the first 10,000 of its 15,000 rows, and the first 10,000 of its 20,000 source rows"
        << false;
    QTest::newRow("bottom") << 2 << 498 << 9960 << "all its 9,960 rows, and the last 10,000 of its 20,000 source rows"
                            << false;
    QTest::newRow("all rows") << 0 << 498 << 9960 << "" << false;
    QTest::newRow("top, an earlier version's file")
        << 1 << 498 << 9960 << "it holds 9,960 rows and 10,000 source rows, on which its steps give 4,980 rows" << true;
    QTest::newRow("all rows, an earlier version's file") << 0 << 498 << 9960 << "" << true;
}

// A worksheet of 20,000 rows filtered, saved with part of its rows: the reopened tab shows the
// frame its file holds and says so above the grid.
void TstSheetPaneSave::reopened_with_part_of_its_rows()
{
    QFETCH(int, include);
    QFETCH(int, below);
    QFETCH(int, rows);
    QFETCH(QString, notice);
    QFETCH(bool, older);
    ModalBoxDriver boxes;
    QByteArray csv = "n,v\n";
    for (int i = 0; i < 20000; ++i)
        csv += QByteArray::number(i) + ',' + QByteArray::number((i * 7919) % 1000) + '\n';
    auto tab = fx.open_ready(fx.write(QStringLiteral("big.csv"), csv));
    QVERIFY(tab);
    tab->_run_step(velmoracore::Step(velmoracore::StepType::RUN_FILTER,
                                     {{velmoracore::StepParam::FILTER_EXPRESSION, QStringLiteral("col[v] < %1").arg(below)}}));
    QTRY_VERIFY_WITH_TIMEOUT(tab->ready() && !tab->_step_run_running, velmora_test::wait_ms());
    const velmoracore::DataFrame prepared = tab->wsm()->ws.df;
    QCOMPARE(prepared.num_rows(), below * 20);
    const QString path = fx.dir.filePath(QStringLiteral("part") + CoreDef::APP_FILE_TYPE);
    boxes.push_dialog(answer_save(SaveMode::SAVE_AS, path, [include](SaveDialog *s) {
        s->ui.include_data_sampling_combo->setCurrentIndex(include);
        if (include != 0)
            s->ui.include_data_rows_edit->setText(QStringLiteral("10000"));
    }));
    tab->save(SaveMode::SAVE_AS);
    QVERIFY(settle(tab));
    QVERIFY(QFile::exists(path));
    if (older) {
        // The same members, the manifest without what an earlier version did not write.
        set_held_part(path, QJsonValue(QJsonValue::Undefined));
    }

    auto opened = fx.open_ready(path);
    QVERIFY(opened && opened != tab);
    QTRY_VERIFY_WITH_TIMEOUT(opened->ready() && !opened->_step_run_running, velmora_test::wait_ms());
    QCOMPARE(boxes.count(), 0);
    QCOMPARE(opened->grid_feed->rowCount(), rows);
    const velmoracore::DataFrame shown = opened->wsm()->ws.df;
    QCOMPARE(shown.num_rows(), rows);
    QCOMPARE(shown.cell_text(rows - 1, 0), prepared.cell_text(include == 2 ? prepared.num_rows() - 1 : rows - 1, 0));
    QCOMPARE(opened->wsm()->ws.step_list.size(), 2);
    auto *label = opened->tab_widget->findChild<QLabel *>(QStringLiteral("held_part_label") + QString::number(opened->tab_id));
    QVERIFY(label);
    QCOMPARE(label->isVisible(), !notice.isEmpty());
    if (!notice.isEmpty())
        QVERIFY2(label->text().contains(notice), qPrintable(label->text()));
    // Opening changed nothing.
    QVERIFY2(!strip_text(fx, *opened).endsWith(QLatin1Char('*')), qPrintable(strip_text(fx, *opened)));
    QVERIFY(!QFile::exists(opened->_get_autosave_path()));
    // Saved again with all it has, it still holds part of its source, and says so.
    const QString again = fx.dir.filePath(QStringLiteral("again") + CoreDef::APP_FILE_TYPE);
    QVERIFY(opened->wsm()->save_ws_to_local_path(again, true).success);
    const auto back = velmoracore::WorksheetManager::open_ws_file(again);
    QCOMPARE(bool(back->ws.held_part), !notice.isEmpty());
    if (back->ws.held_part)
        QCOMPARE(back->ws.held_part->original_num_rows, older ? 10000 : 20000);
}

void TstSheetPaneSave::read_refused_past_free_memory_data()
{
    QTest::addColumn<bool>("worksheet_file");
    QTest::addColumn<qint64>("spare"); // free memory beside the margin's share, in KB
    QTest::addColumn<bool>("refused");
    QTest::newRow("csv, too little free") << false << qint64(100) << true;
    QTest::newRow("csv, enough free") << false << qint64(4096) << false;
    QTest::newRow("worksheet file, too little free") << true << qint64(100) << true;
    QTest::newRow("worksheet file, enough free") << true << qint64(8192) << false;
}

// A read whose frame would take more than the machine has free, less the margin's share of it,
// is refused before it starts, with the figures; the free memory here is scripted.
void TstSheetPaneSave::read_refused_past_free_memory()
{
    QFETCH(bool, worksheet_file);
    QFETCH(qint64, spare);
    QFETCH(bool, refused);
    ModalBoxDriver boxes;
    // About a megabyte of text: 40,000 rows, whose frame (numbers, texts and their offsets)
    // takes 1.3 MB, and a little more at the read's peak; the start is refused on the smaller of
    // that estimate and the file's own size, and the refusal states the estimate in whole MB.
    QByteArray csv = "n,label\n";
    for (int i = 0; i < 40000; ++i)
        csv += QByteArray::number(i) + ",row number " + QByteArray::number(i) + '\n';
    QString path = fx.write(QStringLiteral("large.csv"), csv);
    if (worksheet_file) {
        auto tab = fx.open_ready(path);
        QVERIFY(tab && tab->ready());
        const QString saved = fx.dir.filePath(QStringLiteral("large") + CoreDef::APP_FILE_TYPE);
        QVERIFY(tab->wsm()->save_ws_to_local_path(saved, true).success);
        path = saved;
    }
    const qint64 free = spare * 1024 + velmoracore::free_memory_margin_for(spare * 1024);
    velmoracore::set_free_memory_source([free] { return free; });
    auto opened = fx.open_ready(path);
    velmoracore::set_free_memory_source({});
    QVERIFY(opened);
    QTRY_VERIFY_WITH_TIMEOUT(!opened->_loading && !opened->_step_run_running, velmora_test::wait_ms());
    if (!refused) {
        QCOMPARE(opened->grid_feed->rowCount(), 40000);
        QCOMPARE(boxes.count(), 0);
        return;
    }
    QCOMPARE(opened->state(), TabState::ERROR);
    QCOMPARE(opened->wsm()->ws.df.num_rows(), 0);
    QTRY_COMPARE(boxes.count(), 1);
    const QString text = boxes.last().text;
    const QString free_mb = QLocale(QLocale::English).toString((free + (1 << 19)) >> 20);
    QVERIFY2(text.contains(QStringLiteral("Not enough memory to read ")) && (worksheet_file ? text.contains(QStringLiteral("it needs about ")) : text.contains(QRegularExpression(QStringLiteral("it needs about [12] MB")))) &&
                 text.contains(QStringLiteral("this machine has %1 MB free").arg(free_mb)),
             qPrintable(text));
    QVERIFY2(text.contains(worksheet_file ? QStringLiteral("large") + CoreDef::APP_FILE_TYPE : QStringLiteral("large.csv")),
             qPrintable(text));
}

// A file of 2 filtered rows from 4 source rows held of 8; its entry rewritten.
void TstSheetPaneSave::lying_held_part_data()
{
    QTest::addColumn<QJsonValue>("entry");
    QTest::addColumn<QString>("notice"); // empty: none shown
    const auto part = [](const QJsonValue &method, const QJsonValue &rows, const QJsonValue &source) {
        QJsonObject o{{QStringLiteral("sampling_method"), method}, {QStringLiteral("num_rows"), rows}};
        if (!source.isUndefined())
            o.insert(QStringLiteral("original_num_rows"), source);
        return QJsonValue(o);
    };
    QTest::newRow("true") << part("TOP", 2, 8) << "all its 2 rows, and the first 4 of its 8 source rows";
    QTest::newRow("counts below the frame's") << part("TOP", 1, 3) << "";
    QTest::newRow("source count below the source rows held") << part("TOP", 2, 3) << "";
    QTest::newRow("counts of just what is held") << part("TOP", 2, 4) << "";
    QTest::newRow("only num_rows") << part("TOP", 2, QJsonValue(QJsonValue::Undefined)) << "";
    QTest::newRow("no method") << QJsonValue(QJsonObject{{"num_rows", 2}, {"original_num_rows", 8}}) << "";
    QTest::newRow("unknown method") << part("RANDOM", 2, 8) << "";
    QTest::newRow("negative") << part("TOP", -2, 8) << "";
    QTest::newRow("fractional") << part("TOP", 2, 8.5) << "";
    QTest::newRow("huge") << part("TOP", 2, 1e300) << "";
    QTest::newRow("a text count") << part("TOP", "2", 8) << "";
    QTest::newRow("not an object") << QJsonValue(QJsonArray{2, 8}) << "";
    QTest::newRow("a number") << QJsonValue(8) << "";
}

// The file opens whatever its entry says; an entry its frames do not bear out gives no notice
// and a line in the log.
void TstSheetPaneSave::lying_held_part()
{
    QFETCH(QJsonValue, entry);
    QFETCH(QString, notice);
    ModalBoxDriver boxes;
    velmoracore::LogCapture log;
    velmoracore::WorksheetManager maker;
    maker.ws.original_df = velmoracore::read_csv_bytes("n,v\n1,5\n2,50\n3,7\n4,70\n");
    const QString source = fx.write(QStringLiteral("eight.csv"), "n,v\n1,5\n2,50\n3,7\n4,70\n5,1\n6,2\n7,3\n8,4\n");
    maker.ws.step_list << velmoracore::Step(velmoracore::StepType::LOAD,
                                            {{velmoracore::StepParam::CONN_CONF, LocalFileConnConf(source).to_dict()}})
                       << velmoracore::Step(velmoracore::StepType::RUN_FILTER,
                                            {{velmoracore::StepParam::FILTER_EXPRESSION, QStringLiteral("col[v] > 9")}});
    maker.ws.df = velmoracore::read_csv_bytes("n,v\n2,50\n4,70\n");
    maker.ws.reset_col_view_stat_list();
    const QString path = fx.dir.filePath(QStringLiteral("held") + CoreDef::APP_FILE_TYPE);
    QVERIFY(maker.save_ws_to_local_path(path, true).success);
    set_held_part(path, entry);

    auto opened = fx.open_ready(path);
    QVERIFY(opened);
    QTRY_VERIFY_WITH_TIMEOUT(opened->ready() && !opened->_step_run_running, velmora_test::wait_ms());
    QVERIFY2(fx.errors.isEmpty(), qPrintable(fx.errors.join(QLatin1Char('\n'))));
    for (const auto &r : boxes.records())
        QVERIFY2(!r.text.contains(QStringLiteral("damaged")), qPrintable(r.text));
    QCOMPARE(opened->grid_feed->rowCount(), 2);
    auto *label = opened->ui->held_part_label.data();
    QCOMPARE(label->isVisible(), !notice.isEmpty());
    if (!notice.isEmpty())
        QVERIFY2(label->text().contains(notice), qPrintable(label->text()));
    QCOMPARE(bool(opened->wsm()->ws.held_part), !notice.isEmpty());
    QCOMPARE(log.contains(QStringLiteral("its held_part entry is set aside")), notice.isEmpty());
}

// Undo brings the held source rows back: the notice then speaks of them alone, and goes once
// the steps run on all the source rows.
void TstSheetPaneSave::load_of_part_of_its_source_says_so_data()
{
    QTest::addColumn<QString>("technique");
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("total"); // the preview's figure; -1: none
    QTest::addColumn<QString>("notice");
    // The read stops at its count and knows a row follows, not how many.
    QTest::newRow("first 2 of 3") << "Top" << 2 << 3 << "the first 2 of at least 3 rows";
    QTest::newRow("last 2 of 3") << "Bottom" << 2 << 3 << "the last 2 of 3 rows";
    QTest::newRow("sample of 2 of 3") << "Random" << 2 << 3 << "a sample of 2 of 3 rows";
    QTest::newRow("all rows") << "All" << 3 << 3 << "";
    QTest::newRow("top count over the rows") << "Top" << 5 << 3 << "";
    QTest::newRow("count reached, total unknown") << "Top" << 2 << -1 << "the first 2 of at least 3 rows";
    QTest::newRow("count not reached, total unknown") << "Top" << 5 << -1 << "";
    // A read that stopped before its count read every row, whatever the estimate said.
    QTest::newRow("count not reached, estimate above") << "Top" << 10 << 80 << "";
    QTest::newRow("last rows, count not reached, estimate above") << "Bottom" << 10 << 80 << "";
    QTest::newRow("sample, count not reached, estimate above") << "Random" << 10 << 80 << "";
    // Nor did one that reached its count on the source's last row.
    QTest::newRow("count equal to the rows, estimate above") << "Top" << 3 << 36 << "";
    QTest::newRow("last rows, count equal to the rows, estimate above") << "Bottom" << 3 << 36 << "";
    QTest::newRow("sample, count equal to the rows, estimate above") << "Random" << 3 << 36 << "";
    QTest::newRow("count reached, estimate below") << "Top" << 2 << 1 << "the first 2 of at least 3 rows";
    QTest::newRow("count reached, estimate equal") << "Top" << 3 << 3 << "";
    QTest::newRow("last rows, estimate far above") << "Bottom" << 2 << 36 << "the last 2 of 3 rows";
}

// A worksheet loaded with fewer rows than its source holds says so on the tab, with the
// source's rows as counted (or the least they can be), never the preview's estimate.
void TstSheetPaneSave::load_of_part_of_its_source_says_so()
{
    QFETCH(QString, technique);
    QFETCH(int, count);
    QFETCH(int, total);
    QFETCH(QString, notice);
    auto conf = std::make_shared<velmoracore::LocalFileConnConf>(fx.csv());
    conf->sampling_method = technique;
    conf->sample_size_app = count;
    conf->sample_size = count;
    auto sampling = std::make_shared<velmoracore::SamplingSettings>();
    sampling->sampling_technique = technique;
    sampling->sample_size_app = count;
    if (total >= 0)
        sampling->total_rows = total;
    // As the explorer's Load hands it on.
    fx.tm->_on_explore_2_ok(std::make_shared<Explore2Result>(
        conf, nullptr, nullptr, std::make_shared<velmoracore::EngConf>(sampling->create_eng_conf()), sampling));
    auto ws = fx.last_ws_tab();
    QVERIFY(ws);
    QTRY_VERIFY_WITH_TIMEOUT(!ws->_loading && ws->ready(), velmora_test::wait_ms());
    const int rows = std::min(count, 3);
    QCOMPARE(ws->wsm()->ws.df.num_rows(), rows);
    // The rows shown are the source's first (or last) ones, in order, with their types.
    const QStringList source{"North", "South", "East"};
    const QStringList shown = technique == QLatin1String("Bottom") ? source.mid(3 - rows) : source.mid(0, rows);
    QCOMPARE(ws->grid_feed->rowCount(), rows);
    if (technique != QLatin1String("Random") || rows == 3)
        for (int r = 0; r < rows; ++r)
            QCOMPARE(ws->grid_feed->data(ws->grid_feed->index(r, 0), Qt::DisplayRole).toString(), shown[r]);
    QCOMPARE(ws->wsm()->ws.df.column(1).dtype(), velmoracore::DType::INT64);
    QLabel *label = ws->ui->held_part_label.data();
    QCOMPARE(label->isVisible(), !notice.isEmpty());
    if (!notice.isEmpty())
        QVERIFY2(label->text().contains(notice), qPrintable(label->text()));
    QVERIFY2(!label->text().contains(QStringLiteral("about")), qPrintable(label->text()));
    // A load that could not tell (an older worker's answer) says only that the source may hold
    // more, and only when its read reached its count.
    ws->wsm()->ws.source_extent.reset();
    ws->_show_held_part_notice();
    QCOMPARE(label->isVisible(), technique != QLatin1String("All") && count <= 3);
    if (label->isVisible())
        QVERIFY2(label->text().contains(QStringLiteral("rows of its source, as many as chosen when it was loaded: the source "
                                                       "may hold more")),
                 qPrintable(label->text()));
}

void TstSheetPaneSave::held_part_notice_follows_undo()
{
    ModalBoxDriver boxes;
    QByteArray csv = "n,v\n";
    for (int i = 0; i < 40; ++i)
        csv += QByteArray::number(i) + ',' + QByteArray::number(i % 4) + '\n';
    const QString source = fx.write(QStringLiteral("forty.csv"), csv);
    for (const bool whole_source : {false, true}) {
        auto tab = fx.open_ready(source);
        QVERIFY(tab);
        tab->_run_step(velmoracore::Step(velmoracore::StepType::RUN_FILTER,
                                         {{velmoracore::StepParam::FILTER_EXPRESSION, QStringLiteral("col[v] < 2")}}));
        QTRY_VERIFY_WITH_TIMEOUT(tab->ready() && !tab->_step_run_running, velmora_test::wait_ms());
        QCOMPARE(tab->wsm()->ws.df.num_rows(), 20);
        // The first 10 rows of the 20 filtered ones, with the first 10 or all 40 source rows.
        const QString path = fx.dir.filePath(QStringLiteral("part%1").arg(whole_source) + CoreDef::APP_FILE_TYPE);
        boxes.push_dialog(answer_save(SaveMode::SAVE_AS, path, [](SaveDialog *s) {
            s->ui.include_data_sampling_combo->setCurrentIndex(1);
            s->ui.include_data_rows_edit->setText(QStringLiteral("10"));
        }));
        tab->save(SaveMode::SAVE_AS);
        QVERIFY(settle(tab));
        if (whole_source) {
            // As a file whose source rows were all kept.
            velmoracore::WorksheetManager all;
            all.open_ws(path);
            all.ws.original_df = velmoracore::read_csv_bytes(csv);
            all.ws.held_part->original_num_rows = 40;
            QVERIFY(all.save_ws_to_local_path(path, true).success);
            set_held_part(path, QJsonObject{{"sampling_method", "TOP"}, {"num_rows", 20}, {"original_num_rows", 40}});
        }
        auto opened = fx.open_ready(path);
        QVERIFY(opened && opened != tab);
        QTRY_VERIFY_WITH_TIMEOUT(opened->ready() && !opened->_step_run_running, velmora_test::wait_ms());
        QLabel *label = opened->ui->held_part_label;
        QVERIFY2(label->text().contains(whole_source ? "the first 10 of its 20 rows, and all its 40 source rows"
                                                     : "the first 10 of its 20 rows, and the first 10 of its 40 source rows"),
                 qPrintable(label->text()));
        choose_undo(fx, opened);
        QTRY_VERIFY_WITH_TIMEOUT(opened->ready() && !opened->_step_run_running, velmora_test::wait_ms());
        QCOMPARE(opened->wsm()->ws.df.num_rows(), whole_source ? 40 : 10);
        if (whole_source) {
            QVERIFY2(label->isHidden(), qPrintable(label->text()));
        } else {
            QVERIFY(label->isVisible());
            QVERIFY2(label->text().contains(QStringLiteral("part of its data: the first 10 of its 40 source rows.")),
                     qPrintable(label->text()));
            QVERIFY2(!label->text().contains(QStringLiteral("20 rows")), qPrintable(label->text()));
        }
    }
    QVERIFY2(fx.errors.isEmpty(), qPrintable(fx.errors.join(QLatin1Char('\n'))));
}

// A saved file of one step, opened: Undo changes it, so the tab is marked and auto-saved.
// What a read says of its source (a text of Windows-1252) is told where the user loads: in the
// status line and the log, and above the grid of the worksheet it made.
void TstSheetPaneSave::a_read_s_warning_reaches_the_window()
{
    velmoracore::LogCapture log;
    QStringList status;
    QObject listening;
    connect(fx.win->statusbar, &QStatusBar::messageChanged, &listening, [&status](const QString &m) { status << m; });
    const QString path = fx.write(QStringLiteral("towns.csv"), "town,n\nM\xfcnchen,1\nS\xe3o Paulo,2\n");
    fx.tm->_on_explore_2_ok(std::make_shared<Explore2Result>(std::make_shared<velmoracore::LocalFileConnConf>(path), nullptr,
                                                             nullptr, std::make_shared<velmoracore::EngConf>(), nullptr));
    auto ws = fx.last_ws_tab();
    QVERIFY(ws);
    QTRY_VERIFY_WITH_TIMEOUT(!ws->_loading && ws->ready(), velmora_test::wait_ms());
    QCOMPARE(ws->wsm()->ws.df.cell_text(0, 0), QStringLiteral("M\u00fcnchen"));
    const QString said = QStringLiteral("Windows-1252");
    QTRY_VERIFY2(status.join(QLatin1Char('\n')).contains(said), qPrintable(status.join(QLatin1Char('\n'))));
    QVERIFY(log.contains(said));
    QLabel *label = ws->ui->held_part_label.data();
    QVERIFY(label->isVisible());
    QVERIFY2(label->text().contains(said) && label->text().contains(QStringLiteral("towns.csv")), qPrintable(label->text()));
}

void TstSheetPaneSave::undo_of_the_only_step_marks_the_tab()
{
    ModalBoxDriver boxes;
    auto tab = fx.open_ready(fx.csv());
    QVERIFY(tab);
    tab->_run_step(sort_step(QStringLiteral("units"), false));
    QVERIFY(settle(tab));
    const QString path = fx.dir.filePath(QStringLiteral("one step") + CoreDef::APP_FILE_TYPE);
    QVERIFY(tab->wsm()->save_ws_to_local_path(path, true).success);

    auto opened = fx.open_ready(path);
    QVERIFY(opened && opened != tab);
    QTRY_VERIFY_WITH_TIMEOUT(opened->ready() && !opened->_step_run_running, velmora_test::wait_ms());
    QCOMPARE(step_names(*opened), (QStringList{"load", "units"}));
    QCOMPARE(strip_text(fx, *opened), QStringLiteral("one step"));
    QVERIFY(!QFile::exists(opened->_get_autosave_path()));
    choose_undo(fx, opened);
    QTRY_VERIFY_WITH_TIMEOUT(opened->ready() && !opened->_step_run_running, velmora_test::wait_ms());
    QCOMPARE(step_names(*opened), QStringList{"load"});
    QCOMPARE(opened->grid_feed->data(opened->grid_feed->index(0, 0), Qt::DisplayRole).toString(), QStringLiteral("North"));
    QCOMPARE(strip_text(fx, *opened), QStringLiteral("one step *"));
    QVERIFY(QFile::exists(opened->_get_autosave_path()));
    QCOMPARE(velmoracore::WorksheetManager::open_ws_file(opened->_get_autosave_path())->ws.step_list.size(), 1);
    QVERIFY2(fx.errors.isEmpty(), qPrintable(fx.errors.join(QLatin1Char('\n'))));
}

void TstSheetPaneSave::failed_save_keeps_everything()
{
    ModalBoxDriver boxes;
    auto tab = fx.open_ready(fx.csv());
    QVERIFY(tab);
    tab->ws_changed();
    const QString autosave = tab->_get_autosave_path();
    QVERIFY(QFile::exists(autosave));
    // A folder that cannot be made: its parent is a file.
    const QString blocker = fx.write(QStringLiteral("blocker"), "x");
    const QString path = blocker + QStringLiteral("/q3") + CoreDef::APP_FILE_TYPE;
    boxes.push_dialog(answer_save(SaveMode::SAVE, path));
    tab->save(SaveMode::SAVE);
    QVERIFY(settle(tab));
    QVERIFY(boxes.count() >= 1);
    QVERIFY(!tab->save_conn_conf);
    QVERIFY(QFile::exists(autosave));
    QCOMPARE(strip_text(fx, *tab), QStringLiteral("sales *"));
    QTest::qWait(50);
    QCOMPARE(tab->tab_name(), QStringLiteral("sales")); // no rename after a failure
    // No destination at all: refused before anything runs.
    boxes.push_dialog(answer_save(SaveMode::SAVE, QString()));
    const int before = boxes.count();
    tab->save(SaveMode::SAVE);
    QCOMPARE(boxes.count(), before + 1);
    QCOMPARE(boxes.last().text, QStringLiteral("Please select destination to save"));
    QVERIFY(tab->ready());
}

void TstSheetPaneSave::busy_tab_is_refused()
{
    ModalBoxDriver boxes;
    auto tab = fx.open_ready(fx.csv());
    QVERIFY(tab);
    const QString path = fx.dir.filePath(QStringLiteral("busy") + CoreDef::APP_FILE_TYPE);
    boxes.push_dialog(answer_save(SaveMode::SAVE, path, [&](SaveDialog *) { tab->set_ready(false); }));
    tab->save(SaveMode::SAVE);
    QCOMPARE(boxes.last().text, QStringLiteral("Worksheet is busy.."));
    QVERIFY(!tab->ready());
    QTest::qWait(100);
    QVERIFY(!tab->ready());
    QVERIFY(!QFile::exists(path));
    QVERIFY(!tab->save_conn_conf);
    tab->set_ready(true);
}

void TstSheetPaneSave::autosave_path_data()
{
    QTest::addColumn<QString>("saved");   // "" none, "node:" + path a worker file, else a local path
    QTest::addColumn<QString>("user");
    // "<uuid>" the auto-save folder by the worksheet's key; "<tab>" the tab's own key
    QTest::addColumn<QString>("expected");
    QTest::addColumn<QString>("ws_uuid"); // "" the worksheet's own
    const QString s = CoreDef::APP_FILE_TYPE;
    QTest::newRow("sibling") << "/data/sales" + s << "user1" << "/data/.sales.user1.<tab>" + s << QString();
    QTest::newRow("user name with a slash") << "/data/sales" + s << "dom/ann" << "/data/.sales.dom_ann.<tab>" + s << QString();
    QTest::newRow("stem without the suffix") << "/data/sales" << "user1" << "/data/.sales.user1.<tab>" + s << QString();
    QTest::newRow("suffix in capitals") << "/data/sales" + s.toUpper() << "user1" << "/data/.sales.user1.<tab>" + s << QString();
    QTest::newRow("never saved") << "" << "user1" << "<uuid>" << QString();
    QTest::newRow("saved to a worker file") << "node:/home/w/sales" + s << "user1" << "<uuid>" << QString();
    // The worksheet's key is read from its file: it names a file in the folder, never a path.
    QTest::newRow("worker file whose key climbs") << "node:/home/w/sales" + s << "user1"
                                                  << "<autosave>/____velmora_q3.<tab>" + s << "../../velmora/q3";
    QTest::newRow("worker file whose key is absolute") << "node:/home/w/sales" + s << "user1"
                                                       << "<autosave>/_tmp_q3.<tab>" + s << "/tmp/q3";
}

void TstSheetPaneSave::autosave_path()
{
    QFETCH(QString, saved);
    QFETCH(QString, user);
    QFETCH(QString, expected);
    QFETCH(QString, ws_uuid);
    auto tab = fx.open_ready(fx.csv());
    QVERIFY(tab);
    tab->core_conf.current_username = user;
    if (!ws_uuid.isEmpty())
        tab->wsm()->ws.ws_uuid = ws_uuid;
    expected.replace(QStringLiteral("<autosave>"), CoreDef::AUTOSAVE_PATH());
    if (saved.startsWith(QLatin1String("node:")))
        tab->save_conn_conf = std::make_shared<velmoracore::NodeFileConnConf>(saved.mid(5));
    else if (!saved.isEmpty())
        tab->save_conn_conf = std::make_shared<LocalFileConnConf>(saved);
    if (expected == QLatin1String("<uuid>"))
        expected = QDir(CoreDef::AUTOSAVE_PATH()).filePath(tab->wsm()->ws.ws_uuid + QStringLiteral(".<tab>") +
                                                          CoreDef::APP_FILE_TYPE);
    expected.replace(QStringLiteral("<tab>"), tab->autosave_key);
    QVERIFY(!tab->autosave_key.isEmpty() && !tab->autosave_key.contains(u'.') && !tab->autosave_key.contains(u'/'));
    QVERIFY(CoreDef::is_autosave_file_name(QFileInfo(expected).fileName()) || saved.isEmpty() || saved.startsWith("node:"));
    QCOMPARE(tab->_get_autosave_path(), expected);
    QCOMPARE(tab->_get_autosave_path(), expected); // the same each time
    tab->save_conn_conf.reset();
}

// Two tabs of one saved file: a change and an Undo in one mark only that one, the quit
// question names that one alone, closing it leaves the other's work, and each tab's
// auto-save holds its own steps for a recovery after a crash.
void TstSheetPaneSave::two_tabs_of_one_file_keep_their_work_apart()
{
    ModalBoxDriver boxes;
    auto first = fx.open_ready(fx.csv());
    QVERIFY(first);
    const QString path = fx.dir.filePath(QStringLiteral("shared") + CoreDef::APP_FILE_TYPE);
    QVERIFY(first->wsm()->save_ws_to_local_path(path, true).success);
    fx.tm->on_close_tab(first.get(), -1, -1, false);
    first.reset();
    auto a = fx.open_ready(path);
    auto b = fx.open_ready(path);
    QVERIFY(a && b && a != b);
    QTRY_VERIFY_WITH_TIMEOUT(a->ready() && !a->_step_run_running && b->ready() && !b->_step_run_running, velmora_test::wait_ms());
    QVERIFY(a->tab_name() != b->tab_name()); // "shared" and "shared 2"
    QVERIFY(a->_get_autosave_path() != b->_get_autosave_path());
    for (const auto &t : {a, b})
        QVERIFY(CoreDef::is_autosave_file_name(QFileInfo(t->_get_autosave_path()).fileName()));

    // A change and its Undo in a: a is marked and holds unsaved work; b is not and holds none.
    QTabBar *strip = fx.win->tab_holder->tabBar();
    QTest::mouseClick(strip, Qt::LeftButton, {}, strip->tabRect(fx.win->tab_holder->indexOf(a->tab_widget)).center());
    QTRY_COMPARE(fx.win->tab_holder->currentWidget(), a->tab_widget.data());
    a->_run_step(sort_step(QStringLiteral("units"), false));
    QVERIFY(settle(a));
    choose_undo(fx, a);
    QTRY_VERIFY_WITH_TIMEOUT(a->ready() && a->wsm()->ws.step_list.size() == 1, velmora_test::wait_ms());
    QVERIFY(a->has_changes());
    QVERIFY(!b->has_changes());
    QCOMPARE(strip_text(fx, *a), a->tab_name() + QStringLiteral(" *"));
    QCOMPARE(strip_text(fx, *b), b->tab_name());
    boxes.push(ModalAction::press(QMessageBox::No));
    QVERIFY(!fx.tm->can_safely_close_tabs());
    QCOMPARE(boxes.last().text, QStringLiteral("You have unsaved work in \"%1\".\n\nDo you still want to close the app?")
                                    .arg(a->tab_name()));

    // Each keeps its own steps: b sorts by price, a by units.
    a->_run_step(sort_step(QStringLiteral("units"), false));
    QVERIFY(settle(a));
    b->_run_step(sort_step(QStringLiteral("price")));
    QVERIFY(settle(b));
    const auto steps_in = [](const QString &file) {
        QStringList out;
        const auto opened = velmoracore::WorksheetManager::open_ws_file(file);
        for (const auto &step : opened->ws.step_list)
            out << QString::fromUtf8(QJsonDocument(QJsonObject::fromVariantMap(step.to_dict())).toJson(QJsonDocument::Compact));
        return out.join(u'\n');
    };
    QVERIFY(steps_in(a->_get_autosave_path()).contains(QStringLiteral("units")));
    QVERIFY(!steps_in(a->_get_autosave_path()).contains(QStringLiteral("price")));
    QVERIFY(steps_in(b->_get_autosave_path()).contains(QStringLiteral("price")));

    // Closing a takes a's auto-save only.
    const QString a_file = a->_get_autosave_path();
    fx.tm->on_close_tab(a.get(), -1, -1, false);
    a.reset();
    QTRY_VERIFY(!QFile::exists(a_file));
    QVERIFY(QFile::exists(b->_get_autosave_path()));
    QVERIFY(b->has_changes());
}

void TstSheetPaneSave::autosave_never_takes_a_user_s_file_data()
{
    QTest::addColumn<QString>("road");
    QTest::newRow("another tab saves as it") << "other saves";
    QTest::newRow("its own tab saves as it") << "own saves";
    QTest::newRow("another tab opens it") << "other opens";
    QTest::newRow("a link of that name to a user's file") << "link";
    QTest::newRow("another program saves over it") << "other program";
}

// A file the user saved or opened that bears a tab's auto-save name stays as the user left
// it: the tab's later changes, its close and the program's end neither write nor remove it,
// and the tab's work is still marked, in an auto-save of another name.
void TstSheetPaneSave::autosave_never_takes_a_user_s_file()
{
    QFETCH(QString, road);
    ModalBoxDriver boxes;
    const auto bytes_of = [](const QString &file) {
        QFile f(file);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    };
    auto a = fx.open_ready(fx.csv());
    QVERIFY(a);
    a->core_conf.current_username = QStringLiteral("user1");
    boxes.push_dialog(answer_save(SaveMode::SAVE, fx.dir.filePath(QStringLiteral("kept") + CoreDef::APP_FILE_TYPE)));
    a->save(SaveMode::SAVE);
    QVERIFY(settle(a));
    QVERIFY(a->save_conn_conf);
    const QString first_autosave = a->_get_autosave_path();
    QString taken = first_autosave;
    std::shared_ptr<WSTab> b;
    if (road == QLatin1String("link")) {
        taken = fx.write(QStringLiteral("notes.txt"), "the user's notes\n");
        QVERIFY(QFile::link(taken, first_autosave));
    } else if (road == QLatin1String("other saves")) {
        b = fx.open_ready(fx.csv(QStringLiteral("other.csv")));
        QVERIFY(b);
        boxes.push_dialog(answer_save(SaveMode::SAVE_AS, taken));
        b->save(SaveMode::SAVE_AS);
        QVERIFY(settle(b));
    } else {
        a->_run_step(sort_step(QStringLiteral("units"), false));
        QVERIFY(settle(a));
        QVERIFY(QFile::exists(taken));
        if (road == QLatin1String("other program")) {
            fx.write(QFileInfo(taken).fileName(), "another program's worksheet\n");
        } else if (road == QLatin1String("own saves")) {
            boxes.push_dialog(answer_save(SaveMode::SAVE_AS, taken));
            a->save(SaveMode::SAVE_AS);
            QVERIFY(settle(a));
        } else {
            b = fx.open_ready(taken);
            QVERIFY(b);
            QTRY_VERIFY_WITH_TIMEOUT(b->ready() && !b->_step_run_running, velmora_test::wait_ms());
        }
    }
    QVERIFY2(fx.errors.isEmpty(), qPrintable(fx.errors.join(QLatin1Char('\n'))));
    QVERIFY(QFile::exists(taken));
    // a's sort is unsaved on the roads that took its auto-save; on the others a holds none.
    QCOMPARE(a->has_changes(), road == QLatin1String("other opens") || road == QLatin1String("other program"));
    const QByteArray bytes = bytes_of(taken);
    const QDateTime mtime = QFileInfo(taken).lastModified();
    QVERIFY(!bytes.isEmpty());

    // A sort in a, as the user asks it (a click on the header, then the command): its
    // auto-save marks the work under another name.
    fx.tm->_display_tab(a.get());
    QTRY_VERIFY(a->ui->table_view->isVisible());
    QVERIFY(click_header(*a, QStringLiteral("price")));
    QVERIFY(trigger(*a, QStringLiteral("sort_asc")));
    QTRY_VERIFY_WITH_TIMEOUT(a->ready() && !a->_step_run_running && step_names(*a).last() == QLatin1String("price"),
                             velmora_test::wait_ms());
    QCOMPARE(a->wsm()->ws.step_list.last().step_type, velmoracore::StepType::SORT);
    QCOMPARE(bytes_of(taken), bytes);
    QCOMPARE(QFileInfo(taken).lastModified(), mtime);
    QVERIFY(a->has_changes());
    const QString own = a->_get_autosave_path();
    QVERIFY(own != first_autosave);
    QVERIFY(QFile::exists(own));
    QVERIFY(CoreDef::is_autosave_file_name(QFileInfo(own).fileName()));

    // Closing a takes its own auto-save, and the program's end takes none of the user's.
    fx.tm->on_close_tab(a.get(), -1, -1, false);
    a.reset();
    QTRY_VERIFY(!QFile::exists(own));
    velmoracore::remove_own_autosaves();
    QCOMPARE(bytes_of(taken), bytes);
    QCOMPARE(QFileInfo(taken).lastModified(), mtime);
}

void TstSheetPaneSave::autosave_hidden_on_windows()
{
    QStringList hidden;
    velmoracore::OSHelper::set_make_windows_file_hidden_handler([&](const QString &p) { hidden << p; });
    auto tab = fx.open_ready(fx.csv());
    QVERIFY(tab);
    tab->ws_changed();
    QVERIFY(hidden.isEmpty()); // not on Windows
    velmoracore::OSHelper::set_is_windows_override(true);
    tab->ws_changed();
    tab->ws_changed();
    velmoracore::OSHelper::set_is_windows_override(std::nullopt);
    velmoracore::OSHelper::set_make_windows_file_hidden_handler({});
    // Set after every write: each write renames a new file into place.
    QCOMPARE(hidden, (QStringList{tab->_get_autosave_path(), tab->_get_autosave_path()}));
    QVERIFY(tab->has_changes());
}

void TstSheetPaneSave::export_to_local_files_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("written");
    QTest::newRow("csv") << "out.csv" << true;
    QTest::newRow("csv, capitals") << "out.CSV" << true;
    QTest::newRow("excel") << "out.xlsx" << true;
    QTest::newRow("json") << "out.json" << true;
    QTest::newRow("another ending") << "out.txt" << false;
}

void TstSheetPaneSave::export_to_local_files()
{
    QFETCH(QString, name);
    QFETCH(bool, written);
    ModalBoxDriver boxes;
    auto tab = fx.open_ready(fx.csv());
    QVERIFY(tab);
    const QString path = fx.dir.filePath(name);
    boxes.push_dialog(answer_save(SaveMode::EXPORT_DATA, path));
    tab->save(SaveMode::EXPORT_DATA);
    QCOMPARE(fx.win->statusbar->currentMessage(),
             QStringLiteral("Communicating with the Cloud Worker to export data.."));
    QVERIFY(settle(tab));
    QTRY_COMPARE(boxes.count(), 1); // always a popup
    // The busy line ends with the export, whatever its outcome.
    QCOMPARE(fx.win->statusbar->currentMessage(), QString());
    QCOMPARE(QFile::exists(path), written);
    if (written) {
        QVERIFY(boxes.last().text.contains(QStringLiteral("Data export completed successfully..")));
        QVERIFY(tab->wsm()->ws.export_data_step);
        QCOMPARE(tab->wsm()->ws.export_data_step->step_type, velmoracore::StepType::SAVE);
    } else {
        QVERIFY(boxes.last().text.contains(QStringLiteral("Error occurred during Data Export")));
        QVERIFY(!tab->wsm()->ws.export_data_step);
    }
    // Exporting is not saving: no location, no rename.
    QVERIFY(!tab->save_conn_conf);
    QCOMPARE(tab->tab_name(), QStringLiteral("sales"));
}

void TstSheetPaneSave::apply_steps_needs_a_worker()
{
    ModalBoxDriver boxes;
    auto tab = fx.open_ready(fx.csv());
    QVERIFY(tab);
    tab->_export_data(std::make_shared<velmoracore::NodeFileConnConf>(QStringLiteral("/home/w/out.csv")),
                      std::make_shared<velmoracore::NodeFileConnConf>(QStringLiteral("/home/w/in.csv")));
    QCOMPARE(boxes.count(), 1);
    QVERIFY(boxes.last().text.contains(QStringLiteral("Please load data using a Cloud Worker to apply steps")));
    QVERIFY(tab->ready());
}

// An auto-save only marks its tab's unsaved work; nothing reads it once its tab or process is
// gone. One left by a process that ended (killed) goes at the next opening of its file, and
// this process's own go when it ends (the work was let go at the quit question); a running
// process's, another machine's, an earlier form's and the user's own hidden files stay, and so
// does one of the left form that the user opened.
void TstSheetPaneSave::auto_saves_nothing_reads_go()
{
    ModalBoxDriver boxes;
    auto first = fx.open_ready(fx.csv());
    QVERIFY(first);
    const QString path = fx.dir.filePath(QStringLiteral("kept") + CoreDef::APP_FILE_TYPE);
    QVERIFY(first->wsm()->save_ws_to_local_path(path, true).success);
    fx.tm->on_close_tab(first.get(), -1, -1, false);
    first.reset();
    auto a = fx.open_ready(path);
    QVERIFY(a);
    QTRY_VERIFY_WITH_TIMEOUT(a->ready() && !a->_step_run_running, velmora_test::wait_ms());
    const QString own = QFileInfo(a->_get_autosave_path()).fileName();
    const QString prefix = own.left(own.lastIndexOf(QLatin1Char('.'), own.size() - CoreDef::APP_FILE_TYPE.size() - 1) + 1);
    QVERIFY2(prefix.startsWith(QLatin1String(".kept.")), qPrintable(prefix));

    // Processes of this machine: one that ended, one that runs.
    QProcess ended, running;
    for (QProcess *p : {&ended, &running}) {
        p->start(QStringLiteral("sleep"), {QStringLiteral("120")});
        QVERIFY(p->waitForStarted(velmora_test::wait_ms()));
    }
    const QString ended_key = velmoracore::autosave_key_of_process(ended.processId(), 1);
    const QString ended_key_2 = velmoracore::autosave_key_of_process(ended.processId(), 2);
    const QString ended_key_3 = velmoracore::autosave_key_of_process(ended.processId(), 3);
    const QString running_key = velmoracore::autosave_key_of_process(running.processId(), 1);
    QVERIFY(!ended_key.isEmpty() && !running_key.isEmpty());
    ended.kill();
    QVERIFY(ended.waitForFinished(velmora_test::wait_ms()));
    QVERIFY(velmoracore::autosave_owner_gone(ended_key));
    QVERIFY(!velmoracore::autosave_owner_gone(running_key));
    const QStringList parts = ended_key.split(QLatin1Char('-'));
    const QString other_machine = QStringLiteral("0000000%1-%2").arg(parts[0] == QLatin1String("00000001") ? 2 : 1).arg(parts.mid(1).join(u'-'));
    const QString left = prefix + ended_key + CoreDef::APP_FILE_TYPE;
    const QStringList kept{prefix + running_key + CoreDef::APP_FILE_TYPE, prefix + other_machine + CoreDef::APP_FILE_TYPE,
                           prefix + QStringLiteral("0a1b2c3d4e5f") + CoreDef::APP_FILE_TYPE, QStringLiteral(".kept.notes.txt")};
    const QStringList written = QStringList(kept) << left;
    for (const QString &name : written) {
        QFile f(fx.dir.filePath(name));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("x");
    }
    // The left one as a run of ours wrote it before it was killed; the others of its form it
    // never wrote, and one it wrote another program rewrote since.
    velmoracore::record_autosave(fx.dir.filePath(left));
    const QString rewritten = fx.dir.filePath(prefix + ended_key_3 + CoreDef::APP_FILE_TYPE);
    {
        QFile f(rewritten);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("x");
    }
    velmoracore::record_autosave(rewritten);
    {
        QFile f(rewritten);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Append));
        f.write("another program's");
    }
    // One of that form the user opened is the user's, though its owner is gone.
    const QString user_opened = fx.dir.filePath(prefix + ended_key_2 + CoreDef::APP_FILE_TYPE);
    QVERIFY(a->wsm()->save_ws_to_local_path(user_opened, true, true).success);
    auto opened = fx.open_ready(user_opened);
    QVERIFY(opened);
    QTRY_VERIFY_WITH_TIMEOUT(opened->ready() && !opened->_step_run_running, velmora_test::wait_ms());

    // The next opening of the file removes the left one alone.
    auto b = fx.open_ready(path);
    QVERIFY(b && b != a);
    QTRY_VERIFY_WITH_TIMEOUT(b->ready() && !b->_step_run_running, velmora_test::wait_ms());
    QVERIFY(!QFile::exists(fx.dir.filePath(left)));
    for (const QString &name : kept)
        QVERIFY2(QFile::exists(fx.dir.filePath(name)), qPrintable(name));
    QVERIFY(QFile::exists(user_opened));
    QVERIFY(QFile::exists(rewritten));

    // Both tabs' work, each in its own auto-save; the program's end takes this process's.
    a->_run_step(sort_step(QStringLiteral("units"), false));
    QVERIFY(settle(a));
    b->_run_step(sort_step(QStringLiteral("price")));
    QVERIFY(settle(b));
    QVERIFY(a->has_changes() && b->has_changes());
    QVERIFY(a->_get_autosave_path() != b->_get_autosave_path());
    velmoracore::remove_own_autosaves();
    QVERIFY(!QFile::exists(a->_get_autosave_path()));
    QVERIFY(!QFile::exists(b->_get_autosave_path()));
    for (const QString &name : kept)
        QVERIFY2(QFile::exists(fx.dir.filePath(name)), qPrintable(name));
    QVERIFY(QFile::exists(user_opened));
    running.kill();
    running.waitForFinished(10000);
}

QTEST_MAIN(TstSheetPaneSave)
#include "tst_sheet_pane_save.moc"
