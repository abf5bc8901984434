// The explorer's pane forms as generated from their Designer files: creation order, cells and
// rows, policies, the fixed texts, and what retranslateUi does (only the model summary's two
// texts pass through translation).
#include "forms/estimator_peek_form/estimator_peek_form.h"
#include "forms/machine_source_form/machine_source_form.h"
#include "forms/source_peek_form/source_peek_form.h"
#include "forms/sql_browsing_form/sql_browsing_form.h"
#include "support/form_probe.h"

#include <QApplication>
#include <QHeaderView>
#include <QStyle>
#include <QTest>
#include <QTranslator>

using velmora::test::has_policy;

namespace {

// Lists the host's child widgets in the order Qt holds them, which is the order setupUi made them.
// Widgets placed in a nested layout still show up here, because their parent is the host widget
// and not the layout; the layouts themselves are not widgets and are left out. Children of a child
// widget are not visited.
QStringList direct_widget_names(QWidget *host)
{
    QStringList names;
    for (QWidget *w : host->findChildren<QWidget *>(Qt::FindDirectChildrenOnly))
        names << w->objectName();
    return names;
}

// Builds the exact rich text of a bold caption. The tests compare label texts as raw strings, so
// spaces and quotes in the markup count as much as the words.
QString caption(const QString &text)
{
    return QStringLiteral("<html><head/><body><p><span style=\" font-weight:700;\">") + text
        + QStringLiteral("</span></p></body></html>");
}

// Answers every text of one context with a marker and records what was asked.
class RecordingTranslator : public QTranslator {
public:
    // Mutable because translate() is const in QTranslator and still has to record.
    mutable QStringList asked;
    QString translate(const char *context, const char *source, const char *, int) const override
    {
        // Context and source are joined as "context|source", so one string comparison checks both.
        asked << QString::fromUtf8(context) + QLatin1Char('|') + QString::fromUtf8(source);
        if (qstrcmp(context, "exp2_model_preview_widget") == 0)
            return QStringLiteral("T:") + QString::fromUtf8(source);
        // A null string means "no translation here", so Qt goes on to the source text and other
        // contexts keep their wording.
        return {};
    }
    // The base class calls itself empty while no translation file is loaded, and
    // installTranslator() returns false for an empty translator. Without this override the QVERIFY
    // around the install would fail.
    bool isEmpty() const override { return false; }
};

} // namespace

// QtTest runs the private slots in the order declared here. Each builds its own host and form, so
// no test relies on what an earlier one left behind.
class TestExplorerPaneForms : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void model_summary_grid();
    void model_summary_translates_two_texts();
    void sql_pane();
    void cloud_worker_bar();
    void data_preview();
};

