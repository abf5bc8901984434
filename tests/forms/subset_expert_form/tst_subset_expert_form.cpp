// The advanced sampling settings dialog layout as generated from its Designer file.
#include "forms/subset_expert_form/subset_expert_form.h"
#include "support/form_probe.h"

#include <QApplication>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

using velmora::test::focus_chain;
using velmora::test::has_policy;

namespace {
// The line break and the blank at the very end are part of the expected tooltip.
const QString HELP = QStringLiteral(
    "Normally, steps run both on the app and on the Cloud Worker in an async fashion to execute faster.\n"
    "If you check this option, all steps will only run on Cloud Worker, turning the app into a thin client. ");
}

// Two kinds of test share this class: cells takes its rows from cells_data and checks one widget's
// grid position and text per row, while the others look at the dialog as a whole. Each run sets up
// a new dialog. HELP is the one expected value that two tests share, as it must hold both after
// setup and after a retranslation.
class TestSubsetExpertForm : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void cells_data();
    void cells();
    void dialog_and_groups();
    void initial_values();
    void sizes_and_focus();
    void retranslate_changes_nothing();
};

void TestSubsetExpertForm::cells_data()
{
    // Values are streamed into a row in the order of these columns, and the names must match those
    // fetched in cells(). Row and column count from 0 within the named grid.
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("grid");
    QTest::addColumn<int>("row");
    QTest::addColumn<int>("column");
    QTest::addColumn<QString>("text");
    QTest::newRow("label_7") << "label_7" << "gridLayout_6" << 0 << 0 << "Total Rows:";
    // The label's text() returns the source string, so the expected value includes the markup and
    // not just the visible number.
    QTest::newRow("total rows") << "estimated_total_rows_label" << "gridLayout_6" << 0 << 1
                                << "<html><head/><body><p><span style=\" font-weight:600;\">1,000,000</span></p></body></html>";
    QTest::newRow("label_8") << "label_8" << "gridLayout_6" << 1 << 0 << "File Size:";
    QTest::newRow("file size") << "file_size_label" << "gridLayout_6" << 1 << 1
                               << "<html><head/><body><p><span style=\" font-weight:600;\">234 MB</span></p></body></html>";
    QTest::newRow("label") << "label" << "gridLayout_2" << 0 << 0 << "Sampling:";
    QTest::newRow("technique") << "sampling_technique_combobox" << "gridLayout_2" << 0 << 1 << "";
    QTest::newRow("label_2") << "label_2" << "gridLayout_2" << 1 << 0 << "Total %";
    // A spin box exposes its displayed value as a text property, so the number 10 is expected as a
    // string.
    QTest::newRow("percentage") << "read_percentage_app_spin_box" << "gridLayout_2" << 1 << 1 << "10";
    QTest::newRow("label_4") << "label_4" << "gridLayout_2" << 2 << 0 << "Rows in App:";
    QTest::newRow("rows app") << "read_rows_app_line_edit" << "gridLayout_2" << 2 << 1 << "100,000";
    QTest::newRow("engine label") << "label_5" << "gridLayout" << 0 << 0 << "Engine:";
    QTest::newRow("engine") << "engine_combo_box" << "gridLayout" << 0 << 1 << "";
    QTest::newRow("node label") << "read_rows_node_label" << "gridLayout" << 1 << 0 << "Rows in Node:";
    QTest::newRow("node rows") << "read_rows_node_combo" << "gridLayout" << 1 << 1 << "";
    QTest::newRow("check box") << "run_steps_only_on_cloud_checkbox" << "gridLayout" << 2 << 1 << "Run steps only on cloud";
    QTest::newRow("help") << "run_steps_only_on_cloud_help_button" << "gridLayout" << 2 << 2 << "?";
}

void TestSubsetExpertForm::cells()
{
    QFETCH(QString, name);
    QFETCH(QString, grid);
    QFETCH(int, row);
    QFETCH(int, column);
    QFETCH(QString, text);
    QDialog d;
    Ui_AdvancedSamplingSettingsDialogBase ui;
    ui.setupUi(&d);
    auto *w = d.findChild<QWidget *>(name);
    // The search is recursive, which is needed here: these grids are nested inside the outer grids
    // of the group boxes.
    auto *g = d.findChild<QGridLayout *>(grid);
    QVERIFY(w && g);
    int r, c, rs, cs;
    // getItemPosition also reports the row and column spans, which need variables to land in but
    // are not compared.
    g->getItemPosition(g->indexOf(w), &r, &c, &rs, &cs);
    QCOMPARE(r, row);
    QCOMPARE(c, column);
    // Reading the text as a property lets one test serve labels, line edits, buttons and spin
    // boxes alike. QComboBox has no property of that name, so the variant is invalid and the empty
    // text in the combo box rows is never compared.
    const QVariant t = w->property("text");
    if (t.isValid())
        QCOMPARE(t.toString(), text);
}

