// The finished-model, registered-model search and build-status layouts as generated from their
// Designer files.
#include "forms/estimator_lookup_form/estimator_lookup_form.h"
#include "forms/estimator_progress_form/estimator_progress_form.h"
#include "forms/training_outcome_form/training_outcome_form.h"
#include "app/glyph_library/icon_manager.h"
#include "support/form_probe.h"

#include <QHeaderView>
#include <QPushButton>
#include <QSet>
#include <QSignalSpy>
#include <QTabBar>
#include <QTest>

using velmora::test::focus_chain;
using velmora::test::has_policy;

namespace {

// Collects the object names of the T objects below top, at any depth. The dialog itself is not
// among them, so the tests compare its name separately. Skipped are objects without a name, Qt's
// internal parts with qt_ names, and direct children of a QTabBar. Comparing the result with a
// full list therefore fails both when a member is missing and when an extra one turns up. A set
// says nothing about order; item_names covers that.
template <class T>
QSet<QString> named(QObject *top)
{
    QSet<QString> names;
    for (T *o : top->findChildren<T *>())
        if (!o->objectName().isEmpty() && !o->objectName().startsWith(QLatin1String("qt_")) &&
            !qobject_cast<QTabBar *>(o->parent())) // the tab bar's own scroll buttons
            names << o->objectName();
    return names;
}

// Lists a layout's items in order, one level deep: a nested layout appears under its own name, and
// its contents need a call of their own. An item is asked for its widget first, then for its
// layout, and one that has neither is written as the spacer mark.
QStringList item_names(QLayout *l)
{
    QStringList out;
    for (int i = 0; i < l->count(); ++i) {
        QLayoutItem *it = l->itemAt(i);
        out << (it->widget() ? it->widget()->objectName() : it->layout() ? it->layout()->objectName() : QStringLiteral("<spacer>"));
    }
    return out;
}

// What a container's layout reports for the sides the form leaves at Qt's default.
QMargins default_margins()
{
    // The measured layout sits on a child widget, not on a window, because a style may give the
    // two different margins. As function-local statics the widgets are built at the first call,
    // when the QApplication they need already exists.
    static QWidget window;
    static QWidget w(&window);
    static QVBoxLayout l(&w);
    return l.contentsMargins();
}

} // namespace

// Qt Test runs the private slots in the order declared here and calls result_texts once for each
// row that result_texts_data adds. Each test sets up its form on a fresh dialog, so texts, focus
// or results changed in one can't reach the next.
class TestModelForms : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Runs once before the first test, ahead of the checks that the header pixmap and the push
    // button icons are not null.
    void initTestCase() { velmora::init_glyph_resources(); }
    void result_members();
    void result_texts_data();
    void result_texts();
    void result_layout_and_values();
    void search_form();
    void search_connections();
    void status_form();
};

// Pins the result dialog's named members as two complete sets, widgets and layouts. A widget added
// to, removed from or renamed in the form has to be changed here too. The standard buttons inside
// buttonBox carry no name, so they don't appear.
void TestModelForms::result_members()
{
    QDialog d;
    Ui_model_result_dialog ui;
    ui.setupUi(&d);
    QCOMPARE(d.objectName(), QStringLiteral("model_result_dialog"));
    QCOMPARE(d.size(), QSize(342, 443));
    QCOMPARE(d.windowTitle(), QStringLiteral("AI/ML Model completed"));
    QCOMPARE(named<QWidget>(&d),
             QSet<QString>({"header_img_label", "header_label", "model_summary_label", "model_summary_label_2",
                            "actions_group_box", "predict_now_check", "forecast_horizon_widget", "forecast_horizon_label",
                            "forecast_horizon_spinbox", "frequency_label", "visualize_now_check", "deploy_model_check",
                            "mlflow_check", "mlflow_register_model_check", "jupyter_check", "download_xl_check",
                            "xl_path_frame", "xl_path_label", "xl_path_edit", "xl_path_button", "help_button", "buttonBox"}));
    QCOMPARE(named<QLayout>(&d),
             QSet<QString>({"verticalLayout", "top_horizontal_layout", "head_img_vertica_layout", "summary_vertical_layout",
                            "verticalLayout_2", "horizontalLayout_3", "xl_path_h_layout", "horizontalLayout"}));
}

