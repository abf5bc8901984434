// The model build dialog layout as generated from its Designer file.
#include "forms/automl_form/automl_form.h"
#include "app/glyph_library/icon_manager.h"
#include "support/form_probe.h"

#include <QPushButton>
#include <QSet>
#include <QTest>

using velmora::test::focus_chain;
using velmora::test::has_policy;

namespace {

// Each test makes its own Built, so a value changed in one test can't show up in the next. The
// widgets that setupUi makes become descendants of d, which deletes them, while ui holds pointers
// to them, so ui is of use only as long as d lives. Both members exist before the constructor body
// runs, as setupUi needs them.
struct Built {
    QDialog d;
    Ui_build_model_dialog ui;
    Built() { ui.setupUi(&d); }
};

// Every named widget and layout the form makes (Qt's own "qt_" children left out).
template <class T>
QSet<QString> named(QObject *top)
{
    // findChildren searches all depths but leaves out top itself, so the dialog's own name isn't
    // in the result. Objects without a name are dropped, which keeps the button box's two buttons
    // out. The "qt_" test drops helpers such as the line edit inside a spin box. A set is used
    // because the order of creation doesn't matter to the comparison in members().
    QSet<QString> names;
    for (T *o : top->findChildren<T *>())
        if (!o->objectName().isEmpty() && !o->objectName().startsWith(QLatin1String("qt_")))
            names << o->objectName();
    return names;
}

// The Tab walk over every widget that takes Tab focus, unnamed ones shown as their class and
// their parent's name, from the dialog's first focus widget round to it again.
QStringList tab_walk(QWidget *top)
{
    QStringList out;
    // Qt's focus chain is a ring through the whole window, so coming back to top ends the walk.
    // Neither visibility nor the enabled state is looked at, which lets tab_order() use it on a
    // dialog that was never shown.
    for (QWidget *w = top->nextInFocusChain(); w && w != top; w = w->nextInFocusChain()) {
        // Qt::StrongFocus includes the TabFocus bit and passes, while a widget with ClickFocus
        // alone is skipped.
        if (!(w->focusPolicy() & Qt::TabFocus) || w->objectName().startsWith(QLatin1String("qt_")))
            continue;
        // An unnamed button in the button box comes out as "QPushButton@buttonBox". The parent is
        // read without a null check, which holds because each widget in the ring other than top
        // has a parent.
        out << (w->objectName().isEmpty()
                    ? QStringLiteral("%1@%2").arg(QString::fromLatin1(w->metaObject()->className()), w->parentWidget()->objectName())
                    : w->objectName());
    }
    return out;
}

// The first 38 stops of the Tab order; tab_order() appends the remaining six named ones. Entries 0
// to 3 also serve dialog_frame() as the left-to-right order of the objective buttons, so moving a
// button means changing both the layout and this list. The date pair comes before the target pair,
// as its row is above it in the main grid.
const QStringList TAB_CHAIN = {
    "model_option_predict_objective_button", "model_option_time_series_button", "model_option_anomaly_detection_button",
    "model_option_clustering_button", "date_column_combo", "date_help_button", "target_combo", "target_help_button",
    "number_of_clusters_spinbox", "num_segments_help_button", "model_name_edit", "model_desc_text_edit", "advanced_button",
    "log_exp_check", "log_exp_name_edit", "log_experiment_help_button", "feature_selection_check", "feature_selection_spinbox",
    "build_excel_check", "excel_rows_edit", "build_excel_help_button", "limit_models_edit", "limit_models_select_button",
    "limit_models_combo", "limit_models_help_button", "training_samples_edit", "training_samples_help_button",
    "modeling_type_combo", "modeling_type_help_button", "fairness_features_edit", "fairness_lookup_button",
    "fairness_help_button", "setup_params_line_edit", "setup_params_edit_button", "setup_params_help_button",
    "tune_params_line_edit", "tune_params_edit_button", "tune_params_help_button"};

} // namespace

class TestAutomlForm : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // QtTest runs this slot once, before the test functions, so the call is made before the first
    // form is built. initial_values() later needs the objective buttons' icons to give real
    // pixmaps.
    void initTestCase() { velmora::init_glyph_resources(); }
    void members();
    void texts_data();
    void texts();
    void tooltips();
    void initial_values();
    void dialog_frame();
    void main_grid();
    void advanced_grid();
    void tab_order();
    void tab_with_hidden_rows();
    void retranslate();
};

