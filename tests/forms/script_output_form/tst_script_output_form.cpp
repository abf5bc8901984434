// The code export form as generated from its Designer file.
#include "forms/script_output_form/script_output_form.h"
#include "support/form_probe.h"

#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTranslator>

using velmora::test::has_policy;

namespace {

// Answers one text in one context, to see which context the form asks.
class OneText : public QTranslator {
public:
    // Context and source text must both match, so the translated label proves that the form asks
    // in the context "CodeExportDialog". Every other lookup gets a null string, for which Qt falls
    // back to the source text.
    QString translate(const char *context, const char *source, const char *, int) const override
    {
        // Wrapping the pointers in QByteArray compares the characters; comparing them directly
        // would only compare addresses.
        return QByteArray(context) == "CodeExportDialog" && QByteArray(source) == "Schedule Interval"
                   ? QStringLiteral("Intervalle")
                   : QString();
    }
    // Without a loaded file the base class would report itself as empty, and installing it would
    // send no language change event.
    bool isEmpty() const override { return false; }
};

// Gives one grid cell as text, so a data row can state it as a string: "-" for an empty cell,
// "spacer 10x5" for a spacer, the object name for a widget and "?" for anything else, such as a
// nested layout.
QString grid_cell(QGridLayout *g, int r, int c)
{
    QLayoutItem *item = g->itemAtPosition(r, c);
    if (!item)
        return QStringLiteral("-");
    if (item->spacerItem())
        return QStringLiteral("spacer %1x%2").arg(item->sizeHint().width()).arg(item->sizeHint().height());
    return item->widget() ? item->widget()->objectName() : QStringLiteral("?");
}

} // namespace

// The grid tests check where things sit, the widget tests check how each one is set up, and the
// rest cover states, button results and translation. The two slots ending in _data feed the slots
// of the same name, which build a new dialog for each row.
class TestScriptOutputForm : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void dialog_and_header();
    void grids_data();
    void grids();
    void widgets_data();
    void widgets();
    void checked_states();
    void schedule_and_name();
    void buttons();
    void one_translated_text();
};

void TestScriptOutputForm::dialog_and_header()
{
    QDialog d;
    Ui_ScriptOutputForm ui;
    ui.setupUi(&d);
    QCOMPARE(d.objectName(), QStringLiteral("CodeExportDialog"));
    QCOMPARE(d.size(), QSize(490, 705));
    QCOMPARE(d.windowTitle(), QStringLiteral("Code Export"));
    QCOMPARE(d.layout(), ui.verticalLayout_3);
    QCOMPARE(ui.verticalLayout_3->contentsMargins(), QMargins(15, 15, 15, 15));
    QCOMPARE(ui.horizontalLayout->contentsMargins(), QMargins(5, 10, 5, 15));
    // A default QMargins is zero on all four sides.
    QCOMPARE(ui.verticalLayout->contentsMargins(), QMargins());
    QCOMPARE(ui.verticalLayout_2->contentsMargins(), QMargins());
    const QMargins g = ui.gridLayout->contentsMargins();
    QCOMPARE(g.left(), 5);
    QCOMPARE(g.right(), 5);
    QCOMPARE(g.bottom(), 10);
    // Top and the other sides: the four items of the dialog's layout, in order.
    QCOMPARE(ui.verticalLayout_3->count(), 4);
    QCOMPARE(ui.verticalLayout_3->itemAt(0)->layout(), ui.horizontalLayout_2);
    QCOMPARE(ui.verticalLayout_3->itemAt(1)->widget(), ui.frame_3);
    // This is the item's alignment within the layout. With it, the frame keeps its preferred size
    // at the top centre instead of being stretched over the whole cell.
    QCOMPARE(ui.verticalLayout_3->itemAt(1)->alignment(), Qt::AlignHCenter | Qt::AlignTop);
    QCOMPARE(ui.verticalLayout_3->itemAt(2)->layout(), ui.gridLayout);
    QCOMPARE(ui.verticalLayout_3->itemAt(3)->widget(), ui.buttonBox);
    QCOMPARE(ui.horizontalLayout_2->itemAt(0)->widget(), ui.header_img_label);
    // spacerItem() gives null for an item of another kind, so this line relies on item 1 being the
    // gap between image and title.
    QCOMPARE(ui.horizontalLayout_2->itemAt(1)->spacerItem()->sizeHint(), QSize(10, 10));
    QCOMPARE(ui.horizontalLayout_2->itemAt(2)->widget(), ui.title_label);
    QCOMPARE(ui.horizontalLayout->itemAt(0)->widget(), ui.frame);
    QCOMPARE(ui.horizontalLayout->itemAt(1)->spacerItem()->sizeHint(), QSize(5, 5));
    QCOMPARE(ui.horizontalLayout->itemAt(2)->widget(), ui.frame_2);
    QCOMPARE(ui.header_img_label->text(), QStringLiteral("header_img"));
    QCOMPARE(ui.header_img_label->maximumSize(), QSize(50, 50));
    QVERIFY(has_policy(ui.header_img_label, QSizePolicy::Fixed, QSizePolicy::Fixed));
    QCOMPARE(ui.title_label->text(), QStringLiteral("Export code to quickly deploy to production, \nor to experiment "
                                                    "further using another platform."));
    QVERIFY(ui.title_label->wordWrap());
    QCOMPARE(ui.gridLayout_2->sizeConstraint(), QLayout::SetFixedSize);
    QCOMPARE(ui.gridLayout_3->sizeConstraint(), QLayout::SetFixedSize);
    // frame_3 ends topmost among the dialog's children, the buttons just below it.
    const QObjectList kids = d.children();
    // The order of an object's child widgets is their stacking order, the last one being on top.
    // Layouts are children of the dialog too, so they are filtered out first; otherwise the last
    // entry need not be a widget.
    QList<QWidget *> widgets;
    for (QObject *o : kids)
        if (auto *w = qobject_cast<QWidget *>(o))
            widgets << w;
    QCOMPARE(widgets.last(), ui.frame_3);
    // Second from the end, directly below the topmost frame.
    QCOMPARE(widgets.at(widgets.size() - 2), ui.buttonBox);
}

