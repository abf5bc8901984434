// The model build options dialog over fixture worksheets: construction, objectives and rows,
// target, date column and technique, algorithms, advanced options, names and help boxes.
#include "modeling/modeling_prompts/build_model_dialog.h"

#include "support/button_places.h"
#include "support/modal_box_driver.h"

#include "appdefs/app_def.h"
#include "core/base/core_def.h"
#include "core/data/col_stats.h"
#include "core/data/worksheet_manager.h"
#include "core/os/os_helper.h"
#include "forms/automl_form/automl_form.h"

#include <QInputDialog>
#include <QIntValidator>
#include <QJsonDocument>
#include <QListWidget>
#include <QPushButton>
#include <QtTest>

using namespace velmora;
using velmoracore::Column;
using velmoracore::DataFrame;
using velmoracore::ModelType;
using velmoracore::WorksheetManager;
using velmora::test::DialogAction;
using velmora::test::ModalAction;
using velmora::test::ModalBoxDriver;

// Lets Qt's variant system carry an optional objective, which the typed "option" column in
// model_names_data() and its QFETCH need. The macro has to stand at global scope, before the first
// use of the type as a test column.
Q_DECLARE_METATYPE(std::optional<ModelOption>)

namespace {

// One day in nanoseconds, the unit the fixtures use for date values. The LL suffixes make the
// product 64-bit: 86,400 times 1,000,000,000 is far beyond a 32-bit int.
constexpr std::int64_t DAY_NS = 86400LL * 1000000000LL;

// Ten rows: text, true/false, decimals, integers with 3 and with 9 distinct values, a date
// with a repeat and one without.
DataFrame fixture_frame()
{
    // Integer division pairs the rows: i / 2 gives days 0, 0, 1, 1 up to 4, 4, so each date stands
    // twice. The other list gives days 0 to 9 with no repeat.
    std::vector<std::int64_t> repeating, unique;
    for (int i = 0; i < 10; ++i) {
        repeating.push_back((i / 2) * DAY_NS);
        unique.push_back(i * DAY_NS);
    }
    // Column order and contents both matter to the tests. The combos list columns in this order,
    // "few" has 3 distinct values in 10 rows, and "many" has 9 because only the last value
    // repeats. Changing a value can move a column to the other side of the technique guess.
    return DataFrame::from_columns(
        {"city", "flag", "price", "few", "many", "when", "day"},
        {Column::from_strings({"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"}),
         Column::from_bool({true, false, true, false, true, false, true, false, true, false}),
         Column::from_double({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), Column::from_int64({1, 2, 3, 1, 2, 3, 1, 2, 3, 1}),
         Column::from_int64({1, 2, 3, 4, 5, 6, 7, 8, 9, 9}), Column::from_datetime(repeating),
         Column::from_datetime(unique)});
}

// Puts the frame straight into the worksheet, so no file or import is involved. Tests keep the
// returned pointer in a local declared before the dialog, which means the manager is destroyed
// after the dialog that was built on it.
std::unique_ptr<WorksheetManager> manager(const DataFrame &df, const QString &tab = QStringLiteral("sales_q3"))
{
    auto wsm = std::make_unique<WorksheetManager>(nullptr, std::nullopt, tab);
    wsm->ws.df = df;
    return wsm;
}

// One integer column holding 0 to n - 1. With n = 0 the frame still has its column but no rows,
// which is what the refusal in construction() needs.
DataFrame rows_frame(qint64 n)
{
    std::vector<std::int64_t> v(static_cast<std::size_t>(n));
    for (qint64 i = 0; i < n; ++i)
        v[std::size_t(i)] = i;
    return DataFrame::from_columns({"n"}, {Column::from_int64(v)});
}

// Selects by visible text, as a user would. QVERIFY2 returns from this helper alone: a missing
// text fails the test, but the caller carries on to its next line. Choosing the entry that is
// already current changes no index, so no change handler runs.
void choose(QComboBox *combo, const QString &text)
{
    const int i = combo->findText(text);
    QVERIFY2(i >= 0, qPrintable(text));
    combo->setCurrentIndex(i);
}

QStringList texts(const QComboBox *c)
{
    QStringList out;
    for (int i = 0; i < c->count(); ++i)
        out << c->itemText(i);
    return out;
}

// Ticks the named rows of the pick-values dialog, then OK.
DialogAction tick(const QStringList &names)
{
    // The names are captured by value because the lambda runs later, when the dialog opens and the
    // caller's list may be gone. Rows are visited in list order, so the order of the names has no
    // effect, and a name that matches no row is passed over.
    return DialogAction::accept(QStringLiteral("velmora::PickAnyValueDialog"), [names](QDialog *d) {
        auto *list = d->findChild<QListWidget *>(QStringLiteral("listWidget"));
        for (int row = 0; row < list->count(); ++row)
            if (names.contains(list->item(row)->text()))
                list->item(row)->setCheckState(Qt::Checked);
    });
}

// Gives a map a text form that can be compared. No map becomes "null", which keeps it apart from
// an empty dictionary, "{}". QVariantMap sorts its keys, so expected texts must list keys
// alphabetically, not in the order they were typed.
QString json(const std::optional<QVariantMap> &m)
{
    if (!m)
        return QStringLiteral("null");
    return QString::fromUtf8(QJsonDocument::fromVariant(*m).toJson(QJsonDocument::Compact));
}

} // namespace

// Qt Test runs each slot by name and, where a slot with the suffix _data exists, runs that first
// and then the test once per row. The slots share no members: those that need a dialog build their
// own frame, manager and dialog, so they can run singly and in any order.
class TestBuildModelDialog : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void enumerations();
    void construction_data();
    void construction();
    void time_series_reopened();
    void visibility_data();
    void visibility();
    void algorithm_row();
    void technique_guess_data();
    void technique_guess();
    void time_sampling();
    void literal_parser_data();
    void literal_parser();
    void ok_checks();
    void advanced_and_services();
    void fairness_and_editors();
    void model_names_data();
    void model_names();
    void help_buttons();
    void buttons_keep_their_place_data();
    void buttons_keep_their_place();
};