// Each row holds an object name, the text expected on it and a checked state. The object name
// doubles as the row's tag, so a failure names the widget. The checked column counts only for
// check boxes; labels and buttons carry false as filler. predict_now_check is the one box expected
// to start checked.
void TestModelForms::result_texts_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("checked");
    const QList<std::tuple<const char *, const char *, bool>> rows = {
        {"header_img_label", "", false},
        {"header_label", "AI Model is ready", false},
        {"model_summary_label", "Ice Cream Revenue Prediction model is built in 6 minutes and 23 seconds.", false},
        {"model_summary_label_2", "Some other summary", false},
        {"predict_now_check", "Predict on current data", true},
        {"forecast_horizon_label", "Forecast Horizon:", false},
        {"frequency_label", "periods", false},
        {"visualize_now_check", "Visualize after predicting", false},
        {"deploy_model_check", "Deploy model (API)", false},
        {"mlflow_check", "Open MLflow to view experiment details", false},
        {"mlflow_register_model_check", "Register model in MLflow as a new version", false},
        {"jupyter_check", "Open Jupyter Notebook to experiment further", false},
        {"download_xl_check", "Download Excel Model", false},
        {"xl_path_label", "Excel Path:", false},
        {"xl_path_button", "...", false},
        {"help_button", "What is MAE?", false},
    };
    for (const auto &[name, text, checked] : rows)
        QTest::newRow(name) << QString::fromLatin1(name) << QString::fromLatin1(text) << checked;
}

// Finds the object by name and reads its text through the property system, so one body serves
// labels, check boxes and push buttons without knowing the class. The null check has to come
// first: it leaves the test before a missing object is used.
void TestModelForms::result_texts()
{
    QFETCH(QString, name);
    QFETCH(QString, text);
    QFETCH(bool, checked);
    QDialog d;
    Ui_model_result_dialog ui;
    ui.setupUi(&d);
    QObject *o = d.findChild<QObject *>(name);
    QVERIFY(o);
    QCOMPARE(o->property("text").toString(), text);
    if (auto *c = qobject_cast<QCheckBox *>(o))
        QCOMPARE(c->isChecked(), checked);
}