void TestScriptOutputForm::grids_data()
{
    QTest::addColumn<int>("grid"); // 2, 3 or 1 (gridLayout)
    QTest::addColumn<int>("row");
    QTest::addColumn<QString>("col0");
    QTest::addColumn<QString>("col1");
    // Each row describes columns 0 and 1 of one grid line in the notation of grid_cell. In the
    // platform and template grids, column 0 holds the check boxes and column 1 the matching
    // buttons, so titles and gaps leave column 0 empty.
    QTest::newRow("platform 0") << 2 << 0 << "-" << "data_platform_label";
    QTest::newRow("platform 1") << 2 << 1 << "-" << "spacer 10x5";
    QTest::newRow("platform 2") << 2 << 2 << "pandasCheckBox" << "pandasPushButton";
    QTest::newRow("platform 3") << 2 << 3 << "daskCheckBox" << "daskPushButton";
    QTest::newRow("platform 4") << 2 << 4 << "rapidsCheckBox" << "rapidsPushButton";
    QTest::newRow("platform 5") << 2 << 5 << "-" << "spacer 20x5";
    QTest::newRow("platform 6") << 2 << 6 << "-" << "rapidsDaskCheckBox";
    QTest::newRow("platform 7") << 2 << 7 << "-" << "spacer 20x5";
    QTest::newRow("platform 8") << 2 << 8 << "sparkCheckBox" << "sparkPushButton";
    QTest::newRow("template 0") << 3 << 0 << "-" << "code_template_label";
    QTest::newRow("template 1") << 3 << 1 << "-" << "spacer 10x5";
    QTest::newRow("template 2") << 3 << 2 << "jupyterCheckBox" << "jupyterPushButton";
    QTest::newRow("template 3") << 3 << 3 << "pythonLibCheckBox" << "pythonLibPushButton";
    QTest::newRow("template 4") << 3 << 4 << "airflowCheckBox" << "airflowPushButton";
    QTest::newRow("template 5") << 3 << 5 << "-" << "spacer 20x40";
    // The options grid has labels in column 0 and their editors in column 1. Its last three lines
    // hold a check box in column 1 and nothing beside it.
    QTest::newRow("options 0") << 1 << 0 << "schedule_start_date_label" << "schedule_start_date_time_edit";
    QTest::newRow("options 1") << 1 << 1 << "schedule_interval_label" << "schedule_interval_combo";
    QTest::newRow("options 2") << 1 << 2 << "export_name_label" << "export_name_edit";
    QTest::newRow("options 3") << 1 << 3 << "-" << "view_exported_code_check";
    QTest::newRow("options 4") << 1 << 4 << "-" << "save_conn_to_file_check";
    QTest::newRow("options 5") << 1 << 5 << "-" << "save_cloud_credentials_check";
}