// Checks the form as setupUi leaves it first, and resizes the host only at the end, since the size
// check near the top needs the untouched geometry.
void TestExplorerPaneForms::model_summary_grid()
{
    QWidget host;
    Ui_EstimatorPeekForm ui;
    ui.setupUi(&host);
    QCOMPARE(host.objectName(), QStringLiteral("exp2_model_preview_widget"));
    QCOMPARE(host.size(), QSize(721, 98));
    QCOMPARE(host.windowTitle(), QStringLiteral("Form"));
    QCOMPARE(host.layout(), ui.gridLayout);
    const QMargins m = ui.gridLayout->contentsMargins();
    QCOMPARE(m.left(), 24);
    QCOMPARE(m.bottom(), 8);
    // Left and bottom are fixed numbers, while top and right must match what the current style
    // gives, so they are read from the style and the test holds under different platform styles.
    QCOMPARE(m.top(), host.style()->pixelMetric(QStyle::PM_LayoutTopMargin, nullptr, &host));
    QCOMPARE(m.right(), host.style()->pixelMetric(QStyle::PM_LayoutRightMargin, nullptr, &host));

    // This is creation order, not reading order: label_4 comes first here although it sits in the
    // last grid row.
    QCOMPARE(direct_widget_names(&host),
             QStringList({"label_4", "model_name_value_label", "inputs_value_label", "label_2", "target_value_label", "label_8",
                          "build_date_value_label", "label_7", "label_5", "label_3", "technique_value_label", "label",
                          "score_value_label", "label_6", "algoritm_value_label", "model_version_combo"}));
    // One expected grid cell. The text is compared for labels only, so the combo box row leaves it
    // empty.
    struct Cell { int row, col; QWidget *w; QString text; };
    const QList<Cell> cells = {
        {0, 0, ui.label_2, caption("Model Version:")}, {0, 1, ui.model_version_combo, {}},
        {0, 3, ui.label_7, caption("Technique: ")},    {0, 4, ui.technique_value_label, "TextLabel"},
        {0, 6, ui.label_5, caption("Input:")},         {0, 7, ui.inputs_value_label, "TextLabel"},
        {1, 0, ui.label, caption("Model Name:")},      {1, 1, ui.model_name_value_label, "TextLabel"},
        {1, 3, ui.label_6, caption("Algoritm:")},      {1, 4, ui.algoritm_value_label, "TextLabel"},
        {1, 6, ui.label_3, caption("Objective:")},     {1, 7, ui.target_value_label, "TextLabel"},
        {2, 0, ui.label_4, caption("Creation Date:")}, {2, 1, ui.build_date_value_label, "TextLabel"},
        {2, 3, ui.label_8, caption("Score:")},         {2, 4, ui.score_value_label, "TextLabel"},
    };
    for (const Cell &c : cells) {
        // Checked before use, since itemAtPosition() gives null for an empty cell and the next
        // line reads through it.
        QLayoutItem *item = ui.gridLayout->itemAtPosition(c.row, c.col);
        QVERIFY(item);
        QCOMPARE(item->widget(), c.w);
        // itemAtPosition() also finds an item that merely spans over a cell, so the spans are read
        // separately to prove that the widget covers one row and one column.
        int r, col, rs, cs;
        ui.gridLayout->getItemPosition(ui.gridLayout->indexOf(c.w), &r, &col, &rs, &cs);
        QCOMPARE(QPair(rs, cs), QPair(1, 1));
        // The cast gives null for the combo box, which skips the text check for that cell.
        if (auto *l = qobject_cast<QLabel *>(c.w))
            QCOMPARE(l->text(), c.text);
    }
    // The spacers sit in row 0 behind the caption and value pairs: columns 0 and 1, then spacer 2;
    // 3 and 4, then 5; 6 and 7, then 8. Only the one in column 8 may grow.
    for (int col : {2, 5, 8}) {
        QSpacerItem *s = ui.gridLayout->itemAtPosition(0, col)->spacerItem();
        QVERIFY(s);
        QCOMPARE(s->sizeHint(), QSize(40, 20));
        QCOMPARE(s->sizePolicy().horizontalPolicy(), col == 8 ? QSizePolicy::Expanding : QSizePolicy::Fixed);
    }
    QCOMPARE(ui.gridLayout->rowCount(), 3);
    // Three pairs of columns plus three spacer columns make nine.
    QCOMPARE(ui.gridLayout->columnCount(), 9);
    QVERIFY(has_policy(ui.inputs_value_label, QSizePolicy::Preferred, QSizePolicy::Preferred));
    QVERIFY(!ui.inputs_value_label->wordWrap());
    QVERIFY(has_policy(ui.model_version_combo, QSizePolicy::Fixed, QSizePolicy::Fixed));
    QCOMPARE(ui.model_version_combo->minimumSize(), QSize(150, 0));
    // The combo box starts without entries; filling it is left to the code that uses the form.
    QCOMPARE(ui.model_version_combo->count(), 0);
    QVERIFY(ui.model_version_combo->currentText().isEmpty());
    QVERIFY(!ui.model_version_combo->isEditable());

    // Extra width goes to the last spacer: the groups stay packed at the left.
    host.resize(1600, 98);
    // A resize before the first show is delivered to the widget when it is shown, so the show has
    // to come before positions are read.
    host.show();
    // Runs the layout now instead of waiting for the event loop; the geometry read below would
    // otherwise depend on timing.
    ui.gridLayout->activate();
    // 24 is the left margin, so the first column has not moved although the host is now 1600 wide.
    QCOMPARE(ui.label_2->x(), 24);
    QVERIFY(ui.model_version_combo->width() >= 150);
    // The last value label ends in the left half of the 1600 pixels. If the slack were shared
    // among the columns, it would be pushed further right.
    QVERIFY(ui.inputs_value_label->geometry().right() < 800);
}