// Checks the set of names in both directions. The loop finds what the list has and the form lacks,
// and the comparison of sets after it finds what the form has and the list lacks. A widget added
// to the form therefore needs a row here too.
void TestAutomlForm::members()
{
    Built b;
    // name -> class, every widget of the form (the dialog's two button-box buttons are unnamed).
    const QList<std::pair<QString, QString>> widgets = {
        {"model_option_predict_objective_button", "QPushButton"}, {"model_option_time_series_button", "QPushButton"},
        {"model_option_anomaly_detection_button", "QPushButton"}, {"model_option_clustering_button", "QPushButton"},
        {"summary_frame", "QFrame"}, {"model_option_description_label", "QLabel"}, {"target_widget", "QWidget"},
        {"target_label", "QLabel"}, {"target_column_widget", "QWidget"}, {"target_combo", "QComboBox"},
        {"target_help_button", "QToolButton"}, {"number_of_clusters_widget", "QWidget"},
        {"number_of_clusters_spinbox", "QSpinBox"}, {"num_segments_help_button", "QToolButton"},
        {"model_name_label", "QLabel"}, {"number_of_clusters_label", "QLabel"}, {"date_column_widget", "QWidget"},
        {"date_column_combo", "QComboBox"}, {"date_help_button", "QToolButton"}, {"model_desc_label", "QLabel"},
        {"model_name_edit", "QLineEdit"}, {"model_desc_text_edit", "velmora::ValueEdit"}, {"date_column_label", "QLabel"},
        {"advanced_button", "QToolButton"}, {"advanced_frame", "QFrame"}, {"build_excel_help_button", "QToolButton"},
        {"modeling_type_help_button", "QToolButton"}, {"log_experiment_help_button", "QToolButton"},
        {"limit_models_with_pick_widget", "QWidget"}, {"limit_models_edit", "QLineEdit"},
        {"limit_models_select_button", "QToolButton"}, {"limit_models_with_combo_widget", "QWidget"},
        {"limit_models_combo", "QComboBox"}, {"log_exp_check", "QCheckBox"}, {"log_exp_name_edit", "QLineEdit"},
        {"training_samples_label", "QLabel"}, {"modeling_type_combo", "QComboBox"},
        {"training_samples_help_button", "QToolButton"}, {"setup_params_line_edit", "QLineEdit"},
        {"setup_params_edit_button", "QToolButton"}, {"fairness_help_button", "QToolButton"},
        {"limit_models_help_button", "QToolButton"}, {"limit_models_label", "QLabel"}, {"setup_params_label", "QLabel"},
        {"training_samples_edit", "QLineEdit"}, {"training_samples_label2", "QLabel"}, {"fairness_label", "QLabel"},
        {"setup_params_help_button", "QToolButton"}, {"fairness_features_edit", "QLineEdit"},
        {"fairness_lookup_button", "QToolButton"}, {"modeling_type_label", "QLabel"}, {"tune_params_label", "QLabel"},
        {"tune_params_line_edit", "QLineEdit"}, {"tune_params_edit_button", "QToolButton"},
        {"tune_params_help_button", "QToolButton"}, {"build_excel_widget", "QWidget"}, {"build_excel_check", "QCheckBox"},
        {"excel_rows_edit", "QLineEdit"}, {"excel_rows_label2", "QLabel"}, {"feature_selection_widget", "QWidget"},
        {"feature_selection_check", "QCheckBox"}, {"feature_selection_spinbox", "QSpinBox"},
        {"feature_selection_label", "QLabel"}, {"feature_selection_help_button", "QToolButton"},
        {"use_gpu_check", "QCheckBox"}, {"gpu_help_button", "QToolButton"}, {"explain_check", "QCheckBox"},
        {"explain_help_button", "QToolButton"}, {"experiment_svc_widget", "QWidget"}, {"experiment_svc_label", "QLabel"},
        {"experiment_svc_combo", "QComboBox"}, {"buttonBox", "QDialogButtonBox"}};
    // Guards the table itself: adding or removing a row means changing this number as well.
    QCOMPARE(widgets.size(), 72);
    QSet<QString> expected;
    for (const auto &[name, cls] : widgets) {
        // The search is for any QWidget, so a name whose class has changed is still found and then
        // fails on the class comparison, which tells more than a missing widget would.
        auto *w = b.d.findChild<QWidget *>(name);
        QVERIFY2(w, qPrintable(name));
        // className() gives the exact class and not a base class, so a promoted widget has to be
        // listed under its full name, as model_desc_text_edit is with velmora::ValueEdit.
        QCOMPARE(QString::fromLatin1(w->metaObject()->className()), cls);
        expected << name;
    }
    QCOMPARE(named<QWidget>(&b.d), expected);
    const QSet<QString> layouts = {"window_vl", "horizontalLayout_4", "horizontalLayout_5", "gridLayout_2",
                                   "horizontalLayout_8", "horizontalLayout_6", "horizontalLayout_7", "verticalLayout",
                                   "advanced_options_grid", "horizontalLayout_2", "horizontalLayout_9", "verticalLayout_5",
                                   "horizontalLayout_3", "horizontalLayout_11", "build_excel_hl", "feature_importance_hl",
                                   "setup_params_hl", "training_samples_h_layout", "horizontalLayout", "tune_params_hl"};
    // This counts a set, so a layout name written twice above would give 19 and fail here.
    QCOMPARE(layouts.size(), 20);
    QCOMPARE(named<QLayout>(&b.d), layouts);
    // Parents: the advanced grid's widgets belong to the frame, the main rows to the panel.
    QCOMPARE(b.ui.log_exp_check->parentWidget(), b.ui.advanced_frame);
    // Widgets in a container follow its visibility. Since limit_models_edit is a child of the pick
    // widget, hiding that one widget hides the edit too, which tab_with_hidden_rows() depends on.
    QCOMPARE(b.ui.limit_models_edit->parentWidget(), b.ui.limit_models_with_pick_widget);
    QCOMPARE(b.ui.experiment_svc_combo->parentWidget(), b.ui.experiment_svc_widget);
    QCOMPARE(b.ui.model_name_edit->parentWidget(), b.ui.target_widget);
    QCOMPARE(b.ui.target_combo->parentWidget(), b.ui.target_column_widget);
}