void TestScriptOutputForm::grids()
{
    QFETCH(int, grid);
    QFETCH(int, row);
    QFETCH(QString, col0);
    QFETCH(QString, col1);
    QDialog d;
    Ui_ScriptOutputForm ui;
    ui.setupUi(&d);
    // Maps the grid number of the row to a layout: 2 and 3 are the grids inside the frames, and
    // any other value means the options grid.
    QGridLayout *g = grid == 2 ? ui.gridLayout_2 : grid == 3 ? ui.gridLayout_3 : ui.gridLayout;
    QCOMPARE(grid_cell(g, row, 0), col0);
    QCOMPARE(grid_cell(g, row, 1), col1);
    QCOMPARE(g->rowCount(), grid == 2 ? 9 : 6);
    for (int i = 0; i < g->count(); ++i) {
        int r, c, rs, cs;
        g->getItemPosition(i, &r, &c, &rs, &cs);
        // Every item has to occupy a single cell. The two lookups above cover only columns 0 and 1
        // of one line, so this would also catch an item that reaches further.
        QCOMPARE(rs, 1);
        QCOMPARE(cs, 1);
    }
}

// One row for each widget, in the column order declared below. An empty policy stands for the
// default of the widget's class, and an invalid QSize for "no icon size to compare".
void TestScriptOutputForm::widgets_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("parent");
    QTest::addColumn<QString>("policy"); // "H/V", or "" for the kind's own
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("tip");
    QTest::addColumn<QSize>("icon");
    QTest::addColumn<int>("align");
    // The library and Airflow buttons share this tool tip, so it is written once for both rows.
    const QString lib = QStringLiteral("One self-sufficient Python Library will be created for each data platform");
    // Alignment of the layout item, as int to suit the column type: c centres the widget
    // horizontally in its cell, and n sets no alignment, so the widget may fill the cell.
    const int c = int(Qt::AlignHCenter), n = 0;
    QTest::newRow("pandas box") << "pandasCheckBox" << "frame" << "F/F" << "" << "" << QSize() << c;
    QTest::newRow("pandas logo") << "pandasPushButton" << "frame" << "M/F" << "" << "" << QSize(130, 40) << n;
    QTest::newRow("rapids box") << "rapidsCheckBox" << "frame" << "F/F" << "" << "" << QSize() << n;
    QTest::newRow("rapids logo") << "rapidsPushButton" << "frame" << "M/F" << "" << "" << QSize(90, 40) << n;
    QTest::newRow("spark box") << "sparkCheckBox" << "frame" << "F/F" << "" << "" << QSize() << c;
    QTest::newRow("dask logo") << "daskPushButton" << "frame" << "" << "" << "" << QSize(100, 40) << n;
    QTest::newRow("platform title") << "data_platform_label" << "frame" << "P/F" << "Data Platform" << "" << QSize() << c;
    QTest::newRow("spark logo") << "sparkPushButton" << "frame" << "M/F" << "" << "" << QSize(76, 35) << n;
    QTest::newRow("dask box") << "daskCheckBox" << "frame" << "F/F" << "" << "" << QSize() << n;
    QTest::newRow("rapids dask") << "rapidsDaskCheckBox" << "frame" << "" << "RAPIDS+DASK (multi-GPU)" << ""
                                 << QSize() << n;
    QTest::newRow("library box") << "pythonLibCheckBox" << "frame_2" << "F/F" << "" << "" << QSize() << n;
    QTest::newRow("jupyter") << "jupyterPushButton" << "frame_2" << "M/F" << "Jupyter Notebook" << ""
                             << QSize(40, 39) << n;
    QTest::newRow("template title") << "code_template_label" << "frame_2" << "P/F" << "Code Template" << ""
                                    << QSize() << c;
    QTest::newRow("jupyter box") << "jupyterCheckBox" << "frame_2" << "F/F" << "" << "" << QSize() << n;
    QTest::newRow("airflow box") << "airflowCheckBox" << "frame_2" << "F/F" << "" << "" << QSize() << n;
    // The spaces around the caption are part of the expected text: two before the word and one
    // after it.
    QTest::newRow("airflow") << "airflowPushButton" << "frame_2" << "M/F" << "  Airflow " << lib << QSize(32, 32) << n;
    QTest::newRow("library") << "pythonLibPushButton" << "frame_2" << "M/F" << "  Python Library " << lib
                             << QSize(40, 32) << n;
    // From here on the parent is the dialog itself, because the options grid is not inside a
    // frame.
    QTest::newRow("name") << "export_name_edit" << "CodeExportDialog" << "E/F" << "" << "" << QSize() << n;
    QTest::newRow("start label") << "schedule_start_date_label" << "CodeExportDialog" << "F/P" << "Start Date (UTC)"
                                 << "" << QSize() << n;
    QTest::newRow("interval label") << "schedule_interval_label" << "CodeExportDialog" << "F/P"
                                    << "Schedule Interval" << "" << QSize() << n;
    QTest::newRow("name label") << "export_name_label" << "CodeExportDialog" << "" << "Export name" << ""
                                << QSize() << n;
}