// Puts a value and an entry into the form first, then retranslates under a recording translator.
// This shows which texts are looked up and that content set at run time survives.
void TestExplorerPaneForms::model_summary_translates_two_texts()
{
    QWidget host;
    Ui_EstimatorPeekForm ui;
    ui.setupUi(&host);
    ui.model_name_value_label->setText(QStringLiteral("churn"));
    ui.model_version_combo->addItem(QStringLiteral("v2"));
    RecordingTranslator tr;
    QVERIFY(QCoreApplication::installTranslator(&tr));
    // Drops any lookups made while the translator was being installed, so the list holds just what
    // retranslateUi() asks for.
    tr.asked.clear();
    ui.retranslateUi(&host);
    // Removed before the comparisons, so no later lookup can add to the list, and because a
    // failing QCOMPARE leaves the function at once.
    QCoreApplication::removeTranslator(&tr);
    // The whole list is compared, so a third lookup or a changed order fails too. The caption is
    // looked up with its markup as one source text.
    QCOMPARE(tr.asked, QStringList({QStringLiteral("exp2_model_preview_widget|Form"),
                                    QStringLiteral("exp2_model_preview_widget|") + caption("Model Version:")}));
    QCOMPARE(host.windowTitle(), QStringLiteral("T:Form"));
    QCOMPARE(ui.label_2->text(), QStringLiteral("T:") + caption("Model Version:"));
    // This caption stays as it was although the translator was active, because its text is never
    // passed to a lookup.
    QCOMPARE(ui.label->text(), caption("Model Name:"));
    QCOMPARE(ui.model_name_value_label->text(), QStringLiteral("churn"));
    QCOMPARE(ui.model_version_combo->count(), 1);
}