void TestBuildModelDialog::enumerations()
{
    // Checked at compile time: neither enumeration turns into an int by itself, and no int turns
    // into an objective. This is why the visibility table writes int(...) around its options.
    static_assert(!std::is_convertible_v<ModelOption, int> && !std::is_convertible_v<int, ModelOption>);
    static_assert(!std::is_convertible_v<ModelType, int>);
    const QList<std::pair<ModelType, QString>> types = {{ModelType::CLASSIFICATION, "CLASSIFICATION"},
                                                        {ModelType::REGRESSION, "REGRESSION"},
                                                        {ModelType::TIME_SERIES, "TIME_SERIES"},
                                                        {ModelType::ANOMALY, "ANOMALY"},
                                                        {ModelType::CLUSTERING, "CLUSTERING"}};
    // Each type goes to text and back. The text is a fixed spelling in capitals, and the lookup is
    // case-sensitive, as the lower-case "classification" further down shows by giving no value.
    for (const auto &[type, text] : types) {
        QCOMPARE(velmoracore::model_type_text(type), text);
        QCOMPARE(velmoracore::model_type_get_from_str(text), std::optional<ModelType>(type));
        QVERIFY(QVariant::fromValue(type) == QVariant::fromValue(type));
    }
    QVERIFY(!velmoracore::model_type_get_from_str(QStringLiteral("classification")));
    QCOMPARE(model_option_value(ModelOption::TIME_SERIES), QStringLiteral("TIME_SERIES"));
    // Uniqueness: the missing values count as one value.
    using velmoracore::column_values_unique;
    // The second list marks which entries are present, 1 for a value and 0 for a missing one. Here
    // a single missing entry sits beside 1 and 2, so the column is still unique; in the next line
    // two missing entries count as a repeat.
    QVERIFY(column_values_unique(Column::from_int64({1, 2, 0}, {1, 1, 0})));
    QVERIFY(!column_values_unique(Column::from_int64({1, 0, 0}, {1, 0, 0})));
    QVERIFY(!column_values_unique(Column::from_strings({"a", "b", "a"})));
    QVERIFY(column_values_unique(Column::from_double({0.0, 1.0})));
    // Minus zero and zero have different bits but compare equal, so they count as a repeat. A
    // check by bit pattern or by printed text would miss this.
    QVERIFY(!column_values_unique(Column::from_double({-0.0, 0.0})));
    // A column with no values holds no repeat, so it counts as unique.
    QVERIFY(column_values_unique(Column::from_int64({})));
}

void TestBuildModelDialog::construction_data()
{
    QTest::addColumn<qint64>("rows");
    QTest::addColumn<QString>("shown");
    // The rows surround the recommended size: the proposed sample count is the smaller of the row
    // count and that size, so rec + 1 rows still show rec, while 7 rows show 7.
    const qint64 rec = AppDef::RECOMMENDED_TRAINING_SIZE;
    QTest::newRow("fewer") << qint64(7) << "7";
    QTest::newRow("exactly") << rec << QString::number(rec);
    QTest::newRow("more") << rec + 1 << QString::number(rec);
    QTest::newRow("none") << qint64(0) << "0";
}

void TestBuildModelDialog::construction()
{
    QFETCH(qint64, rows);
    QFETCH(QString, shown);
    auto wsm = manager(rows_frame(rows));
    BuildModelDialog d(nullptr, *wsm, QStringLiteral("t"));
    auto &ui = *d.ui;
    QCOMPARE(ui.training_samples_edit->text(), shown);
    // The allowed range runs from 1 to the number of rows, not to the recommended size, so a user
    // may raise the proposal. With zero rows the range is 1 to 0, which no number can meet.
    auto *v = qobject_cast<const QIntValidator *>(ui.training_samples_edit->validator());
    QVERIFY(v);
    QCOMPARE(v->bottom(), 1);
    QCOMPARE(qint64(v->top()), rows);
    QCOMPARE(ui.excel_rows_edit->text(), QString::number(AppDef::RECOMMENDED_EXCEL_ROWS_TO_EXPORT_IN_MODEL));
    QCOMPARE(qint64(qobject_cast<const QIntValidator *>(ui.excel_rows_edit->validator())->top()),
             velmoracore::CoreDef::MAX_EXCEL_ROWS);
    QCOMPARE(ui.number_of_clusters_spinbox->value(), velmoracore::CoreDef::MODEL_BUILD_DEFAULT_NUM_CLUSTERS);
    QCOMPARE(d._get_model_option(), ModelOption::PREDICT_OBJECTIVE);
    // isHidden() is used because the dialog has not been shown yet. isVisible() would be false for
    // every child at this point and would prove nothing; isHidden() tells whether the widget
    // itself was hidden.
    QVERIFY(ui.advanced_frame->isHidden());
    QVERIFY(!d.advanced_options_on());
    QVERIFY(ui.model_name_edit->text().isEmpty() && ui.log_exp_name_edit->text().isEmpty());
    QCOMPARE(texts(ui.modeling_type_combo), QStringList({"Regression", "Classification"}));
    // Without a chosen target the technique is the combo's first entry, Regression, and the model
    // type follows it.
    QCOMPARE(d.get_model_type(), std::optional<ModelType>(ModelType::REGRESSION));
    QVERIFY(ui.experiment_svc_widget->isHidden());
    QCOMPARE(ui.experiment_svc_combo->count(), 0);
    // A worksheet without rows is refused at OK and the dialog stays open.
    if (rows == 0) {
        // The driver has to exist before accept(), since the message box is modal and would
        // otherwise wait for a user. The dialog is shown first so that the isVisible() check at
        // the end can tell a dialog left open from one never opened.
        ModalBoxDriver boxes;
        d.show();
        d.accept();
        QCOMPARE(boxes.count(), 1);
        QCOMPARE(boxes.last().text, BuildModelDialog::NO_ROWS_MSG);
        QVERIFY(d.isVisible());
    }
}