void TestScriptOutputForm::widgets()
{
    QFETCH(QString, name);
    QFETCH(QString, parent);
    QFETCH(QString, policy);
    QFETCH(QString, text);
    QFETCH(QString, tip);
    QFETCH(QSize, icon);
    QFETCH(int, align);
    QDialog d;
    Ui_ScriptOutputForm ui;
    ui.setupUi(&d);
    auto *w = d.findChild<QWidget *>(name);
    QVERIFY(w);
    // Decides more than ownership: the same parent selects the grid that is searched at the end.
    QCOMPARE(w->parentWidget()->objectName(), parent);
    const QHash<QChar, QSizePolicy::Policy> p{{'F', QSizePolicy::Fixed},
                                              {'M', QSizePolicy::Minimum},
                                              {'P', QSizePolicy::Preferred},
                                              {'E', QSizePolicy::Expanding}};
    // The policy text is read at positions 0 and 2, skipping the slash: "M/F" gives Minimum across
    // and Fixed down. A letter that is not in the map yields the zero value, which is Fixed. With
    // an empty policy, push buttons and check boxes are compared with a fresh widget of their
    // class; for a label neither branch applies.
    if (!policy.isEmpty())
        QVERIFY(has_policy(w, p.value(policy.at(0)), p.value(policy.at(2))));
    else if (qobject_cast<QPushButton *>(w))
        QCOMPARE(w->sizePolicy(), QPushButton().sizePolicy());
    else if (qobject_cast<QCheckBox *>(w))
        QCOMPARE(w->sizePolicy(), QCheckBox().sizePolicy());
    // Push buttons and check boxes share this base class, so one branch reads the caption of both.
    // A line edit matches neither branch, and its text column is not used.
    if (auto *b = qobject_cast<QAbstractButton *>(w)) {
        QCOMPARE(b->text(), text);
        if (icon.isValid())
            QCOMPARE(b->iconSize(), icon);
    } else if (auto *l = qobject_cast<QLabel *>(w)) {
        QCOMPARE(l->text(), text);
    }
    QCOMPARE(w->toolTip(), tip);
    // The parent tells the grid: frame holds the platform grid, frame_2 the template grid, and
    // everything else is in the options grid.
    QLayout *layout = w->parentWidget() == ui.frame ? static_cast<QLayout *>(ui.gridLayout_2)
                      : w->parentWidget() == ui.frame_2 ? static_cast<QLayout *>(ui.gridLayout_3)
                                                        : static_cast<QLayout *>(ui.gridLayout);
    const int i = layout->indexOf(w);
    // indexOf gives -1 for a widget outside the layout, and itemAt(-1) would be null, so this
    // guards the next line.
    QVERIFY(i >= 0);
    // How the item sits in its cell, not how a label aligns its text.
    QCOMPARE(int(layout->itemAt(i)->alignment()), align);
}