// Checks what the name sets can't show: the order of items in each layout, then margins, size
// policies and starting values, and last how the form behaves on retranslation, tabbing and Ok.
// The later steps change texts and close the dialog, so checks of the initial state belong above
// them.
void TestModelForms::result_layout_and_values()
{
    QDialog d;
    Ui_model_result_dialog ui;
    ui.setupUi(&d);
    QCOMPARE(d.layout(), ui.verticalLayout);
    QCOMPARE(item_names(ui.verticalLayout), QStringList({"top_horizontal_layout", "model_summary_label_2", "<spacer>",
                                                          "actions_group_box", "horizontalLayout"}));
    // Index 2 is the spacer's place in the list just compared. spacerItem() gives null for any
    // other kind of item, so the order check has to pass before this line may use the result.
    QCOMPARE(ui.verticalLayout->itemAt(2)->spacerItem()->sizeHint(), QSize(0, 5));
    QCOMPARE(item_names(ui.top_horizontal_layout), QStringList({"head_img_vertica_layout", "summary_vertical_layout"}));
    QCOMPARE(item_names(ui.summary_vertical_layout), QStringList({"header_label", "model_summary_label"}));
    QCOMPARE(item_names(ui.verticalLayout_2),
             QStringList({"predict_now_check", "forecast_horizon_widget", "visualize_now_check", "deploy_model_check",
                          "mlflow_check", "mlflow_register_model_check", "jupyter_check", "download_xl_check", "xl_path_frame"}));
    QCOMPARE(item_names(ui.horizontalLayout_3),
             QStringList({"forecast_horizon_label", "forecast_horizon_spinbox", "frequency_label", "<spacer>"}));
    QCOMPARE(ui.horizontalLayout_3->itemAt(0)->alignment(), Qt::AlignLeft);
    QCOMPARE(item_names(ui.xl_path_h_layout), QStringList({"xl_path_label", "xl_path_edit", "xl_path_button"}));
    QCOMPARE(item_names(ui.horizontalLayout), QStringList({"help_button", "<spacer>", "buttonBox"}));
    // Measured under the running style instead of written as numbers, so the two comparisons with
    // def hold whatever margins that style uses.
    const QMargins def = default_margins();
    QCOMPARE(ui.head_img_vertica_layout->contentsMargins(), QMargins(0, 0, 5, 10)); // nested: -1 resolves to 0
    // A default QMargins is zero on all four sides, so this layout must set its margins explicitly
    // and not fall back to the style's.
    QCOMPARE(ui.xl_path_h_layout->contentsMargins(), QMargins());
    QCOMPARE(ui.verticalLayout_2->contentsMargins(), def);
    QCOMPARE(ui.horizontalLayout_3->contentsMargins(), def);
    QVERIFY(!ui.header_img_label->pixmap().isNull());
    QVERIFY(has_policy(ui.header_img_label, QSizePolicy::Fixed, QSizePolicy::Fixed));
    QVERIFY(has_policy(ui.forecast_horizon_label, QSizePolicy::Fixed, QSizePolicy::Preferred));
    QVERIFY(has_policy(ui.download_xl_check, QSizePolicy::Minimum, QSizePolicy::Fixed));
    QVERIFY(ui.model_summary_label->wordWrap() && ui.model_summary_label_2->wordWrap());
    QCOMPARE(ui.forecast_horizon_spinbox->value(), 12);
    QCOMPARE(ui.forecast_horizon_spinbox->minimum(), 1);
    QCOMPARE(ui.forecast_horizon_spinbox->maximum(), 999);
    QCOMPARE(ui.xl_path_edit->placeholderText(), QStringLiteral("Please select path to save Excel file"));
    QVERIFY(ui.xl_path_edit->text().isEmpty());
    QCOMPARE(ui.actions_group_box->title(), QStringLiteral("Next Steps:"));
    QCOMPARE(ui.xl_path_frame->frameShape(), QFrame::NoFrame);
    QCOMPARE(ui.buttonBox->standardButtons(), QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    // Only the visualise text goes through translation.
    ui.visualize_now_check->setText(QStringLiteral("x"));
    // This button stands for the texts that are set once in setupUi: the y has to survive
    // retranslateUi, while the x on the check box is replaced.
    ui.help_button->setText(QStringLiteral("y"));
    ui.retranslateUi(&d);
    QCOMPARE(ui.visualize_now_check->text(), QStringLiteral("Visualize after predicting"));
    QCOMPARE(ui.help_button->text(), QStringLiteral("y"));
    const QStringList chain = focus_chain(&d);
    // Only the three neighbours from xl_path_edit onwards are pinned, not the whole tab order. If
    // the name were absent, indexOf would give -1 and mid(-1, 3) at most two entries, so the
    // comparison would still fail.
    const int at = int(chain.indexOf(QStringLiteral("xl_path_edit")));
    QCOMPARE(chain.mid(at, 3), QStringList({"xl_path_edit", "xl_path_button", "help_button"}));
    d.show();
    // A new QDialog has result 0, which equals Rejected, so Accepted can only come from this click
    // reaching accept.
    ui.buttonBox->button(QDialogButtonBox::Ok)->click();
    QCOMPARE(d.result(), int(QDialog::Accepted));
}

// Pins the search dialog's members, item order, texts and sample tree content, then what
// retranslateUi leaves alone. The wiring of Return, double click and Cancel is tested in
// search_connections.
void TestModelForms::search_form()
{
    QDialog d;
    Ui_search_models_dialog ui;
    ui.setupUi(&d);
    QCOMPARE(d.objectName(), QStringLiteral("search_models_dialog"));
    QCOMPARE(d.size(), QSize(728, 345));
    QCOMPARE(d.windowTitle(), QStringLiteral("Search MLflow  *Registered*  Models"));
    QCOMPARE(named<QWidget>(&d),
             QSet<QString>({"model_name_label", "model_name_edit", "search_button", "results_tree", "open_mlflow_ui_button",
                            "mlflow_help_button", "v_to_use_label", "v_to_use_combo", "buttonBox"}));
    QCOMPARE(named<QLayout>(&d), QSet<QString>({"verticalLayout", "horizontalLayout", "horizontalLayout_2"}));
    for (QWidget *w : d.findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly))
        QCOMPARE(w->parentWidget(), &d);
    QCOMPARE(item_names(ui.verticalLayout), QStringList({"horizontalLayout", "results_tree", "horizontalLayout_2"}));
    QCOMPARE(item_names(ui.horizontalLayout), QStringList({"model_name_label", "model_name_edit", "search_button"}));
    QCOMPARE(item_names(ui.horizontalLayout_2), QStringList({"open_mlflow_ui_button", "mlflow_help_button", "<spacer>",
                                                              "v_to_use_label", "v_to_use_combo", "buttonBox"}));
    QCOMPARE(ui.horizontalLayout_2->itemAt(2)->spacerItem()->sizeHint(), QSize(1, 5));
    QCOMPARE(ui.model_name_label->text(), QStringLiteral("Model Name:"));
    QCOMPARE(ui.model_name_edit->placeholderText(),
             QStringLiteral("Please enter model name, a keyword or leave blank to list the latest models"));
    QCOMPARE(ui.search_button->text(), QStringLiteral("Search"));
    QCOMPARE(ui.open_mlflow_ui_button->text(), QStringLiteral(" Search using MLflow UI "));
    QCOMPARE(ui.mlflow_help_button->text(), QStringLiteral("?"));
    QVERIFY(ui.mlflow_help_button->toolTip().isEmpty());
    QCOMPARE(ui.v_to_use_label->text(), QStringLiteral("Version to use:"));
    // The version box starts empty although the tree below comes with sample rows, so the form
    // offers no version until code adds some.
    QCOMPARE(ui.v_to_use_combo->count(), 0);
    QVERIFY(has_policy(ui.search_button, QSizePolicy::Fixed, QSizePolicy::Fixed));
    QVERIFY(has_policy(ui.buttonBox, QSizePolicy::Fixed, QSizePolicy::Fixed));
    QTreeWidget *t = ui.results_tree;
    QCOMPARE(t->sizeAdjustPolicy(), QAbstractScrollArea::AdjustToContents);
    QCOMPARE(t->columnCount(), 4);
    // The trailing space is part of each heading; a comparison without it would fail.
    const QStringList heads = {"Model Name ", "Latest Version ", "Staging ", "Production "};
    for (int c = 0; c < 4; ++c)
        QCOMPARE(t->headerItem()->text(c), heads.at(c));
    QCOMPARE(t->topLevelItemCount(), 2);
    // These two rows come with the form itself. Model 2 has nothing in the Staging and Production
    // columns, so both of its last texts are expected empty.
    const QList<QStringList> rows = {{"Model 1", "3", "2", "3"}, {"Model 2", "1", "", ""}};
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 4; ++c)
            QCOMPARE(t->topLevelItem(r)->text(c), rows.at(r).at(c));
    QVERIFY(t->header()->stretchLastSection());
    QVERIFY(!t->isSortingEnabled());
    // retranslateUi changes no text and puts sorting back as it found it.
    t->setSortingEnabled(true);
    ui.model_name_label->setText(QStringLiteral("x"));
    // setupUi leaves sorting off, so it had to be switched on beforehand. Otherwise the next check
    // could not tell sorting that was restored from sorting that was switched off and left so.
    ui.retranslateUi(&d);
    QVERIFY(t->isSortingEnabled());
    QCOMPARE(ui.model_name_label->text(), QStringLiteral("x"));
    QCOMPARE(d.windowTitle(), QStringLiteral("Search MLflow  *Registered*  Models"));
}

