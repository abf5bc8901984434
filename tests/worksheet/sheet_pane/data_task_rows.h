/*
 * Builds a QTest data table in which each row carries a callable that starts one job on the tab it
 * is given, the job's name and a bare output file name, empty when nothing is written. Rows whose
 * job raises modal windows queue the answers on the driver before they call the tab, so the
 * replies are in place when the windows appear.
 */
#pragma once
// The tasks on a worksheet's data here that its busy bar shows and stops, as rows of a table
// test: how each starts, its name on the bar and the file it writes, if any.
#include "sheet_pane_fixture.h"

#include "core/data/conn_conf.h"
#include "core/base/core_def.h"
#include "worksheet/prep_prompts/quick_pivot_dialog.h"
#include "worksheet/prep_prompts/xl_prep_dialog.h"

#include <QMessageBox>

#include <functional>

namespace velmora::test {

using TaskStart = std::function<void(WSTab &, ModalBoxDriver &, const QString &out)>;

// Call this from a test's _data function, since addColumn and newRow need a current test table.
inline void add_data_task_rows()
{
    QTest::addColumn<TaskStart>("start");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("out"); // the file the task writes, if any
    QTest::newRow("quick pivot") << TaskStart([](WSTab &t, ModalBoxDriver &boxes, const QString &) {
        boxes.push_dialog(DialogAction::accept(QStringLiteral("velmora::QuickPivotDialog"), [](QDialog *d) {
            // The cast is unchecked, so the class name queued with this answer must stay in step
            // with the type here.
            auto *q = static_cast<QuickPivotDialog *>(d);
            // findText gives -1 for a missing text, which leaves the box with no selection, so the
            // sheet needs the columns units and region, as in SheetFixture::csv().
            q->ui.summaryColumnComboBox->setCurrentIndex(q->ui.summaryColumnComboBox->findText(QStringLiteral("units")));
            q->ui.groupByL1ComboBox->setCurrentIndex(q->ui.groupByL1ComboBox->findText(QStringLiteral("region")));
        }));
        t.on_quick_pivot();
    }) << QStringLiteral("Quick Pivot") << QString();
    QTest::newRow("quick statistics") << TaskStart([](WSTab &t, ModalBoxDriver &, const QString &) { t.on_quick_stats(); })
                                      << QStringLiteral("Quick Statistics") << QString();
    // The + binds tighter than <<, so the file name and its extension reach the last column as one
    // string.
    QTest::newRow("save with data") << TaskStart([](WSTab &t, ModalBoxDriver &, const QString &out) {
        t._save_ws(std::make_shared<velmoracore::LocalFileConnConf>(out), true, false);
    }) << QStringLiteral("Save") << QStringLiteral("saved") + velmoracore::CoreDef::APP_FILE_TYPE;
    QTest::newRow("data export") << TaskStart([](WSTab &t, ModalBoxDriver &, const QString &out) {
        t._export_data(std::make_shared<velmoracore::LocalFileConnConf>(out), nullptr);
    }) << QStringLiteral("Export Data") << QStringLiteral("exported.csv");
    QTest::newRow("Excel Prep export") << TaskStart([](WSTab &t, ModalBoxDriver &boxes, const QString &out) {
        boxes.push_dialog(DialogAction::accept(QStringLiteral("velmora::XLPrepDialog"), [out](QDialog *d) {
            // The chooser is static, shared by every XLPrepDialog: it must be set before the click
            // that asks for a path, and cleared after it so that no later dialog gets this row's
            // path.
            XLPrepDialog::save_file_chooser = [out](QWidget *, const QString &, const QString &, const QString &) { return out; };
            static_cast<XLPrepDialog *>(d)->ui.exportPushButton->click();
            XLPrepDialog::save_file_chooser = {};
        }));
        boxes.push(ModalAction::press(QMessageBox::No)); // the finished export's "open it?"
        t.on_xl_prep();
    }) << QStringLiteral("Excel Prep export") << QStringLiteral("prep.xlsx");
}

} // namespace velmora::test