void TestBuildModelDialog::time_series_reopened()
{
    // Reopened after time sampling: time series, both columns preselected, no change handler
    // run while filling (no question although "when" repeats; the technique stays Regression
    // although the text target would guess Classification), the name set once.
    auto wsm = manager(fixture_frame(), QStringLiteral("sales_q3"));
    // Created before the dialog so that a question raised inside the constructor would be counted
    // too.
    ModalBoxDriver boxes;
    // One list preselects both columns: "when" is a date-time column and goes to the date combo,
    // "city" goes to the target combo, and "nope" matches no column and is passed over.
    BuildModelDialog d(nullptr, *wsm, QStringLiteral("sales_q3"), ModelOption::TIME_SERIES,
                       QStringList{"when", "city", "nope"});
    auto &ui = *d.ui;
    QCOMPARE(boxes.count(), 0);
    QCOMPARE(d._get_model_option(), ModelOption::TIME_SERIES);
    QCOMPARE(d.get_selected_target_column(), std::optional<QString>(QStringLiteral("city")));
    QCOMPARE(d.get_selected_date_column(), std::optional<QString>(QStringLiteral("when")));
    QCOMPARE(ui.modeling_type_combo->currentText(), QStringLiteral("Regression"));
    QCOMPARE(ui.model_name_edit->text(), QStringLiteral("Sales Q3 City"));
    QCOMPARE(ui.log_exp_name_edit->text(),
             QStringLiteral("Sales Q3 City (") + velmoracore::OSHelper::get_current_user_name() + u')');
    // The objective decides the model type here. The technique combo still reads Regression, but
    // it counts only for the prediction objective.
    QCOMPARE(d.get_model_type(), std::optional<ModelType>(ModelType::TIME_SERIES));
    // The combos: date-time columns only as dates, the rest only as targets.
    QCOMPARE(texts(ui.target_combo), QStringList({"Please select", "city", "flag", "price", "few", "many"}));
    QCOMPARE(texts(ui.date_column_combo), QStringList({"Please select", "when", "day"}));
    // The placeholder carries no data while real entries carry their column name, so the two can
    // be told apart by data and not by the displayed text.
    QVERIFY(!ui.target_combo->itemData(0).isValid());
    QCOMPARE(ui.target_combo->itemData(1).toString(), QStringLiteral("city"));
    // Two listed targets: the later one in the frame's order wins.
    BuildModelDialog two(nullptr, *wsm, QStringLiteral("x"), std::nullopt, QStringList{"many", "city"});
    // "city" is column 0 and "many" is column 4, so "many" wins although the caller named it
    // first. The order of the caller's list plays no part.
    QCOMPARE(two.get_selected_target_column(), std::optional<QString>(QStringLiteral("many")));
    QVERIFY(two.ui->model_name_edit->text().isEmpty()); // no initial objective: no name proposed
}

void TestBuildModelDialog::visibility_data()
{
    // Stored as an int because visibility() also uses it as an index into its array of buttons.
    QTest::addColumn<int>("option");
    // target, date, segments, technique, fairness, excel, feature selection (and its check)
    QTest::addColumn<QList<bool>>("rows");
    QTest::addColumn<QString>("label");
    QTest::addColumn<bool>("picker");
    QTest::addColumn<QString>("help_heading");
    QTest::addColumn<QString>("description_start");
    // The seven flags follow the order of the widget groups in visibility(). For prediction they
    // show the target, technique, fairness, Excel and feature selection rows, and hide the date
    // and segment rows.
    QTest::newRow("prediction") << int(ModelOption::PREDICT_OBJECTIVE)
                                << QList<bool>{true, false, false, true, true, true, true} << "Limit models to:" << true
                                << "Regression AutoML Algorithms:" << "<b>Objective-based prediction</b> involves";
    QTest::newRow("time series") << int(ModelOption::TIME_SERIES)
                                 << QList<bool>{true, true, false, false, false, false, false} << "Limit models to:" << true
                                 << "Time Series Forecasting AutoML Algorithms:" << "<b>Time series forecasting</b> is";
    QTest::newRow("anomaly") << int(ModelOption::ANOMALY) << QList<bool>{false, false, false, false, false, false, false}
                             << "Algorithm:" << false << "Anomaly Detection AutoML Algorithms:" << "<b>Anomaly detection</b> is";
    QTest::newRow("clustering") << int(ModelOption::CLUSTERING)
                                << QList<bool>{false, false, true, false, false, false, false} << "Algorithm:" << false
                                << "Clustering (Segmentation) AutoML Algorithms:" << "<b>Segmentation</b>, also known";
}

void TestBuildModelDialog::visibility()
{
    QFETCH(int, option);
    QFETCH(QList<bool>, rows);
    QFETCH(QString, label);
    QFETCH(bool, picker);
    QFETCH(QString, help_heading);
    QFETCH(QString, description_start);
    auto wsm = manager(fixture_frame());
    BuildModelDialog d(nullptr, *wsm, QStringLiteral("t"));
    auto &ui = *d.ui;
    // Start from another objective, then press this one's button.
    ui.model_option_clustering_button->click();
    // Ticked while clustering has the Excel row hidden. The later check that it is still ticked
    // therefore covers a value set on a hidden row and carried through a change of objective.
    ui.build_excel_check->setChecked(true);
    // The order must match the numeric values of ModelOption, because the table's option picks the
    // button. The comparison after the click would fail if the two drifted apart.
    QPushButton *buttons[] = {ui.model_option_predict_objective_button, ui.model_option_time_series_button,
                              ui.model_option_anomaly_detection_button, ui.model_option_clustering_button};
    buttons[option]->click();
    QCOMPARE(int(d._get_model_option()), option);
    // Group g is compared with flag g of the table row, so a new group needs a new flag at the
    // same position in all four rows.
    const QList<QList<QWidget *>> groups = {
        {ui.target_label, ui.target_column_widget},
        {ui.date_column_label, ui.date_column_widget},
        {ui.number_of_clusters_label, ui.number_of_clusters_widget},
        {ui.modeling_type_combo, ui.modeling_type_label, ui.modeling_type_help_button},
        {ui.fairness_label, ui.fairness_features_edit, ui.fairness_lookup_button, ui.fairness_help_button},
        {ui.build_excel_widget, ui.build_excel_help_button},
        {ui.feature_selection_widget, ui.feature_selection_help_button}};
    for (int g = 0; g < groups.size(); ++g)
        for (QWidget *w : groups.at(g))
            QVERIFY2(w->isHidden() != rows.at(g), qPrintable(w->objectName()));
    // Unlike the Excel tick, this one follows the objective: it is off where its row is hidden and
    // on again for prediction, even though clustering came in between. The getter gives a
    // percentage only while the box is ticked.
    QCOMPARE(ui.feature_selection_check->isChecked(), rows.at(6));
    QCOMPARE(d.get_feature_selection_top_percent().has_value(), rows.at(6));
    QVERIFY(ui.build_excel_check->isChecked()); // hiding keeps values
    QCOMPARE(ui.limit_models_label->text(), label);
    // The text field with its picker and the single-choice combo take turns: exactly one of them
    // is shown for any objective.
    QCOMPARE(ui.limit_models_with_pick_widget->isHidden(), !picker);
    QCOMPARE(ui.limit_models_with_combo_widget->isHidden(), picker);
    // Just the pressed button carries the selected style. The other three must have an empty style
    // sheet, which shows that the earlier clustering selection was undone.
    for (int i = 0; i < 4; ++i)
        QCOMPARE(buttons[i]->styleSheet(), i == option ? d._selected_model_button_style : QString());
    QVERIFY(ui.model_option_description_label->text().startsWith(description_start));
    // The algorithm help follows every change of objective.
    QCOMPARE(ui.limit_models_help_button->toolTip().split(u'\n').value(2), help_heading);
    QVERIFY(ui.advanced_frame->isHidden());
}