// Works through three ways of using the dialog in turn on one instance, showing it again before
// each later step because the step before may have closed it.
void TestModelForms::search_connections()
{
    QDialog d;
    Ui_search_models_dialog ui;
    ui.setupUi(&d);
    d.show();
    QVERIFY(QTest::qWaitForWindowExposed(&d));
    // The spy has to exist before the key is sent. The count must be exactly one: a Return that
    // reached the button by two routes, such as a signal and the dialog's default button, would
    // give 2.
    QSignalSpy clicks(ui.search_button, &QPushButton::clicked);
    ui.model_name_edit->setFocus();
    QTest::keyClick(ui.model_name_edit, Qt::Key_Return);
    QCOMPARE(clicks.count(), 1);
    d.show();
    // A double click on an item in any column accepts.
    Q_EMIT ui.results_tree->itemDoubleClicked(ui.results_tree->topLevelItem(1), 2);
    QCOMPARE(d.result(), int(QDialog::Accepted));
    QVERIFY(!d.isVisible());
    d.show();
    ui.buttonBox->button(QDialogButtonBox::Cancel)->click();
    QCOMPARE(d.result(), int(QDialog::Rejected));
}

// Pins the build-status dialog: members, tabs, the two read-only text boxes and the button row,
// followed by retranslation and clicks.
void TestModelForms::status_form()
{
    QDialog d;
    Ui_model_status_dialog ui;
    ui.setupUi(&d);
    QCOMPARE(d.objectName(), QStringLiteral("model_status_dialog"));
    QCOMPARE(d.size(), QSize(1200, 600));
    QCOMPARE(d.windowTitle(), QStringLiteral("Building your AI model"));
    QCOMPARE(named<QWidget>(&d), QSet<QString>({"tab_holder", "summary_tab", "summary_text_edit", "details_tab",
                                               "details_text_edit", "abort_button", "save_logs_button",
                                               "open_log_folder_button", "buttonBox"}));
    QCOMPARE(named<QLayout>(&d), QSet<QString>({"verticalLayout", "summary_vertical_layout", "details_vertical_layout",
                                               "button_box_hl"}));
    QCOMPARE(ui.tab_holder->count(), 2);
    QCOMPARE(ui.tab_holder->widget(0), ui.summary_tab);
    QCOMPARE(ui.tab_holder->widget(1), ui.details_tab);
    QCOMPARE(ui.tab_holder->tabText(0), QStringLiteral("Summary"));
    QCOMPARE(ui.tab_holder->tabText(1), QStringLiteral("Details"));
    QCOMPARE(ui.tab_holder->currentIndex(), 0);
    const QList<std::pair<QPlainTextEdit *, QString>> edits = {
        {ui.summary_text_edit, "Reading summary from Cloud Worker.."}, {ui.details_text_edit, "Reading logs from Cloud Worker.."}};
    // Both boxes must meet the same conditions. They start empty, which is what lets the
    // placeholder show. A failed check returns from the whole test, so the second box is then not
    // looked at.
    for (const auto &[e, placeholder] : edits) {
        QCOMPARE(e->placeholderText(), placeholder);
        QVERIFY(e->isReadOnly() && !e->isUndoRedoEnabled() && e->toPlainText().isEmpty());
        // font() reports the family that was asked for, not the one the system substitutes, so
        // this passes on a machine without Courier New. value(0) yields an empty string for an
        // empty list, which fails the comparison without reading past the end.
        QCOMPARE(e->font().families().value(0), QStringLiteral("Courier New"));
        // Matching the dialog's size means the form changes the family of these boxes but not
        // their point size.
        QCOMPARE(e->font().pointSizeF(), d.font().pointSizeF());
    }
    QCOMPARE(ui.summary_vertical_layout->contentsMargins(), QMargins());
    QCOMPARE(ui.details_vertical_layout->contentsMargins(), QMargins());
    QCOMPARE(ui.details_vertical_layout->spacing(), 0);
    QCOMPARE(item_names(ui.button_box_hl),
             QStringList({"abort_button", "save_logs_button", "open_log_folder_button", "<spacer>", "buttonBox"}));
    QCOMPARE(ui.abort_button->text(), QStringLiteral("Abort"));
    QCOMPARE(ui.save_logs_button->text(), QStringLiteral("Save log"));
    QCOMPARE(ui.open_log_folder_button->text(), QStringLiteral("Show all logs in notebook"));
    for (QPushButton *b : {ui.abort_button, ui.save_logs_button, ui.open_log_folder_button})
        QVERIFY(!b->icon().isNull());
    QCOMPARE(ui.buttonBox->standardButtons(), QDialogButtonBox::Ok);
    ui.summary_text_edit->setPlaceholderText(QStringLiteral("x"));
    ui.retranslateUi(&d);
    // The placeholder is not set again by retranslateUi, so the x stays.
    QCOMPARE(ui.summary_text_edit->placeholderText(), QStringLiteral("x"));
    QCOMPARE(ui.tab_holder->tabText(1), QStringLiteral("Details"));
    // The three push buttons do nothing; Ok accepts.
    d.show();
    // Of the three, abort_button is the one clicked here. The dialog staying visible shows that
    // the form does not connect it to accept or reject; stopping a build is left to the code that
    // uses the form.
    ui.abort_button->click();
    QVERIFY(d.isVisible());
    ui.buttonBox->button(QDialogButtonBox::Ok)->click();
    QCOMPARE(d.result(), int(QDialog::Accepted));
}

// Supplies a main that creates the QApplication widgets need and runs the class. The .moc include
// after it is required because a Q_OBJECT class is defined in this source file.
QTEST_MAIN(TestModelForms)
#include "tst_model_forms.moc"