void TestExplorerPaneForms::sql_pane()
{
    QWidget host;
    sql_browsing_form_widget ui;
    ui.setupUi(&host);
    QCOMPARE(host.objectName(), QStringLiteral("sql_source_nav_widget"));
    QCOMPARE(host.size(), QSize(340, 204));
    QCOMPARE(host.windowTitle(), QStringLiteral("Form"));
    QCOMPARE(host.layout(), ui.verticalLayout);
    QCOMPARE(direct_widget_names(&host), QStringList({"header_label", "destination_table_edit", "sql_query_text_edit",
                                                      "run_query_button", "search_tables_button", "bottom_spacer_widget"}));
    // Four entries from top to bottom: the name row, the editor, the button row and the filler
    // widget.
    QCOMPARE(ui.verticalLayout->count(), 4);
    QCOMPARE(ui.verticalLayout->itemAt(0)->layout(), ui.horizontalLayout_2);
    QCOMPARE(ui.verticalLayout->itemAt(1)->widget(), ui.sql_query_text_edit);
    QCOMPARE(ui.verticalLayout->itemAt(2)->layout(), ui.horizontalLayout);
    QCOMPARE(ui.verticalLayout->itemAt(3)->widget(), ui.bottom_spacer_widget);
    QCOMPARE(ui.horizontalLayout_2->itemAt(0)->widget(), ui.header_label);
    QCOMPARE(ui.horizontalLayout_2->itemAt(1)->widget(), ui.destination_table_edit);
    QCOMPARE(ui.horizontalLayout_2->itemAt(2)->spacerItem()->sizeHint(), QSize(10, 20));
    QCOMPARE(ui.horizontalLayout->itemAt(0)->widget(), ui.run_query_button);
    QCOMPARE(ui.horizontalLayout->itemAt(1)->widget(), ui.search_tables_button);
    QCOMPARE(ui.horizontalLayout->itemAt(2)->spacerItem()->sizeHint(), QSize(40, 20));
    QCOMPARE(ui.bottom_spacer_widget->layout(), ui.verticalLayout_2);
    QCOMPARE(ui.verticalLayout_2->count(), 1);
    // The filler's own layout sets no left margin of its own, so the expected value comes from the
    // style.
    QCOMPARE(ui.verticalLayout_2->contentsMargins().left(),
             ui.bottom_spacer_widget->style()->pixelMetric(QStyle::PM_LayoutLeftMargin, nullptr, ui.bottom_spacer_widget));
    // The growing spacer is what lets the filler widget take spare height; the save mode check
    // further down depends on it.
    QCOMPARE(ui.verticalLayout_2->itemAt(0)->spacerItem()->sizePolicy().verticalPolicy(), QSizePolicy::Expanding);
    QCOMPARE(ui.header_label->text(), QStringLiteral("Header"));
    QCOMPARE(ui.run_query_button->text(), QStringLiteral("Run Query"));
    QCOMPARE(ui.search_tables_button->text(), QStringLiteral("Search Tables"));
    // QIcon counts as non-null once it has a pixmap or a file name, so this tells that an icon is
    // set, not which picture it shows.
    QVERIFY(!ui.run_query_button->icon().isNull());
    QVERIFY(!ui.search_tables_button->icon().isNull());
    QVERIFY(has_policy(ui.header_label, QSizePolicy::Fixed, QSizePolicy::Fixed));
    QVERIFY(has_policy(ui.destination_table_edit, QSizePolicy::Preferred, QSizePolicy::Fixed));
    QCOMPARE(ui.destination_table_edit->minimumSize(), QSize(250, 0));
    // QWIDGETSIZE_MAX means no limit, so only the width is bounded.
    QCOMPARE(ui.destination_table_edit->maximumSize(), QSize(350, QWIDGETSIZE_MAX));

    // Save mode: the editor hidden, the filler takes the height; the name field stays in 250..350.
    ui.sql_query_text_edit->hide();
    // A hidden widget takes no room in its layout, so the height of the editor becomes free for
    // the filler.
    ui.run_query_button->hide();
    host.resize(1200, 600);
    host.show();
    ui.verticalLayout->activate();
    QVERIFY(ui.destination_table_edit->width() >= 250 && ui.destination_table_edit->width() <= 350);
    // The field stays beside the header label; the rest of the 1200 pixels goes to the spacer at
    // the end of the row.
    QCOMPARE(ui.destination_table_edit->x() < 300, true);
    QVERIFY(ui.bottom_spacer_widget->height() > 400);
    // With a Fixed policy in both directions the label keeps exactly its size hint, however large
    // the host gets.
    QCOMPARE(ui.header_label->size(), ui.header_label->sizeHint());
    ui.sql_query_text_edit->show();
    // The reverse case: with the filler hidden and the editor back, the editor has to take the
    // spare height.
    ui.bottom_spacer_widget->hide();
    ui.verticalLayout->activate();
    QVERIFY(ui.sql_query_text_edit->height() > 400);
    // Asks for a width that barely holds the 250 pixel field and leaves little for the header
    // label, to show that the field's minimum wins.
    host.resize(300, 600);
    ui.verticalLayout->activate();
    QVERIFY(ui.destination_table_edit->width() >= 250);

    // The header text is replaced at run time, so retranslateUi() must not put "Header" back.
    ui.header_label->setText(QStringLiteral("SQL Query"));
    ui.retranslateUi(&host);
    QCOMPARE(ui.header_label->text(), QStringLiteral("SQL Query"));
}