// QtTest pairs this with texts() by the _data suffix and calls texts() once for each row added
// here.
void TestAutomlForm::texts_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("text");
    // The strings are compared as stored, not as drawn. "Responsible && Ethical AI" keeps both
    // ampersands because Qt reads a single one as a shortcut mark and draws the pair as one. The
    // leading blanks and line breaks in the button texts count as well.
    const QList<std::pair<const char *, const char *>> rows = {
        {"model_option_predict_objective_button", "   Predict\n   Objective"},
        {"model_option_time_series_button", "   Time Series\n   Forecasting"},
        {"model_option_anomaly_detection_button", "   Anomaly\n   Detection"},
        {"model_option_clustering_button", "   Segmentation\n   (Clustering)"},
        {"model_option_description_label", "Summary"},
        {"target_label", "Objective Column:"},
        {"number_of_clusters_label", "Number of Segments:"},
        {"model_name_label", "Model Name:"},
        {"model_desc_label", "Description:"},
        {"date_column_label", "Date Column:"},
        {"advanced_button", "Advanced"},
        {"log_exp_check", "Log experiment w/ name"},
        {"explain_check", "Explain (+ Responsible && Ethical AI)"},
        {"experiment_svc_label", "Experiment Service"},
        {"build_excel_check", "Build Excel model for"},
        {"excel_rows_label2", "rows (beta)"},
        {"feature_selection_check", "Select top"},
        {"feature_selection_label", "% features by importance"},
        {"use_gpu_check", "GPU Accelerated (if available)"},
        {"limit_models_select_button", "..."},
        {"limit_models_label", "Limit Models to: "},
        {"modeling_type_label", "Technique:"},
        {"training_samples_label", "Training samples:"},
        {"training_samples_label2", "random rows"},
        {"setup_params_label", "Setup Params:"},
        {"fairness_label", "Fairness Check:"},
        {"tune_params_label", "Tune Params:"},
        {"setup_params_edit_button", "..."},
        {"fairness_lookup_button", "..."},
        {"tune_params_edit_button", "..."},
        {"excel_rows_edit", "100"},
        {"training_samples_edit", "100000"},
        // placeholders of the line and text edits
        {"model_name_edit", "Few words on what the model predicts"},
        {"model_desc_text_edit", "Short description of the model, contact information for others, etc. (optional)"},
        {"log_exp_name_edit", "MLflow experiment name"},
        {"limit_models_edit", "E.g.: dt, lr .."},
        {"setup_params_line_edit", "E.g.: { \"fold\": 5, .. }"},
        {"fairness_features_edit", "E.g.: age, race .."},
        {"tune_params_line_edit", "E.g.: { \"n_iter\": 50, .. }"},
    };
    // The widget name is both the row's tag and its first column, so a failure report names the
    // widget at fault.
    for (const auto &[name, text] : rows)
        QTest::newRow(name) << QString::fromLatin1(name) << QString::fromUtf8(text);
}

// Picks the property to compare from the widget's type and state. A line edit with text in it
// falls through to the last branch: excel_rows_edit holds "100", so its text is compared, while
// the empty model_name_edit has its placeholder compared.
void TestAutomlForm::texts()
{
    QFETCH(QString, name);
    QFETCH(QString, text);
    Built b;
    QObject *o = b.d.findChild<QObject *>(name);
    // Must come before the casts: a failed QVERIFY leaves the function, so a wrong name in the
    // table never reaches the property call on a null pointer.
    QVERIFY(o);
    if (auto *e = qobject_cast<QLineEdit *>(o); e && e->text().isEmpty())
        QCOMPARE(e->placeholderText(), text);
    else if (auto *p = qobject_cast<QPlainTextEdit *>(o)) {
        QCOMPARE(p->placeholderText(), text);
        // The placeholder is drawn only while the edit is empty, so the form must not put any text
        // in it.
        QVERIFY(p->toPlainText().isEmpty());
    } else
        QCOMPARE(o->property("text").toString(), text);
}