void TestBuildModelDialog::algorithm_row()
{
    using velmoracore::CoreDef;
    auto wsm = manager(fixture_frame());
    BuildModelDialog d(nullptr, *wsm, QStringLiteral("t"));
    auto &ui = *d.ui;
    // The odd blanks are deliberate: they show later that the typed text comes back exactly,
    // neither trimmed nor rebuilt from codes.
    ui.limit_models_edit->setText(QStringLiteral(" dt,  zz "));
    ui.model_option_anomaly_detection_button->click();
    QCOMPARE(texts(ui.limit_models_combo), CoreDef::MODEL_ANOMALY_DETECTION_ALGO_LIST);
    QCOMPARE(d.get_limit_to_models(), QStringLiteral("iforest"));
    // Moves the choice off the default, so the next check can tell a rebuilt combo with its
    // default restored from one that kept its old index.
    ui.limit_models_combo->setCurrentIndex(2);
    ui.model_option_clustering_button->click(); // rebuilt, default again, no anomaly entry left
    QCOMPARE(texts(ui.limit_models_combo), CoreDef::MODEL_CLUSTERING_ALGO_LIST);
    QCOMPARE(d.get_limit_to_models(), QStringLiteral("kmeans"));
    // The last entry whose code holds "kmeans" ("mbkmeans" holds it too, and stands first).
    QCOMPARE(ui.limit_models_combo->currentIndex(), 1);
    QCOMPARE(ui.limit_models_combo->currentText(), QStringLiteral("kmeans -K-Means Clustering"));
    // Back to prediction: the typed text comes back unchanged.
    ui.model_option_predict_objective_button->click();
    QCOMPARE(d.get_limit_to_models(), QStringLiteral(" dt,  zz "));
    // The picker lists the type's entries unticked; two ticked give their codes in list order.
    choose(ui.modeling_type_combo, QStringLiteral("Classification"));
    QCOMPARE(ui.limit_models_help_button->toolTip(),
             QStringLiteral("You can limit AI models to selected ones to speed up model building.\n\n"
                            "Classification AutoML Algorithms:\n") +
                 CoreDef::MODEL_CLASSIFICATION_ALGO_LIST.join(u'\n'));
    ModalBoxDriver boxes;
    QStringList listed;
    QString title;
    // The action is queued before the button is clicked, because the click does not return until
    // the picker has closed. The lambda writes to locals of this test, which is fine since it runs
    // during that click.
    boxes.push_dialog(DialogAction::accept(QStringLiteral("velmora::PickAnyValueDialog"), [&](QDialog *p) {
        title = p->windowTitle();
        auto *list = p->findChild<QListWidget *>(QStringLiteral("listWidget"));
        for (int r = 0; r < list->count(); ++r) {
            listed << list->item(r)->text();
            QCOMPARE(list->item(r)->checkState(), Qt::Unchecked);
        }
        // Row 5 is ticked before row 1 on purpose. The result must come out in list order, "dt,
        // knn", whatever the order of ticking.
        list->item(5)->setCheckState(Qt::Checked);
        list->item(1)->setCheckState(Qt::Checked);
    }));
    ui.limit_models_select_button->click();
    QCOMPARE(title, QStringLiteral("Pick Classification AutoML Algorithms"));
    QCOMPARE(listed, CoreDef::MODEL_CLASSIFICATION_ALGO_LIST);
    QCOMPARE(d.get_limit_to_models(), QStringLiteral("dt, knn"));
    // Cancelling leaves the field alone, while accepting with nothing ticked, as in the next step,
    // empties it. That also shows the picker does not tick the codes already in the field when it
    // opens again.
    boxes.push_dialog(DialogAction::reject(QStringLiteral("velmora::PickAnyValueDialog")));
    ui.limit_models_select_button->click();
    QCOMPARE(d.get_limit_to_models(), QStringLiteral("dt, knn"));
    boxes.push_dialog(DialogAction::accept(QStringLiteral("velmora::PickAnyValueDialog")));
    ui.limit_models_select_button->click();
    QCOMPARE(d.get_limit_to_models(), QString());
    // Every list holds "code -description" entries with distinct codes.
    for (const QStringList &list : {CoreDef::MODEL_CLASSIFICATION_ALGO_LIST, CoreDef::MODEL_REGRESSION_ALGO_LIST,
                                    CoreDef::MODEL_ANOMALY_DETECTION_ALGO_LIST, CoreDef::MODEL_CLUSTERING_ALGO_LIST,
                                    CoreDef::MODEL_TIME_SERIES_ALGO_LIST}) {
        // A set drops repeats, so its size equals the list's size only if no two entries share a
        // code. The code is what ends up in the limit field, so a shared one would be ambiguous.
        QSet<QString> codes;
        for (const QString &e : list) {
            QVERIFY(e.contains(QLatin1String(" -")));
            codes << BuildModelDialog::algorithm_code(e);
        }
        QCOMPARE(codes.size(), list.size());
    }
}

void TestBuildModelDialog::technique_guess_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("technique");
    // Text and true/false targets give Classification and decimals give Regression. Whole numbers
    // depend on how many distinct values they have: 3 of 10 gives Classification, 9 of 10
    // Regression. The exact limit between the two is not fixed by these rows.
    QTest::newRow("text") << "city" << "Classification";
    QTest::newRow("bool") << "flag" << "Classification";
    QTest::newRow("float") << "price" << "Regression";
    QTest::newRow("int, 3 of 10 distinct") << "few" << "Classification";
    QTest::newRow("int, 9 of 10 distinct") << "many" << "Regression";
    QTest::newRow("none") << "Please select" << "Classification";
}

