// Saving a worksheet tab over real files: save and save as through the dialog, the direct
// save, the reopened file, failures, a busy tab, the auto-save file and data export.
#include "sheet_pane_fixture.h"

#include "app/common_visuals/vmr_status_bar.h"
#include "core/base/core_conf.h"
#include "core/base/core_def.h"
#include "core/data/conn_conf.h"
#include "core/base/zip_archive.h"
#include "core/data/step.h"
#include "core/os/os_helper.h"
#include "modeling/modeling_prompts/save_dialog.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>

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
    return QTest::qWaitFor([&] { return tab->ready(); }, 20000);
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
    void failed_save_keeps_everything();
    void busy_tab_is_refused();
    void autosave_path_data();
    void autosave_path();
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
    QCOMPARE(tab->_get_autosave_path(), fx.dir.filePath(QStringLiteral(".q3 sales.user1") + CoreDef::APP_FILE_TYPE));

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
    QTRY_VERIFY_WITH_TIMEOUT(again->ready(), 10000);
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
    QTRY_VERIFY_WITH_TIMEOUT(opened->ready() && !opened->_step_run_running, 20000);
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
    QTRY_VERIFY_WITH_TIMEOUT(tab->ready(), 10000);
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
    QTRY_VERIFY_WITH_TIMEOUT(tab->ready() && !tab->_step_run_running, 20000);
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
                m.remove(QStringLiteral("held_part"));
                bytes = QJsonDocument(m).toJson();
            }
            out.add(name, bytes);
        }
        out.commit();
    }

    auto opened = fx.open_ready(path);
    QVERIFY(opened && opened != tab);
    QTRY_VERIFY_WITH_TIMEOUT(opened->ready() && !opened->_step_run_running, 20000);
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
    QTest::addColumn<QString>("expected"); // "<uuid>" the auto-save folder by the worksheet's key
    const QString s = CoreDef::APP_FILE_TYPE;
    QTest::newRow("sibling") << "/data/sales" + s << "user1" << "/data/.sales.user1" + s;
    QTest::newRow("user name with a slash") << "/data/sales" + s << "dom/ann" << "/data/.sales.dom_ann" + s;
    QTest::newRow("stem without the suffix") << "/data/sales" << "user1" << "/data/.sales.user1" + s;
    QTest::newRow("suffix in capitals") << "/data/sales" + s.toUpper() << "user1" << "/data/.sales.user1" + s;
    QTest::newRow("never saved") << "" << "user1" << "<uuid>";
    QTest::newRow("saved to a worker file") << "node:/home/w/sales" + s << "user1" << "<uuid>";
}

void TstSheetPaneSave::autosave_path()
{
    QFETCH(QString, saved);
    QFETCH(QString, user);
    QFETCH(QString, expected);
    auto tab = fx.open_ready(fx.csv());
    QVERIFY(tab);
    tab->core_conf.current_username = user;
    if (saved.startsWith(QLatin1String("node:")))
        tab->save_conn_conf = std::make_shared<velmoracore::NodeFileConnConf>(saved.mid(5));
    else if (!saved.isEmpty())
        tab->save_conn_conf = std::make_shared<LocalFileConnConf>(saved);
    if (expected == QLatin1String("<uuid>"))
        expected = QDir(CoreDef::AUTOSAVE_PATH()).filePath(tab->wsm()->ws.ws_uuid + CoreDef::APP_FILE_TYPE);
    QCOMPARE(tab->_get_autosave_path(), expected);
    QCOMPARE(tab->_get_autosave_path(), expected); // the same each time
    tab->save_conn_conf.reset();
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

QTEST_MAIN(TstSheetPaneSave)
#include "tst_sheet_pane_save.moc"