void TestAutomlForm::tooltips()
{
    Built b;
    // Lengths and the exact ends of the help texts (trailing blanks included).
    const QList<std::tuple<QWidget *, int, QString>> tips = {
        {b.ui.target_help_button, 166, "with unseen data."},
        {b.ui.num_segments_help_button, 263, "optimal number of segments."},
        {b.ui.date_help_button, 111, "time dimension. "},
        {b.ui.log_experiment_help_button, 192, "Cloud Worker is used. "},
        {b.ui.explain_help_button, 204, "ethical AI systems. "},
        {b.ui.build_excel_help_button, 411, "the full-featured one. "},
        {b.ui.feature_selection_help_button, 270, "increase adoption. "},
        {b.ui.gpu_help_button, 248, "predict with them.  "},
        {b.ui.modeling_type_help_button, 136, "sales revenue."},
        {b.ui.training_samples_help_button, 40, "model training"},
        {b.ui.fairness_help_button, 344, "\nSex\nSexual orientation"},
        {b.ui.setup_params_help_button, 363, "without using Jupyter."},
        {b.ui.tune_params_help_button, 389, "without using Jupyter."},
    };
    // The ending is checked before the length, so a changed last sentence is reported as such. The
    // length then catches an edit in the middle of the text. Any change to a help text, even a
    // single blank, needs its number here updated: "time dimension. " counts its trailing blank
    // among the 111 characters.
    for (const auto &[w, len, tail] : tips) {
        QCOMPARE(qobject_cast<QAbstractButton *>(w)->text(), QStringLiteral("?"));
        QVERIFY2(w->toolTip().endsWith(tail), qPrintable(w->objectName()));
        QCOMPARE(w->toolTip().size(), len);
    }
    // Qt hands a tooltip request on to the parent when a widget has no tip of its own. An edit
    // directly in the panel, such as model_name_edit, thus shows the panel's text although its own
    // tip is empty, as checked below.
    QCOMPARE(b.ui.target_widget->toolTip(), b.ui.target_help_button->toolTip());
    QVERIFY(b.ui.limit_models_help_button->toolTip().isEmpty());
    QCOMPARE(b.ui.limit_models_help_button->text(), QStringLiteral("?"));
    // The sample is matched as one piece, so its line breaks, its indentation and the blanks after
    // the commas must all stay as they are.
    QVERIFY(b.ui.setup_params_help_button->toolTip().contains(
        QStringLiteral("format: \n\n{\n   \"fold\": 5, \n   \"fold_strategy\": \"stratifiedkfold\",\n   ...\n}\n\n")));
    QVERIFY(b.ui.tune_params_help_button->toolTip().contains(
        QStringLiteral("{\n   \"n_iter\": 50, \n   \"custom_grid\": {\n     \"learning_rate\":[0.5, 0.5]\n   },\n  ... \n}")));
    QVERIFY(b.ui.feature_selection_help_button->toolTip().contains(QStringLiteral("features.  \n\nIf")));
    QVERIFY(b.ui.explain_help_button->toolTip().contains(QStringLiteral("*how*")));
    // Only these widgets carry a tooltip of their own.
    for (QWidget *w : {static_cast<QWidget *>(b.ui.target_combo), static_cast<QWidget *>(b.ui.model_name_edit),
                       static_cast<QWidget *>(b.ui.log_exp_check), static_cast<QWidget *>(b.ui.experiment_svc_combo)})
        QVERIFY(w->toolTip().isEmpty());
}