void TestBuildModelDialog::technique_guess()
{
    QFETCH(QString, target);
    QFETCH(QString, technique);
    auto wsm = manager(fixture_frame());
    // Starting with "price" gives Regression, so the rows that expect Classification need a real
    // change. For the "price" row itself the later choice changes nothing and the starting
    // technique is simply kept.
    BuildModelDialog d(nullptr, *wsm, QStringLiteral("t"), std::nullopt, QStringList{"price"});
    auto &ui = *d.ui;
    QCOMPARE(ui.modeling_type_combo->currentText(), QStringLiteral("Regression"));
    if (target == QLatin1String("Please select"))
        choose(ui.target_combo, QStringLiteral("city")); // a change, so the way back is one too
    choose(ui.target_combo, target);
    QCOMPARE(ui.modeling_type_combo->currentText(), technique);
    // Other objectives never change the technique.
    ui.model_option_anomaly_detection_button->click();
    // The next target is picked to suggest the opposite technique: "city" if the technique is
    // Regression, otherwise "price". If the guess still ran under anomaly detection, the combo
    // would change and the comparison would fail.
    const QString kept = ui.modeling_type_combo->currentText();
    choose(ui.target_combo, technique == QLatin1String("Regression") ? QStringLiteral("city") : QStringLiteral("price"));
    QCOMPARE(ui.modeling_type_combo->currentText(), kept);
}

void TestBuildModelDialog::time_sampling()
{
    auto wsm = manager(fixture_frame());
    {
        // A unique date column asks nothing.
        ModalBoxDriver boxes;
        BuildModelDialog d(nullptr, *wsm, QStringLiteral("t"), ModelOption::TIME_SERIES);
        d.show();
        choose(d.ui->date_column_combo, QStringLiteral("day"));
        choose(d.ui->target_combo, QStringLiteral("price"));
        QCOMPARE(boxes.count(), 0);
        // A repeating one with no target yet asks nothing; choosing the target asks; No keeps
        // every answer and the dialog open.
        choose(d.ui->target_combo, QStringLiteral("Please select"));
        // The target was cleared first, so only half of the pair is set when the repeating date is
        // chosen. The question needs both a date column and a target.
        choose(d.ui->date_column_combo, QStringLiteral("when"));
        QCOMPARE(boxes.count(), 0);
        // The answer is queued before the choice, because the question opens inside the combo's
        // change handler and blocks until it is answered.
        boxes.push(ModalAction::press(QMessageBox::No));
        choose(d.ui->target_combo, QStringLiteral("price"));
        QCOMPARE(boxes.count(), 1);
        QCOMPARE(boxes.last().title, QStringLiteral("Date column is not unique"));
        QCOMPARE(boxes.last().buttons, QMessageBox::Yes | QMessageBox::No);
        QCOMPARE(boxes.last().default_button, QMessageBox::Yes);
        QVERIFY(boxes.last().text.startsWith(QStringLiteral("Selected date column is not unique.\n\n")));
        QVERIFY(d.isVisible() && !d.time_sampling_requested);
        QCOMPARE(d.get_selected_date_column(), std::optional<QString>(QStringLiteral("when")));
        // Yes: the request is set and the dialog closes rejected.
        boxes.push(ModalAction::press(QMessageBox::Yes));
        // A No is not remembered: "when" is still selected, so another target raises the same
        // question again.
        choose(d.ui->target_combo, QStringLiteral("few"));
        QVERIFY(d.time_sampling_requested);
        QVERIFY(!d.isVisible());
        // The result is the same as for Cancel, so a caller must look at time_sampling_requested
        // to tell the two apart.
        QCOMPARE(d.result(), int(QDialog::Rejected));
    }
}

void TestBuildModelDialog::literal_parser_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("result"); // JSON of the dictionary, "null", or "!" + a part of the message
    const QString bad = QStringLiteral("!Could not parse additional AutoML setup parameters.");
    QTest::newRow("empty") << "" << "null";
    QTest::newRow("braces") << "{}" << "{}";
    QTest::newRow("fold") << "{'fold': 5}" << R"({"fold":5})";
    QTest::newRow("template") << "{\n  \"setting1\": \"value1\",\n  \"setting2\": 123\n}"
                              << R"({"setting1":"value1","setting2":123})";
    QTest::newRow("blanks around") << "\t {'a': 1}  \n" << R"({"a":1})";
    // Only a truly empty text means no parameters. A lone blank is refused, although blanks around
    // a dictionary are accepted in the row above.
    QTest::newRow("one blank") << " " << bad;
    QTest::newRow("list") << "[1, 2]" << bad;
    QTest::newRow("number") << "5" << bad;
    QTest::newRow("dict call") << "dict(fold=5)" << bad;
    // The raw prefix keeps the backslash and the n as two characters, which JSON writes as a
    // doubled backslash and n. The triple-quoted value holds a real line break, which JSON writes
    // as \n.
    QTest::newRow("prefixes and quotes") << "{r'a\\n': u\"b\", '''c''': \"\"\"d\ne\"\"\"}"
                                         << R"({"a\\n":"b","c":"d\ne"})";
    // Signs belong to the number, so +2 becomes 2, and 1e3 prints as 1000. True, False and None
    // become their JSON counterparts.
    QTest::newRow("signed numbers") << "{'a': -1.5, 'b': +2, 'c': 1e3, 'd': True, 'e': None, 'f': False}"
                                    << R"({"a":-1.5,"b":2,"c":1000,"d":true,"e":null,"f":false})";
    // Tuples and sets become arrays, and set() is accepted as the empty set although int() and
    // dict() calls are refused. The inner keys come out as e, lr, s because the map sorts them,
    // not in the order typed.
    QTest::newRow("nesting") << "{'g': {'lr': [0.5, (1, 2)], 's': {3}, 'e': set()}}"
                             << R"({"g":{"e":[],"lr":[0.5,[1,2]],"s":[3]}})";
    QTest::newRow("name") << "{'a': fold}" << bad;
    QTest::newRow("call") << "{'a': int('5')}" << bad;
    QTest::newRow("operator") << "{'a': 1 * 2}" << bad;
    QTest::newRow("f-string") << "{'a': f'x'}" << bad;
    // Bytes, complex numbers and the ellipsis are readable as Python literals but have no place in
    // the result, so the message says the value cannot be passed instead of calling the text
    // unparsable. That is also why 1+2j is read as one value while 1 * 2 is refused as an
    // operation.
    QTest::newRow("bytes") << "{'a': b'x'}" << "!The value b'x' cannot be passed";
    QTest::newRow("imaginary") << "{'a': 1+2j}" << "!The value (1+2j) cannot be passed";
    QTest::newRow("ellipsis") << "{'a': ...}" << "!cannot be passed";
    // The result is a map keyed by strings, so a numeric key is refused, not silently turned into
    // "1".
    QTest::newRow("number key") << "{1: 'a'}" << "!keys must be texts";
}