void TestExplorerPaneForms::cloud_worker_bar()
{
    QWidget host;
    Ui_MachineSourceForm ui;
    ui.setupUi(&host);
    QCOMPARE(host.objectName(), QStringLiteral("exp2_wn_widget"));
    QCOMPARE(host.size(), QSize(746, 37));
    QCOMPARE(host.windowTitle(), QStringLiteral("Form"));
    QCOMPARE(host.layout(), ui.exp2_wn_vl);
    // All four margins are fixed numbers here, so none of them follows the style.
    QCOMPARE(ui.exp2_wn_vl->contentsMargins(), QMargins(5, 5, 17, 0));
    QCOMPARE(ui.exp2_wn_vl->count(), 1);
    QCOMPARE(ui.exp2_wn_vl->itemAt(0)->layout(), ui.horizontalLayout);
    QCOMPARE(direct_widget_names(&host), QStringList({"conn_img_label", "conn_description_label", "wn_label",
                                                      "worker_node_combo", "cloud_worker_help_button"}));
    QHBoxLayout *row = ui.horizontalLayout;
    // Five widgets and two spacers: a fixed one of 10 pixels in front and a growing one between
    // the description and the "Cloud Worker" caption.
    QCOMPARE(row->count(), 7);
    QCOMPARE(row->itemAt(0)->spacerItem()->sizeHint(), QSize(10, 20));
    QCOMPARE(row->itemAt(0)->spacerItem()->sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
    QCOMPARE(row->itemAt(1)->widget(), ui.conn_img_label);
    QCOMPARE(row->itemAt(2)->widget(), ui.conn_description_label);
    QCOMPARE(row->itemAt(3)->spacerItem()->sizeHint(), QSize(1, 20));
    // The size hint is just 1 pixel, so the gap nearly vanishes in a narrow bar and takes the
    // slack in a wide one.
    QCOMPARE(row->itemAt(3)->spacerItem()->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
    QCOMPARE(row->itemAt(4)->widget(), ui.wn_label);
    QCOMPARE(row->itemAt(5)->widget(), ui.worker_node_combo);
    QCOMPARE(row->itemAt(6)->widget(), ui.cloud_worker_help_button);
    QCOMPARE(ui.conn_img_label->text(), QStringLiteral("conn_img"));
    QCOMPARE(ui.conn_description_label->text(), QStringLiteral("conn_description"));
    QCOMPARE(ui.wn_label->text(), QStringLiteral("Cloud Worker"));
    QCOMPARE(ui.cloud_worker_help_button->text(), QStringLiteral("?"));
    QCOMPARE(ui.cloud_worker_help_button->toolTip(),
             QStringLiteral("You can think of Cloud Workers as \"instant and disposable computers\" dedicated to you in the cloud. \n\n"
                            "They perform advanced functionality that the Velmora AI App cannot perform by itself.\n\n"
                            "You can use multiple Velmora AI Cloud Workers at the same time, and in different sizes too.\n\n"
                            "Cloud Workers dispose of themselves when they are idle, or you can terminate them manually."));
    QVERIFY(has_policy(ui.conn_img_label, QSizePolicy::Fixed, QSizePolicy::Fixed));
    QVERIFY(has_policy(ui.conn_description_label, QSizePolicy::Preferred, QSizePolicy::Fixed));
    QVERIFY(has_policy(ui.wn_label, QSizePolicy::Fixed, QSizePolicy::Fixed));
    QVERIFY(has_policy(ui.worker_node_combo, QSizePolicy::Preferred, QSizePolicy::Fixed));
    // Makes the size hint follow the entries, which the check with the long name below relies on.
    QCOMPARE(ui.worker_node_combo->sizeAdjustPolicy(), QComboBox::AdjustToContents);
    QCOMPARE(ui.worker_node_combo->count(), 0);

    // Extra width goes between the description and the caption (a layout puts no spacing
    // beside a spacer item).
    host.resize(1400, 37);
    host.show();
    row->activate();
    // Left margin 5 plus the 10 pixel spacer puts the image label at 15.
    QCOMPARE(ui.conn_img_label->x(), 5 + 10);
    // QRect::right() is the last pixel inside, x + width - 1, hence the + 1. The button ends at
    // 1400 - 17 = 1383, right at the margin.
    QCOMPARE(ui.cloud_worker_help_button->geometry().right() + 1, 1400 - 17);
    // Taken while the combo box is still empty, so the entry added next is the only cause of a
    // wider hint.
    const int narrow = ui.worker_node_combo->sizeHint().width();
    ui.worker_node_combo->addItem(QStringLiteral("A rather long Cloud Worker name that needs room"));
    QVERIFY(ui.worker_node_combo->sizeHint().width() > narrow);

    // Description and entry are set before the retranslation, which must leave both alone.
    ui.conn_description_label->setText(QStringLiteral("My bucket"));
    ui.retranslateUi(&host);
    QCOMPARE(ui.conn_description_label->text(), QStringLiteral("My bucket"));
    QCOMPARE(ui.worker_node_combo->count(), 1);
    QCOMPARE(ui.wn_label->text(), QStringLiteral("Cloud Worker"));
}

void TestExplorerPaneForms::data_preview()
{
    QWidget host;
    // Gives the host a title beforehand: the empty title expected below then proves that setupUi()
    // clears it, not merely that nobody set one.
    host.setWindowTitle(QStringLiteral("before"));
    Ui_SourcePeekForm ui;
    ui.setupUi(&host);
    QCOMPARE(host.objectName(), QStringLiteral("source_peek_widget"));
    QCOMPARE(host.size(), QSize(1026, 698));
    QCOMPARE(host.windowTitle(), QString());
    QVERIFY(host.autoFillBackground());
    QVERIFY(has_policy(&host, QSizePolicy::Expanding, QSizePolicy::Expanding));
    QCOMPARE(host.layout(), ui.widget_vertical_Layout);
    QCOMPARE(ui.widget_vertical_Layout->contentsMargins(), QMargins(12, 12, 12, 0));
    QCOMPARE(ui.widget_vertical_Layout->spacing(), 0);
    QCOMPARE(ui.widget_vertical_Layout->count(), 1);
    QCOMPARE(ui.widget_vertical_Layout->itemAt(0)->layout(), ui.main_vertical_layout);
    QCOMPARE(ui.main_vertical_layout->objectName(), QStringLiteral("main_vertical_layout"));
    // Expected order from top to bottom; the same list later serves the visibility check.
    const QList<QWidget *> order = {ui.read_all_columns_check, ui.selected_columns_label, ui.table_view, ui.text_edit, ui.loading_label};
    // The count equals the list, so there is no spacer or further item in the layout.
    QCOMPARE(ui.main_vertical_layout->count(), order.size());
    for (int i = 0; i < order.size(); ++i)
        QCOMPARE(ui.main_vertical_layout->itemAt(i)->widget(), order[i]);
    QCOMPARE(direct_widget_names(&host), QStringList({"read_all_columns_check", "selected_columns_label", "table_view",
                                                      "text_edit", "loading_label"}));
    QVERIFY(ui.read_all_columns_check->isChecked());
    QCOMPARE(ui.read_all_columns_check->text(), QStringLiteral("Read all columns"));
    QCOMPARE(ui.selected_columns_label->text(),
             QStringLiteral("Please select columns below. You can click and drag on column names to select multiple"));
    QVERIFY(ui.selected_columns_label->wordWrap());
    QVERIFY(has_policy(ui.selected_columns_label, QSizePolicy::Preferred, QSizePolicy::Fixed));
    QVERIFY(has_policy(ui.table_view, QSizePolicy::Expanding, QSizePolicy::Expanding));
    QCOMPARE(ui.table_view->selectionMode(), QAbstractItemView::MultiSelection);
    // Together with MultiSelection, a click toggles a whole column and leaves the others selected,
    // which is how the hint text tells the user to pick columns.
    QCOMPARE(ui.table_view->selectionBehavior(), QAbstractItemView::SelectColumns);
    QCOMPARE(ui.table_view->sizeAdjustPolicy(), QAbstractScrollArea::AdjustToContents);
    QCOMPARE(ui.table_view->verticalHeader()->defaultSectionSize(), 24);
    // No model is set by the form, so the table has no columns until one is supplied.
    QVERIFY(!ui.table_view->model());
    QVERIFY(has_policy(ui.text_edit, QSizePolicy::Expanding, QSizePolicy::Expanding));
    QCOMPARE(ui.text_edit->minimumSize(), QSize(0, 0));
    QVERIFY(!ui.text_edit->hasMouseTracking());
    // Qt's text editors accept drops by default, so the form has to switch this off.
    QVERIFY(!ui.text_edit->acceptDrops());
    QCOMPARE(ui.text_edit->sizeAdjustPolicy(), QAbstractScrollArea::AdjustToContents);
    QVERIFY(ui.text_edit->toPlainText().isEmpty());
    QCOMPARE(ui.loading_label->text(), QStringLiteral("Loading..."));
    QCOMPARE(ui.loading_label->alignment(), Qt::AlignCenter);
    QVERIFY(has_policy(ui.loading_label, QSizePolicy::Expanding, QSizePolicy::Expanding));
    host.show();
    // The form hides none of its five widgets; choosing between table, text and loading label is
    // left to the code using it.
    for (QWidget *w : order)
        QVERIFY(w->isVisible());
    // Called twice to show that repeating it changes nothing and does not bring a title back.
    ui.retranslateUi(&host);
    ui.retranslateUi(&host);
    QCOMPARE(host.windowTitle(), QString());
    QCOMPARE(ui.loading_label->text(), QStringLiteral("Loading..."));
    QCOMPARE(ui.read_all_columns_check->text(), QStringLiteral("Read all columns"));
}

// Supplies main() with a QApplication, which widgets need. The moc output is included after it
// because the Q_OBJECT class lives in this .cpp and its full definition has to come first.
QTEST_MAIN(TestExplorerPaneForms)
#include "tst_explorer_pane_forms.moc"