// Covers the state right after setupUi, before any other code has filled or changed the form:
// ranges, check states, combos, sizes, policies and margins.
void TestAutomlForm::initial_values()
{
    Built b;
    QCOMPARE(b.ui.number_of_clusters_spinbox->minimum(), 2);
    QCOMPARE(b.ui.number_of_clusters_spinbox->maximum(), 99);
    QCOMPARE(b.ui.number_of_clusters_spinbox->value(), 4);
    QCOMPARE(b.ui.feature_selection_spinbox->minimum(), 10);
    QCOMPARE(b.ui.feature_selection_spinbox->maximum(), 99);
    QCOMPARE(b.ui.feature_selection_spinbox->value(), 95);
    // A spin box clamps a value outside its range instead of refusing it. The minimum is 10, so
    // asking for 5 moves the value from 95 to 10.
    b.ui.feature_selection_spinbox->setValue(5);
    QCOMPARE(b.ui.feature_selection_spinbox->value(), 10);
    QVERIFY(b.ui.log_exp_check->isChecked());
    QVERIFY(b.ui.feature_selection_check->isChecked());
    QVERIFY(b.ui.use_gpu_check->isChecked());
    QVERIFY(!b.ui.explain_check->isChecked());
    QVERIFY(!b.ui.build_excel_check->isChecked());
    // The button starts unchecked with its arrow to the right although the frame below it isn't
    // hidden by the form; dialog_frame() shows that a click changes neither arrow nor frame.
    QVERIFY(b.ui.advanced_button->isCheckable() && !b.ui.advanced_button->isChecked());
    QCOMPARE(b.ui.advanced_button->arrowType(), Qt::RightArrow);
    QCOMPARE(b.ui.advanced_button->toolButtonStyle(), Qt::ToolButtonTextBesideIcon);
    QCOMPARE(b.ui.advanced_button->styleSheet(), QStringLiteral("border: none;"));
    QCOMPARE(b.ui.modeling_type_combo->count(), 2);
    QCOMPARE(b.ui.modeling_type_combo->itemText(0), QStringLiteral("Classification"));
    QCOMPARE(b.ui.modeling_type_combo->itemText(1), QStringLiteral("Regression"));
    QCOMPARE(b.ui.modeling_type_combo->currentIndex(), 0);
    // The items carry no user data, so code that reads the choice has only the index or the text
    // to go by, and a change of "Classification" or "Regression" reaches whoever compares the
    // text.
    QVERIFY(!b.ui.modeling_type_combo->itemData(0).isValid() && !b.ui.modeling_type_combo->itemData(1).isValid());
    // These four combos come empty and have to be filled at run time. Until then currentIndex() is
    // -1, and code that uses it as an index must allow for that.
    for (QComboBox *c : {b.ui.target_combo, b.ui.date_column_combo, b.ui.limit_models_combo, b.ui.experiment_svc_combo}) {
        QCOMPARE(c->count(), 0);
        QCOMPARE(c->currentIndex(), -1);
        QVERIFY(!c->isEditable());
    }
    // In Qt AlignTrailing has the same value as AlignRight, so this equals AlignRight |
    // AlignVCenter.
    QCOMPARE(b.ui.training_samples_edit->alignment(), Qt::AlignRight | Qt::AlignTrailing | Qt::AlignVCenter);
    QCOMPARE(b.ui.excel_rows_edit->alignment(), Qt::AlignRight | Qt::AlignTrailing | Qt::AlignVCenter);
    // Equal minimum and maximum pin the width at 60 whatever the layout has to spare, so the
    // Minimum size policy checked further down can't stretch the edit.
    QCOMPARE(b.ui.training_samples_edit->minimumWidth(), 60);
    QCOMPARE(b.ui.training_samples_edit->maximumWidth(), 60);
    QCOMPARE(b.ui.excel_rows_edit->minimumWidth(), 50);
    QCOMPARE(b.ui.excel_rows_edit->maximumWidth(), 50);
    // Without a validator either edit takes letters as well as digits, so code that reads a row
    // count from it has to deal with text that isn't a number.
    QVERIFY(!b.ui.training_samples_edit->validator() && !b.ui.excel_rows_edit->validator());
    QCOMPARE(b.ui.model_desc_text_edit->maximumHeight(), 50);
    QCOMPARE(b.ui.target_combo->minimumWidth(), 200);
    QCOMPARE(b.ui.model_name_edit->minimumWidth(), 300);
    QCOMPARE(b.ui.experiment_svc_combo->minimumWidth(), 125);
    QCOMPARE(b.ui.model_option_description_label->maximumWidth(), 800);
    QVERIFY(b.ui.model_option_description_label->wordWrap());
    QCOMPARE(b.ui.target_widget->maximumWidth(), 800);
    using P = QSizePolicy;
    QVERIFY(has_policy(b.ui.target_widget, P::Preferred, P::Fixed));
    QVERIFY(has_policy(b.ui.number_of_clusters_spinbox, P::Fixed, P::Fixed));
    QVERIFY(has_policy(b.ui.log_exp_name_edit, P::Expanding, P::Fixed));
    QVERIFY(has_policy(b.ui.experiment_svc_combo, P::Preferred, P::Expanding));
    QVERIFY(has_policy(b.ui.limit_models_edit, P::Minimum, P::Fixed));
    QVERIFY(has_policy(b.ui.training_samples_edit, P::Minimum, P::Fixed));
    QVERIFY(has_policy(b.ui.build_excel_widget, P::Preferred, P::Fixed));
    QVERIFY(has_policy(b.ui.fairness_features_edit, P::Preferred, P::Fixed));
    for (QPushButton *btn : {b.ui.model_option_predict_objective_button, b.ui.model_option_time_series_button,
                             b.ui.model_option_anomaly_detection_button, b.ui.model_option_clustering_button}) {
        // Minimum and maximum are equal, which fixes all four buttons at one size. The 65 pixel
        // high icon fits into the 75 pixels of height.
        QCOMPARE(btn->minimumSize(), QSize(180, 75));
        QCOMPARE(btn->maximumSize(), QSize(180, 75));
        QCOMPARE(btn->iconSize(), QSize(50, 65));
        QVERIFY(btn->styleSheet().isEmpty() && !btn->isCheckable());
        // A QIcon made from a path that can't be loaded is no error in itself; it just yields a
        // null pixmap. Asking for the pixmap is what shows that the picture was really found.
        QVERIFY(!btn->icon().pixmap(QSize(50, 65)).isNull());
    }
    QCOMPARE(b.ui.summary_frame->frameShape(), QFrame::NoFrame);
    QCOMPARE(b.ui.advanced_frame->frameShadow(), QFrame::Raised);
    for (QLayout *l : {static_cast<QLayout *>(b.ui.horizontalLayout_8), static_cast<QLayout *>(b.ui.verticalLayout),
                       static_cast<QLayout *>(b.ui.horizontalLayout_3), static_cast<QLayout *>(b.ui.build_excel_hl)})
        QCOMPARE(l->contentsMargins(), QMargins());
    // Only the left margin is set, which indents the experiment service row by 19 pixels inside
    // its grid cell. The layouts in the loop above add no margin at all.
    QCOMPARE(b.ui.horizontalLayout_9->contentsMargins(), QMargins(19, 0, 0, 0));
    QCOMPARE(b.ui.advanced_options_grid->contentsMargins().left(), 10);
}