void TestBuildModelDialog::literal_parser()
{
    QFETCH(QString, text);
    QFETCH(QString, result);
    // A leading "!" marks a row that must fail, with the rest being part of the expected message.
    // The other rows are compared as JSON and end here.
    if (!result.startsWith(u'!')) {
        QCOMPARE(json(BuildModelDialog::parse_params_text(text, BuildModelDialog::SETUP_PARAMS_MSG)), result);
        return;
    }
    try {
        BuildModelDialog::parse_params_text(text, BuildModelDialog::SETUP_PARAMS_MSG);
        // Reached only if the parser threw nothing. The macro records the failure and returns from
        // the test, so the handler below does not see it.
        QFAIL("accepted");
    } catch (const ParamsParseError &e) {
        // The message opens with the text the caller passed in, which lets the set-up and tuning
        // fields share one parser and still name the right field. mid(1) drops the "!" marker
        // before the search.
        QVERIFY(e.message().startsWith(BuildModelDialog::SETUP_PARAMS_MSG));
        QVERIFY2(e.message().contains(result.mid(1)), qPrintable(e.message()));
    }
}

void TestBuildModelDialog::ok_checks()
{
    auto wsm = manager(fixture_frame());
    BuildModelDialog d(nullptr, *wsm, QStringLiteral("t"));
    auto &ui = *d.ui;
    ModalBoxDriver boxes;
    d.show();
    // A valid target and a ticked Excel box leave the field under test as the only thing that can
    // fail; the Excel limits are checked only while that box is ticked. The description and target
    // are compared after each refusal to show that nothing entered is lost.
    choose(ui.target_combo, QStringLiteral("price"));
    ui.model_desc_text_edit->set_value(QStringLiteral("kept"));
    ui.build_excel_check->setChecked(true);
    struct Case {
        QString train, excel, setup, tune, message;
    };
    // Each case breaks one field. The sample limit of 10 is the fixture's row count, so 0, 11 and
    // an empty text all fail, and 1048575 is one below the number of rows an Excel sheet can hold.
    // In the last case "{}" passes as set-up text, so the tuning message appears.
    const QList<Case> cases = {
        {"0", "100", "", "", "Training samples must be a whole number from 1 to 10."},
        {"11", "100", "", "", "Training samples must be a whole number from 1 to 10."},
        {"", "100", "", "", "Training samples must be a whole number from 1 to 10."},
        {"10", "0", "", "", "Excel rows must be a whole number from 1 to 1048575."},
        {"10", "1048576", "", "", "Excel rows must be a whole number from 1 to 1048575."},
        {"10", "5", "{'fold': x}", "", BuildModelDialog::SETUP_PARAMS_MSG},
        {"10", "5", "{}", "[1]", BuildModelDialog::TUNE_PARAMS_MSG},
    };
    for (const Case &c : cases) {
        // setText() bypasses the field's validator, so values that could not be finished by typing
        // still reach OK, and OK must check the range itself.
        ui.training_samples_edit->setText(c.train);
        ui.excel_rows_edit->setText(c.excel);
        ui.setup_params_line_edit->setText(c.setup);
        ui.tune_params_line_edit->setText(c.tune);
        const int before = boxes.count();
        ui.buttonBox->button(QDialogButtonBox::Ok)->click();
        QCOMPARE(boxes.count(), before + 1);
        QCOMPARE(boxes.last().text, c.message);
        QVERIFY(d.isVisible());
        QCOMPARE(ui.model_desc_text_edit->value(), QStringLiteral("kept"));
        QCOMPARE(d.get_selected_target_column(), std::optional<QString>(QStringLiteral("price")));
    }
    // The Excel rows are not checked without the Excel model; good texts accept.
    ui.build_excel_check->setChecked(false);
    ui.excel_rows_edit->setText(QStringLiteral("0"));
    ui.training_samples_edit->setText(QStringLiteral("10"));
    ui.setup_params_line_edit->setText(QStringLiteral("{'fold': 5}"));
    ui.tune_params_line_edit->setText(QString());
    // The count must stay the same: an Excel value of 0, refused above, no longer matters once the
    // box is unticked.
    const int before = boxes.count();
    ui.buttonBox->button(QDialogButtonBox::Ok)->click();
    QCOMPARE(boxes.count(), before);
    QCOMPARE(d.result(), int(QDialog::Accepted));
    QCOMPARE(json(d.get_setup_params()), QStringLiteral(R"({"fold":5})"));
    // An empty tuning text gives no value at all, not an empty dictionary.
    QVERIFY(!d.get_tune_params());
}

void TestBuildModelDialog::advanced_and_services()
{
    auto wsm = manager(fixture_frame());
    velmoracore::ExperimentService svc{QStringLiteral("S"), QStringLiteral("mlflow"), QStringLiteral("http://s")};
    BuildModelDialog d(nullptr, *wsm, QStringLiteral("t"), std::nullopt, std::nullopt,
                       QList<velmoracore::ExperimentService>{svc});
    auto &ui = *d.ui;
    QVERIFY(!ui.experiment_svc_widget->isHidden());
    // The local entry comes first, is the default and carries no data; only listed services carry
    // a service object. An empty list of services, tried at the end, hides the whole row.
    QCOMPARE(texts(ui.experiment_svc_combo), QStringList({"[cloud worker local mlflow]", "S"}));
    QCOMPARE(ui.experiment_svc_combo->currentIndex(), 0);
    QVERIFY(!ui.experiment_svc_combo->itemData(0).isValid());
    QCOMPARE(ui.experiment_svc_combo->itemData(1).value<velmoracore::ExperimentService>().name, QStringLiteral("S"));
    d.show();
    // Waits until the window is really on screen, so that the layout has settled and the height
    // taken next is a fair starting point for the growth check.
    QVERIFY(QTest::qWaitForWindowExposed(&d));
    const int closed_height = d.height();
    // The section toggles on pressed, not on clicked, so the test emits that signal directly. The
    // second emission must bring the section and the arrow back.
    Q_EMIT ui.advanced_button->pressed();
    QVERIFY(d.advanced_options_on());
    QCOMPARE(ui.advanced_button->arrowType(), Qt::DownArrow);
    QVERIFY(ui.advanced_frame->isVisible());
    QVERIFY(d.height() > closed_height);
    Q_EMIT ui.advanced_button->pressed();
    QVERIFY(!d.advanced_options_on());
    QCOMPARE(ui.advanced_button->arrowType(), Qt::RightArrow);
    QVERIFY(!ui.advanced_frame->isVisible());
    BuildModelDialog none(nullptr, *wsm, QStringLiteral("t"), std::nullopt, std::nullopt,
                          QList<velmoracore::ExperimentService>{});
    QVERIFY(none.ui->experiment_svc_widget->isHidden());
}