void TestSubsetExpertForm::dialog_and_groups()
{
    QDialog d;
    Ui_AdvancedSamplingSettingsDialogBase ui;
    ui.setupUi(&d);
    QCOMPARE(d.objectName(), QStringLiteral("AdvancedSamplingSettingsDialogBase"));
    QCOMPARE(d.windowTitle(), QStringLiteral("Advanced Sampling Dialog"));
    QCOMPARE(d.size(), QSize(346, 429));
    QCOMPARE(d.minimumSize(), QSize(330, 0));
    // The dialog's own layout holds a single item, an inner layout, and the groups and the button
    // box sit in that one.
    QCOMPARE(d.layout(), ui.verticalLayout);
    QCOMPARE(ui.verticalLayout->count(), 1);
    QCOMPARE(ui.verticalLayout->itemAt(0)->layout(), ui.main_vertical_layout);
    const QList<QWidget *> order = {ui.file_info_group_box, ui.app_settings_groupbox, ui.node_settings_group_box, ui.button_box};
    for (int i = 0; i < order.size(); ++i)
        QCOMPARE(ui.main_vertical_layout->itemAt(i)->widget(), order[i]);
    QCOMPARE(ui.file_info_group_box->title(), QStringLiteral("File Info"));
    QCOMPARE(ui.app_settings_groupbox->title(), QStringLiteral("App Settings"));
    QCOMPARE(ui.node_settings_group_box->title(), QStringLiteral("Cloud Worker Settings"));
    // Only the three groups may grow in height; the button box, checked further down, is Fixed
    // vertically.
    for (QWidget *g : {static_cast<QWidget *>(ui.file_info_group_box), static_cast<QWidget *>(ui.app_settings_groupbox),
                       static_cast<QWidget *>(ui.node_settings_group_box)})
        QVERIFY(has_policy(g, QSizePolicy::Expanding, QSizePolicy::Expanding));
    // Each group box has an outer grid whose first item is the inner grid with the fields. The
    // rows in cells_data name the inner ones.
    QCOMPARE(ui.gridLayout_5->itemAt(0)->layout(), ui.gridLayout_6);
    QCOMPARE(ui.gridLayout_4->itemAt(0)->layout(), ui.gridLayout_2);
    QCOMPARE(ui.gridLayout_3->itemAt(0)->layout(), ui.gridLayout);
    QVERIFY(has_policy(ui.button_box, QSizePolicy::Expanding, QSizePolicy::Fixed));
    QCOMPARE(ui.button_box->standardButtons(), QDialogButtonBox::Cancel | QDialogButtonBox::Ok);
    // The form wires nothing: OK does not close the dialog by itself.
    QSignalSpy accepted(&d, &QDialog::accepted);
    ui.button_box->button(QDialogButtonBox::Ok)->click();
    QCOMPARE(accepted.count(), 0);
}

void TestSubsetExpertForm::initial_values()
{
    QDialog d;
    Ui_AdvancedSamplingSettingsDialogBase ui;
    ui.setupUi(&d);
    QCOMPARE(ui.estimated_total_rows_label->textFormat(), Qt::RichText);
    // Both labels hold markup, but only the row count is set to RichText explicitly; with
    // AutoText, Qt decides from the text itself.
    QCOMPARE(ui.file_size_label->textFormat(), Qt::AutoText);
    QCOMPARE(ui.read_percentage_app_spin_box->minimum(), 0);
    QCOMPARE(ui.read_percentage_app_spin_box->maximum(), 100);
    QCOMPARE(ui.read_percentage_app_spin_box->value(), 10);
    // The form leaves all three boxes without entries, so items have to come from the code that
    // uses it. For the editable box, an empty current text also means that its edit line is blank.
    for (QComboBox *c : {ui.sampling_technique_combobox, ui.engine_combo_box, ui.read_rows_node_combo}) {
        QCOMPARE(c->count(), 0);
        QCOMPARE(c->currentText(), QString());
    }
    QVERIFY(ui.read_rows_node_combo->isEditable());
    // Without a validator the form itself does not restrict what can be typed into this box, not
    // even to digits.
    QVERIFY(!ui.read_rows_node_combo->validator());
    QVERIFY(!ui.sampling_technique_combobox->isEditable());
    QVERIFY(!ui.run_steps_only_on_cloud_checkbox->isChecked());
    QCOMPARE(ui.run_steps_only_on_cloud_help_button->toolTip(), HELP);
    // Guards the constant itself against edits: 99 characters with the line break plus 103 with
    // the closing blank make 202. Dropping that blank would give 201.
    QCOMPARE(HELP.size(), 202);
    QVERIFY(has_policy(ui.read_rows_node_label, QSizePolicy::Expanding, QSizePolicy::Preferred));
    QCOMPARE(ui.label_4->layoutDirection(), Qt::LeftToRight);
}

void TestSubsetExpertForm::sizes_and_focus()
{
    QDialog d;
    Ui_AdvancedSamplingSettingsDialogBase ui;
    ui.setupUi(&d);
    QCOMPARE(ui.label_8->maximumWidth(), 100);
    QCOMPARE(ui.label_4->maximumWidth(), 100);
    QCOMPARE(ui.estimated_total_rows_label->minimumWidth(), 120);
    QCOMPARE(ui.read_rows_node_combo->minimumWidth(), 150);
    // Only relative order is checked, so widgets in between do not matter. Focus order differs
    // from the visual order here: the node rows box comes before the engine box, although it sits
    // one grid row below it.
    const QStringList chain = focus_chain(&d);
    QVERIFY(chain.indexOf(QStringLiteral("read_rows_node_combo")) < chain.indexOf(QStringLiteral("engine_combo_box")));
    QVERIFY(chain.indexOf(QStringLiteral("sampling_technique_combobox")) < chain.indexOf(QStringLiteral("read_percentage_app_spin_box")));
}

void TestSubsetExpertForm::retranslate_changes_nothing()
{
    QDialog d;
    Ui_AdvancedSamplingSettingsDialogBase ui;
    ui.setupUi(&d);
    // The text is altered first because resetting a label to its old wording would go unnoticed.
    // That "changed" survives shows that retranslateUi does not write this label.
    ui.label_7->setText(QStringLiteral("changed"));
    ui.retranslateUi(&d);
    QCOMPARE(ui.label_7->text(), QStringLiteral("changed"));
    QCOMPARE(ui.run_steps_only_on_cloud_help_button->toolTip(), HELP);
}

QTEST_MAIN(TestSubsetExpertForm)
#include "tst_subset_expert_form.moc"