void TestAutomlForm::dialog_frame()
{
    Built b;
    QCOMPARE(b.d.objectName(), QStringLiteral("build_model_dialog"));
    // Read before the first show(), when the layout has not yet had a chance to enlarge the dialog
    // to its minimum size.
    QCOMPARE(b.d.size(), QSize(788, 755));
    QCOMPARE(b.d.windowTitle(), QStringLiteral("Build AI Models to Predict the Unknown using AutoML"));
    QCOMPARE(b.d.layout(), b.ui.window_vl);
    QLayout *vl = b.ui.window_vl;
    // Indexes in the box layout run in the order of the rows. Five widgets, one nested layout and
    // two spacers make eight, so a row put in the middle shifts every index after it.
    QCOMPARE(vl->count(), 8);
    QCOMPARE(vl->itemAt(0)->layout(), b.ui.horizontalLayout_4);
    QCOMPARE(vl->itemAt(1)->widget(), b.ui.summary_frame);
    QCOMPARE(vl->itemAt(2)->widget(), b.ui.target_widget);
    QCOMPARE(vl->itemAt(4)->widget(), b.ui.advanced_button);
    QCOMPARE(vl->itemAt(5)->widget(), b.ui.advanced_frame);
    QCOMPARE(vl->itemAt(7)->widget(), b.ui.buttonBox);
    QSpacerItem *gap = vl->itemAt(3)->spacerItem();
    QSpacerItem *stretch = vl->itemAt(6)->spacerItem();
    // spacerItem() returns null for a widget or a layout, so this stops the test before the
    // pointers are used.
    QVERIFY(gap && stretch);
    QCOMPARE(gap->sizeHint(), QSize(5, 5));
    QCOMPARE(gap->sizePolicy().verticalPolicy(), QSizePolicy::Fixed);
    // The expanding spacer before the button box can take up spare height, whereas the fixed gap
    // before the Advanced button stays at 5 pixels.
    QCOMPARE(stretch->sizeHint(), QSize(20, 5));
    QCOMPARE(stretch->sizePolicy().verticalPolicy(), QSizePolicy::Expanding);
    for (int i = 0; i < 4; ++i)
        QCOMPARE(b.ui.horizontalLayout_4->itemAt(i)->widget()->objectName(), TAB_CHAIN.at(i));
    QCOMPARE(b.ui.verticalLayout->count(), 1);
    QCOMPARE(b.ui.verticalLayout->itemAt(0)->layout(), b.ui.advanced_options_grid);
    QCOMPARE(b.ui.buttonBox->buttons().size(), 2);
    QCOMPARE(b.ui.buttonBox->standardButtons(), QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    // Ok accepts and Cancel rejects.
    b.d.show();
    // Ok goes first for a reason. A new dialog's result() is already Rejected, which is 0, so a
    // Cancel check on its own would pass without any connection. After Ok the result is 1, and
    // Cancel has to change it back.
    b.ui.buttonBox->button(QDialogButtonBox::Ok)->click();
    QCOMPARE(b.d.result(), int(QDialog::Accepted));
    // Accepting hides the dialog, so it is shown again before the next click.
    b.d.show();
    b.ui.buttonBox->button(QDialogButtonBox::Cancel)->click();
    QCOMPARE(b.d.result(), int(QDialog::Rejected));
    // A click on Advanced flips only its own state.
    b.d.show();
    b.ui.advanced_button->click();
    QVERIFY(b.ui.advanced_button->isChecked());
    QCOMPARE(b.ui.advanced_button->arrowType(), Qt::RightArrow);
    // isVisible() is true only if the ancestors are visible too, so the dialog must be showing
    // here. Folding the frame and turning the arrow are left to the code that uses the form.
    QVERIFY(b.ui.advanced_frame->isVisible());
}

void TestAutomlForm::main_grid()
{
    Built b;
    // Row, column and name, in the order the items were added and not as they appear on screen.
    // The label of row 2, for instance, is the fifth entry, after the label of row 3.
    const QList<std::tuple<int, int, QString>> cells = {
        {1, 0, "target_label"}, {1, 1, "target_column_widget"}, {2, 1, "number_of_clusters_widget"},
        {3, 0, "model_name_label"}, {2, 0, "number_of_clusters_label"}, {0, 1, "date_column_widget"},
        {4, 0, "model_desc_label"}, {3, 1, "model_name_edit"}, {4, 1, "model_desc_text_edit"},
        {0, 0, "date_column_label"}};
    QGridLayout *g = b.ui.gridLayout_2;
    // Has to pass before the loop, which reads cells with the grid's own index; at() does not
    // accept an index past the end.
    QCOMPARE(g->count(), cells.size());
    for (int i = 0; i < g->count(); ++i) { // the grid's items stand in creation order
        const auto &[row, col, name] = cells.at(i);
        int r, c, rs, cs;
        g->getItemPosition(i, &r, &c, &rs, &cs);
        // The last two numbers are the row and column span, so 1, 1 means that no item reaches
        // into a neighbouring cell.
        QCOMPARE(QList<int>({r, c, rs, cs}), QList<int>({row, col, 1, 1}));
        QCOMPARE(g->itemAt(i)->widget()->objectName(), name);
    }
    QCOMPARE(b.ui.horizontalLayout_6->count(), 3);
    QCOMPARE(b.ui.horizontalLayout_6->itemAt(0)->widget(), b.ui.number_of_clusters_spinbox);
    QCOMPARE(b.ui.horizontalLayout_6->itemAt(1)->widget(), b.ui.num_segments_help_button);
    QCOMPARE(b.ui.horizontalLayout_6->itemAt(2)->spacerItem()->sizeHint(), QSize(40, 20));
    QCOMPARE(b.ui.horizontalLayout_7->itemAt(1)->widget(), b.ui.date_help_button);
    // Hiding the date row's two widgets hides its combo and button with them.
    b.d.show();
    // The dialog must be shown first, otherwise both children would count as invisible anyway. The
    // label has its own cell at 0, 0, so hiding the whole row takes a second call on
    // date_column_label.
    b.ui.date_column_widget->hide();
    QVERIFY(!b.ui.date_column_combo->isVisible() && !b.ui.date_help_button->isVisible());
}

void TestAutomlForm::advanced_grid()
{
    Built b;
    // The grid's items in fill order, each with its cell.
    const QList<std::tuple<int, int, QString>> fill = {
        {5, 1, "build_excel_help_button"}, {2, 4, "modeling_type_help_button"}, {0, 1, "log_experiment_help_button"},
        {0, 3, "verticalLayout_5"}, {0, 0, "horizontalLayout_2"}, {1, 2, "training_samples_label"},
        {2, 3, "modeling_type_combo"}, {1, 4, "training_samples_help_button"}, {4, 3, "setup_params_hl"},
        {3, 4, "fairness_help_button"}, {0, 4, "limit_models_help_button"}, {0, 2, "limit_models_label"},
        {4, 2, "setup_params_label"}, {1, 3, "training_samples_h_layout"}, {3, 2, "fairness_label"},
        {4, 4, "setup_params_help_button"}, {3, 3, "horizontalLayout"}, {2, 2, "modeling_type_label"},
        {5, 2, "tune_params_label"}, {5, 3, "tune_params_hl"}, {5, 4, "tune_params_help_button"},
        {5, 0, "build_excel_widget"}, {4, 0, "feature_selection_widget"}, {4, 1, "feature_selection_help_button"},
        {3, 0, "use_gpu_check"}, {3, 1, "gpu_help_button"}, {2, 0, "explain_check"}, {2, 1, "explain_help_button"},
        {1, 0, "experiment_svc_widget"}};
    QGridLayout *g = b.ui.advanced_options_grid;
    // Six rows by five columns make 30 cells; with single-cell items and only 1, 1 left free, 29
    // remain.
    QCOMPARE(g->count(), 29);
    QCOMPARE(g->rowCount(), 6);
    QCOMPARE(g->columnCount(), 5);
    for (int i = 0; i < g->count(); ++i) {
        const auto &[row, col, name] = fill.at(i);
        int r, c, rs, cs;
        g->getItemPosition(i, &r, &c, &rs, &cs);
        QCOMPARE(QList<int>({r, c, rs, cs}), QList<int>({row, col, 1, 1}));
        QLayoutItem *it = g->itemAt(i);
        // A grid item is either a widget or a nested layout here. For a layout such as
        // verticalLayout_5 widget() is null, and the name is taken from the layout instead.
        QCOMPARE(it->widget() ? it->widget()->objectName() : it->layout()->objectName(), name);
        // No alignment flag means that the item fills its cell rather than shrinking to its size
        // hint at one side.
        QCOMPARE(int(it->alignment()), 0);
    }
    // The experiment service row has no help button, so the cell beside it stays empty.
    QVERIFY(!g->itemAtPosition(1, 1));
    // The cells holding a layout, with their contents left to right.
    const QList<std::pair<QLayout *, QStringList>> rows = {
        {b.ui.verticalLayout_5, {"limit_models_with_pick_widget", "limit_models_with_combo_widget"}},
        {b.ui.horizontalLayout_2, {"log_exp_check", "log_exp_name_edit"}},
        {b.ui.setup_params_hl, {"setup_params_line_edit", "setup_params_edit_button"}},
        {b.ui.training_samples_h_layout, {"training_samples_edit", "training_samples_label2"}},
        {b.ui.horizontalLayout, {"fairness_features_edit", "fairness_lookup_button"}},
        {b.ui.tune_params_hl, {"tune_params_line_edit", "tune_params_edit_button"}},
        {b.ui.build_excel_hl, {"build_excel_check", "excel_rows_edit", "excel_rows_label2"}},
        {b.ui.feature_importance_hl, {"feature_selection_check", "feature_selection_spinbox", "feature_selection_label"}},
        {b.ui.horizontalLayout_3, {"limit_models_edit", "limit_models_select_button"}},
        {b.ui.horizontalLayout_11, {"limit_models_combo"}}};
    for (const auto &[l, names] : rows) {
        QStringList got;
        // Every item of these layouts must be a widget, because the result of widget() is used
        // unchecked. A layout with a spacer can't be listed above, which is why horizontalLayout_9
        // is checked separately below.
        for (int i = 0; i < l->count(); ++i)
            got << l->itemAt(i)->widget()->objectName();
        QCOMPARE(got, names);
    }
    QLayout *svc = b.ui.horizontalLayout_9;
    QCOMPARE(svc->count(), 3);
    QCOMPARE(svc->itemAt(0)->widget(), b.ui.experiment_svc_label);
    // The expanding spacer takes the spare width, keeping the label at the left and the combo at
    // the right.
    QCOMPARE(svc->itemAt(1)->spacerItem()->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
    QCOMPARE(svc->itemAt(2)->widget(), b.ui.experiment_svc_combo);
}

void TestAutomlForm::tab_order()
{
    Built b;
    const QStringList walk = tab_walk(&b.d);
    QStringList expected = TAB_CHAIN;
    // These six follow the 38 of TAB_CHAIN, giving 44 named stops. The feature selection help
    // button is thus reached long after the check box and spin box it belongs to.
    expected << "feature_selection_help_button" << "use_gpu_check" << "gpu_help_button" << "explain_check"
             << "explain_help_button" << "experiment_svc_combo";
    // Comparing the first 44 stops apart from the rest keeps a mistake in the named order separate
    // from one in the button box.
    QCOMPARE(walk.mid(0, expected.size()), expected);
    // Then the button box's two unnamed buttons, and round to the first objective button.
    QCOMPARE(walk.mid(expected.size()), QStringList({"QPushButton@buttonBox", "QPushButton@buttonBox"}));
    // The shared helper has to report 44 stops, two fewer than the 46 of tab_walk, which also
    // lists the box's unnamed buttons.
    QCOMPARE(focus_chain(&b.d).size(), expected.size());
}

void TestAutomlForm::tab_with_hidden_rows()
{
    Built b;
    b.d.show();
    // Focus exists only in an active window. Without this wait focusWidget() could be null, and
    // the key clicks below would have no target.
    QVERIFY(QTest::qWaitForWindowActive(&b.d));
    b.ui.advanced_button->setFocus();
    b.ui.advanced_frame->hide();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    // With the frame hidden, Tab skips everything in it and lands in the button box. The parent is
    // compared because the buttons have no names, and it leaves open which of the two comes first.
    QCOMPARE(QApplication::focusWidget()->parentWidget(), b.ui.buttonBox);
    // The frame must be back before the next setFocus(), since a hidden widget can't take the
    // focus at once.
    b.ui.advanced_frame->show();
    b.ui.limit_models_with_pick_widget->hide();
    b.ui.build_excel_help_button->setFocus();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    // In the chain the pick widget's edit and select button come right after
    // build_excel_help_button. Both are hidden with their container, so one Tab passes over the
    // two and reaches the combo.
    QCOMPARE(QApplication::focusWidget(), b.ui.limit_models_combo);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), b.ui.limit_models_help_button);
    b.ui.advanced_button->setFocus();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
    QCOMPARE(QApplication::focusWidget(), b.ui.model_desc_text_edit);
}

// Overwrites three texts and shows that retranslateUi resets only the first. The objective label
// and the window title get their texts in setupUi but not here, so after this call they keep
// whatever was set last.
void TestAutomlForm::retranslate()
{
    Built b;
    b.ui.experiment_svc_label->setText(QStringLiteral("x"));
    b.ui.target_label->setText(QStringLiteral("y"));
    b.d.setWindowTitle(QStringLiteral("z"));
    b.ui.retranslateUi(&b.d);
    QCOMPARE(b.ui.experiment_svc_label->text(), QStringLiteral("Experiment Service"));
    QCOMPARE(b.ui.target_label->text(), QStringLiteral("y"));
    QCOMPARE(b.d.windowTitle(), QStringLiteral("z"));
}

// Supplies main() with an application object and runs the slots. The moc include after it is
// needed because a class with Q_OBJECT is declared in this source file.
QTEST_MAIN(TestAutomlForm)
#include "tst_automl_form.moc"