void TestBuildModelDialog::fairness_and_editors()
{
    // The name with a comma is the point of this frame: the fairness field joins column names with
    // commas, so such a name could not be told from two columns.
    auto frame = DataFrame::from_columns({"A", "x,y", "B", "C"}, {Column::from_int64({1}), Column::from_int64({1}),
                                                                  Column::from_int64({1}), Column::from_int64({1})});
    auto wsm = manager(frame);
    BuildModelDialog d(nullptr, *wsm, QStringLiteral("t"));
    auto &ui = *d.ui;
    ModalBoxDriver boxes;
    boxes.push_dialog(tick({"C", "A"}));
    ui.fairness_lookup_button->click();
    QCOMPARE(ui.fairness_features_edit->text(), QStringLiteral("A, C"));
    // The column with the comma is left out with a message, while "B" from the same pick is still
    // taken. The new pick replaces the earlier "A, C" and is not added to it.
    boxes.push_dialog(tick({"x,y", "B"}));
    ui.fairness_lookup_button->click();
    // Two pick dialogs have opened by now, yet the count is 1: dialogs handled through
    // push_dialog() are not counted, only message boxes are.
    QCOMPARE(boxes.count(), 1);
    QCOMPARE(boxes.last().text,
             QStringLiteral("Selected column [x,y] cannot have comma (,) in it.\n\nPlease rename column to remove comma and add again."));
    QCOMPARE(ui.fairness_features_edit->text(), QStringLiteral("B"));
    ui.fairness_features_edit->setText(QStringLiteral("typed"));
    boxes.push_dialog(DialogAction::reject(QStringLiteral("velmora::PickAnyValueDialog")));
    ui.fairness_lookup_button->click();
    QCOMPARE(ui.fairness_features_edit->text(), QStringLiteral("typed"));
    // The set-up editor starts from the template on an empty text; accepting writes it back.
    QString shown, label;
    boxes.push_dialog(DialogAction::accept(QStringLiteral("QInputDialog"), [&](QDialog *dlg) {
        // The cast relies on the class name given to the action, which restricts it to a
        // QInputDialog. The text is read without being changed, so accepting writes the template
        // itself into the field.
        auto *in = static_cast<QInputDialog *>(dlg);
        shown = in->textValue();
        label = in->labelText();
    }));
    ui.setup_params_edit_button->click();
    QCOMPARE(label, QStringLiteral("Custom AutoML setup parameters:"));
    QCOMPARE(shown, QStringLiteral("{\n  \"setting1\": \"value1\",\n  \"setting2\": 123\n}"));
    QCOMPARE(ui.setup_params_line_edit->text(), shown);
    QCOMPARE(json(d.get_setup_params()), QStringLiteral(R"({"setting1":"value1","setting2":123})"));
    ui.tune_params_line_edit->setText(QStringLiteral("{'n_iter': 5}"));
    // The text is entered but the editor is not accepted, so the field must keep what it held
    // before.
    boxes.push_dialog(DialogAction::text(QStringLiteral("changed"), false));
    ui.tune_params_edit_button->click();
    QCOMPARE(ui.tune_params_line_edit->text(), QStringLiteral("{'n_iter': 5}"));
}

void TestBuildModelDialog::model_names_data()
{
    QTest::addColumn<QString>("tab");
    QTest::addColumn<std::optional<ModelOption>>("option");
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("name");
    using O = std::optional<ModelOption>;
    // The name is built from the tab and the target, or from the tab and a word for the objective
    // when there is no target. Blanks and underscores both separate words, and each word gets one
    // capital with the rest in lower case, so "HR data" becomes "Hr Data".
    QTest::newRow("target") << "sales_q3" << O(ModelOption::PREDICT_OBJECTIVE) << "price" << "Sales Q3 Price";
    QTest::newRow("no target") << "sales_q3" << O(ModelOption::PREDICT_OBJECTIVE) << "" << "Sales Q3 Prediction";
    QTest::newRow("anomaly") << "HR data" << O(ModelOption::ANOMALY) << "" << "Hr Data Anomaly";
    QTest::newRow("clustering") << "churn" << O(ModelOption::CLUSTERING) << "" << "Churn Segmentation";
    // Several separators in a row count as one, and a tab that is empty or made only of separators
    // adds nothing, not even a leading blank.
    QTest::newRow("runs collapse") << "Q3__Revenue" << O(ModelOption::TIME_SERIES) << "city" << "Q3 Revenue City";
    QTest::newRow("empty tab") << "" << O(ModelOption::ANOMALY) << "" << "Anomaly";
    QTest::newRow("only blanks") << " _ _" << O(ModelOption::PREDICT_OBJECTIVE) << "" << "Prediction";
}

void TestBuildModelDialog::model_names()
{
    QFETCH(QString, tab);
    QFETCH(std::optional<ModelOption>, option);
    QFETCH(QString, target);
    QFETCH(QString, name);
    auto wsm = manager(fixture_frame());
    // An empty target cell is passed as no list at all, not as a list holding an empty name.
    BuildModelDialog d(nullptr, *wsm, tab, option, target.isEmpty() ? std::nullopt : std::optional<QStringList>(QStringList{target}));
    QCOMPARE(d.ui->model_name_edit->text(), name);
    // A typed name is replaced by the next target change; the experiment name follows.
    d.ui->model_name_edit->setText(QString());
    // Emptying the model name leaves just the blank and the user name in brackets, which shows
    // that the experiment name is rebuilt even when the text is changed from code.
    QCOMPARE(d.ui->log_exp_name_edit->text(),
             QStringLiteral(" (") + velmoracore::OSHelper::get_current_user_name() + u')');
    d.ui->log_exp_name_edit->setText(QStringLiteral("typed"));
    // "many" is not the starting target in any row, so this is always a real change. It sets a new
    // model name, which in turn overwrites the experiment name typed just before.
    choose(d.ui->target_combo, QStringLiteral("many"));
    QCOMPARE(d.ui->model_name_edit->text().isEmpty(), false);
    QVERIFY(d.ui->log_exp_name_edit->text().startsWith(d.ui->model_name_edit->text() + QStringLiteral(" (")));
}