void TestScriptOutputForm::checked_states()
{
    QDialog d;
    Ui_ScriptOutputForm ui;
    ui.setupUi(&d);
    QStringList checked;
    for (QCheckBox *b : d.findChildren<QCheckBox *>())
        if (b->isChecked())
            checked << b->objectName();
    // Sorting makes the comparison independent of the order in which findChildren returns the
    // boxes, so the expected names must be listed alphabetically.
    checked.sort();
    QCOMPARE(checked, (QStringList{"jupyterCheckBox", "pandasCheckBox", "save_conn_to_file_check",
                                   "view_exported_code_check"}));
    // Five in the platform grid, three in the template grid and three among the options make 11. A
    // new check box has to be counted here even if it starts unchecked.
    QCOMPARE(d.findChildren<QCheckBox *>().size(), 11);
    QCOMPARE(ui.view_exported_code_check->text(), QStringLiteral("View code after export is completed"));
    QCOMPARE(ui.save_conn_to_file_check->text(), QStringLiteral("Save data connections in separate file(s)"));
    QCOMPARE(ui.save_cloud_credentials_check->text(), QStringLiteral("Include cloud credentials in exported code"));
    QVERIFY(!ui.airflowPushButton->isFlat());
}

void TestScriptOutputForm::schedule_and_name()
{
    QDialog d;
    Ui_ScriptOutputForm ui;
    ui.setupUi(&d);
    QVERIFY(ui.schedule_interval_combo->isEditable());
    QCOMPARE(ui.schedule_interval_combo->count(), 0);
    // The list is empty, yet there is a current text: an editable combo box reports what is in its
    // line edit. The hint is therefore real content, not a placeholder, and is what currentText()
    // returns until the user changes it.
    QCOMPARE(ui.schedule_interval_combo->currentText(), QStringLiteral("Select interval or write your cron value."));
    QVERIFY(ui.schedule_interval_combo->placeholderText().isEmpty());
    QVERIFY(ui.schedule_start_date_time_edit->calendarPopup());
    QVERIFY(ui.export_name_edit->text().isEmpty());
    // The name and start date labels share a minimum width of 150; the height of 0 sets no lower
    // limit.
    QCOMPARE(ui.export_name_label->minimumSize(), QSize(150, 0));
    QCOMPARE(ui.schedule_start_date_label->minimumSize(), QSize(150, 0));
    QCOMPARE(ui.jupyterPushButton->minimumSize(), QSize(0, 56));
    QCOMPARE(ui.airflowPushButton->minimumSize(), QSize(0, 56));
}

void TestScriptOutputForm::buttons()
{
    for (const auto button : {QDialogButtonBox::Ok, QDialogButtonBox::Cancel}) {
        QDialog d;
        Ui_ScriptOutputForm ui;
        ui.setupUi(&d);
        QCOMPARE(ui.buttonBox->standardButtons(), QDialogButtonBox::Cancel | QDialogButtonBox::Ok);
        // Queued before exec() because that call blocks until the dialog closes. The click arrives
        // inside its event loop and ends it, with a fresh dialog for each button so that no
        // earlier result remains.
        QTimer::singleShot(0, &d, [&] { ui.buttonBox->button(button)->click(); });
        QCOMPARE(d.exec(), button == QDialogButtonBox::Ok ? int(QDialog::Accepted) : int(QDialog::Rejected));
    }
}

void TestScriptOutputForm::one_translated_text()
{
    QDialog d;
    Ui_ScriptOutputForm ui;
    ui.setupUi(&d);
    // Created after setupUi, so the form starts with its source texts and only the explicit
    // retranslateUi call can bring in the translated one.
    OneText tr;
    QCoreApplication::installTranslator(&tr);
    // A marker text: if retranslateUi set this label, the marker would be overwritten. It has to
    // survive, which shows that the title label is set up once and then left alone.
    ui.title_label->setText(QStringLiteral("changed"));
    ui.retranslateUi(&d);
    QCOMPARE(ui.schedule_interval_label->text(), QStringLiteral("Intervalle"));
    QCOMPARE(ui.title_label->text(), QStringLiteral("changed"));
    // The translator gives no answer for this text, so it has to remain as in the source.
    QCOMPARE(ui.data_platform_label->text(), QStringLiteral("Data Platform"));
    QCOMPARE(d.windowTitle(), QStringLiteral("Code Export"));
    // Taken out while the object still exists. A comparison that fails above returns early and
    // skips this line, but the destructor of QTranslator also removes it from the application.
    QCoreApplication::removeTranslator(&tr);
}

QTEST_MAIN(TestScriptOutputForm)
#include "tst_script_output_form.moc"
