// The Steps command: the worksheet's steps in the steps dialog, and the replay after OK.
#include "sheet_pane_fixture.h"

#include "worksheet/recipe_editor/steps_dialog.h"
#include "support/test_waits.h"

#include <QDialogButtonBox>
#include <QListWidget>
#include <QPushButton>

using namespace velmora;
using namespace velmora::test;
using velmoracore::Step;
using velmoracore::StepParam;
using velmoracore::StepType;

class TstSheetPaneRecipe : public QObject {
    Q_OBJECT
    SheetFixture fx;

    // Ready alone is not enough: a step run may still be going, so both conditions must hold
    // before the step list is read.
    static bool settle(const std::shared_ptr<WSTab> &tab)
    {
        return QTest::qWaitFor([&]() { return tab->ready() && !tab->_step_run_running; }, velmora_test::wait_ms());
    }

private Q_SLOTS:
    void initTestCase() { fx.start(); }
    void init() { fx.fresh(); }
    void cleanup() { fx.finish(); }

    void struck_step_is_gone_after_ok_data()
    {
        QTest::addColumn<bool>("ok");
        QTest::newRow("OK") << true;
        QTest::newRow("Cancel") << false;
    }

    // Two sorts on top of the load give three steps. Striking the first sort must leave load and
    // price after OK, and all three after Cancel.
    void struck_step_is_gone_after_ok()
    {
        QFETCH(bool, ok);
        ModalBoxDriver boxes;
        auto tab = fx.open_ready(fx.csv());
        QVERIFY(tab && QTest::qWaitFor([&]() { return tab->ready(); }, velmora_test::wait_ms()));
        tab->_run_step(sort_step(QStringLiteral("units"), false));
        QVERIFY(settle(tab));
        tab->_run_step(sort_step(QStringLiteral("price"), true));
        QVERIFY(settle(tab));
        QStringList rows;
        QString title;
        // Queued before on_steps() opens the dialog, because the callback has to act while it is
        // up. It collects the rows first, since removing one changes the list.
        boxes.push_dialog(DialogAction::reject(QStringLiteral("StepsDialog"), [&](QDialog *d) {
            auto *dlg = qobject_cast<StepsDialog *>(d);
            title = dlg->windowTitle();
            for (int i = 0; i < dlg->ui.stepsListWidget->count(); ++i)
                rows << dlg->ui.stepsListWidget->item(i)->text();
            // Rows count from 0, so row 1 is the entry labelled "2) ", the sort by units.
            // ClearAndSelect leaves it as the sole selection.
            dlg->ui.stepsListWidget->setCurrentRow(1, QItemSelectionModel::ClearAndSelect);
            dlg->ui.removeStep->click();
            dlg->ui.buttonBox->button(ok ? QDialogButtonBox::Ok : QDialogButtonBox::Cancel)->click();
        }));
        tab->on_steps();
        QCOMPARE(title, QStringLiteral("Steps"));
        QCOMPARE(rows.size(), 3);
        QVERIFY(rows[1].startsWith("2) "));
        // OK starts a replay of the remaining steps, so the names are compared once that has
        // ended.
        QVERIFY(settle(tab));
        QCOMPARE(step_names(*tab), ok ? QStringList({"load", "price"}) : QStringList({"load", "units", "price"}));
        QVERIFY(fx.errors.isEmpty());
        QCOMPARE(boxes.count(), 0);
    }
};

QTEST_MAIN(TstSheetPaneRecipe)
#include "tst_sheet_pane_recipe.moc"