void TestBuildModelDialog::help_buttons()
{
    auto wsm = manager(fixture_frame());
    BuildModelDialog d(nullptr, *wsm, QStringLiteral("t"));
    auto &ui = *d.ui;
    ModalBoxDriver boxes;
    // The dialog is never shown and some of these buttons belong to hidden rows. click() still
    // works, since it depends on the button being enabled and not on its being visible.
    const QList<QToolButton *> helps = {
        ui.target_help_button, ui.date_help_button, ui.num_segments_help_button, ui.modeling_type_help_button,
        ui.limit_models_help_button, ui.training_samples_help_button, ui.build_excel_help_button,
        ui.log_experiment_help_button, ui.explain_help_button, ui.fairness_help_button, ui.gpu_help_button,
        ui.feature_selection_help_button, ui.setup_params_help_button, ui.tune_params_help_button};
    for (QToolButton *b : helps) {
        b->click();
        QCOMPARE(boxes.last().title, QStringLiteral("Help"));
        // The box repeats the button's tooltip, cut to its first 500 characters, so long algorithm
        // lists do not appear in full.
        QCOMPARE(boxes.last().text, b->toolTip().left(500));
    }
    // One box for each of the 14 buttons, so no click was ignored and none opened two. A button
    // added to the list needs this number raised.
    QCOMPARE(boxes.count(), 14);
    choose(ui.modeling_type_combo, QStringLiteral("Classification"));
    ui.limit_models_help_button->click();
    // The tooltip is rebuilt when the technique changes, and the box takes it at the time of the
    // click. The text searched for has to lie within the first 500 characters.
    QVERIFY(boxes.last().text.contains(QStringLiteral("Classification AutoML Algorithms:\nlr -Logistic Regression")));
}

void TestBuildModelDialog::buttons_keep_their_place_data()
{
    // The rows are window sizes from the shared helper, so the whole sequence below runs once for
    // each size.
    test::add_window_sizes();
}

// Each choice leaves OK and Cancel where the pointer left them and the dialog's size as it was:
// every objective (each shows its own rows and description), a long target and a short one, a
// technique, options ticked.
void TestBuildModelDialog::buttons_keep_their_place()
{
    using test::choose_item;
    QFETCH(QSize, window);
    // Declared before the dialog, which has it as parent. Locals are destroyed in reverse order,
    // so the dialog goes first and the parent does not try to delete an object on the stack.
    test::HostWindow main(window);
    const QString long_name = test::LONG_COLUMN_NAME;
    std::vector<std::int64_t> days;
    for (int i = 0; i < 10; ++i)
        days.push_back(i * DAY_NS);
    // "y" has 3 distinct values in 10 rows, so choosing it moves the technique to Classification
    // and makes the later "Regression" step a real change. The dates do not repeat, so no question
    // about them can interrupt the steps.
    auto wsm = manager(DataFrame::from_columns(
        {"y", long_name, "when"},
        {Column::from_int64({1, 2, 3, 1, 2, 3, 1, 2, 3, 1}), Column::from_double({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}),
         Column::from_datetime(days)}));
    BuildModelDialog d(&main, *wsm, QStringLiteral("t"));
    auto &ui = *d.ui;
    d.show();
    QVERIFY(QTest::qWaitForWindowExposed(&d));
    auto objective = [&](QPushButton *b) {
        // The inner lambda runs after objective() has returned, so it holds its own copy of the
        // button pointer. It returns true because each step reports whether it could be carried
        // out.
        return [b] {
            test::click(b);
            return true;
        };
    };
    // The steps run in order on one dialog, each starting from the state the last one left, so
    // reordering them changes what is tested. An empty result means nothing moved; otherwise the
    // text becomes the failure message.
    const QString moved = test::moves_over(d, ui.buttonBox, {
        {"long target", [&] { return choose_item(ui.target_combo, long_name); }},
        {"short target", [&] { return choose_item(ui.target_combo, "y"); }},
        {"technique", [&] { return choose_item(ui.modeling_type_combo, "Regression"); }},
        {"time series", objective(ui.model_option_time_series_button)},
        {"anomaly detection", objective(ui.model_option_anomaly_detection_button)},
        {"clustering", objective(ui.model_option_clustering_button)},
        {"prediction again", objective(ui.model_option_predict_objective_button)},
        {"explain ticked", [&] { return test::key_to(ui.explain_check, Qt::Key_Space); }},
    });
    QVERIFY2(moved.isEmpty(), qPrintable(moved));
    // The advanced section grows the dialog as the user asks; then the objectives change what it
    // holds.
    test::click(ui.advanced_button);
    QVERIFY(d.advanced_options_on());
    // A second run, started only after the section is open, so the growth caused by opening it is
    // not counted as a move. Returning to prediction before the last two steps brings back the
    // technique row that the classification step needs.
    const QString moved_advanced = test::moves_over(d, ui.buttonBox, {
        {"advanced: time series", objective(ui.model_option_time_series_button)},
        {"advanced: anomaly detection", objective(ui.model_option_anomaly_detection_button)},
        {"advanced: clustering", objective(ui.model_option_clustering_button)},
        {"advanced: prediction", objective(ui.model_option_predict_objective_button)},
        {"advanced: classification", [&] { return choose_item(ui.modeling_type_combo, "Classification"); }},
        {"advanced: log experiment", [&] { return test::key_to(ui.log_exp_check, Qt::Key_Space); }},
    });
    QVERIFY2(moved_advanced.isEmpty(), qPrintable(moved_advanced));
}

// Supplies main() with an application object that can show widgets. The .moc include after it is
// needed because the Q_OBJECT class is defined in a source file and not in a header.
QTEST_MAIN(TestBuildModelDialog)
#include "tst_build_model_dialog.moc"
