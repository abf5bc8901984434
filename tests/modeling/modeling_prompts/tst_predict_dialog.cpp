// The prediction dialog: its locations, the display of a loaded model, the feature-to-column
// matching, the OK checks, the local ".conf" road and a metadata load against the real worker.
#include "modeling/modeling_prompts/predict_dialog.h"
#include "modeling/modeling_prompts/get_model_meta_thread.h"

#include "app/event_hub/signal_registry.h"
#include "app/glyph_library/icon_manager.h"
#include "app/runtime_snapshot/app_state.h"
#include "core/base/core_def.h"
#include "appdefs/text_util.h"
#include "core/cloud/api/api_manager.h"
#include "core/cloud/cloud_node.h"
#include "core/data/worksheet_manager.h"
#include "core/data/conn_conf.h"
#include "core/cloud/api/api_def_model.h"
#include "forms/scoring_form/scoring_form.h"
#include "support/button_places.h"
#include "support/modal_box_driver.h"
#include "support/worker_fixture.h"
#include "support/scripted_http_server.h"
#include "core/base/core_conf.h"
#include "core/cloud/regions.h"
#include "explorer/source_browser_window/exp2_picker.h"
#include "support/test_waits.h"

#include <QComboBox>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace velmora;
using velmora::test::ModalBoxDriver;

namespace {

using WsmPtr = std::shared_ptr<velmoracore::WorksheetManager>;

// Built with no cloud node, so the location combo holds a single entry, as construction() checks.
// The tests using it hand models straight to _display_model(), add a location entry of their own,
// or go through the scripted picker.
WsmPtr wsm_without_worker()
{
    return std::make_shared<velmoracore::WorksheetManager>();
}

// The default argument is evaluated at each call, so two calls without an argument get two
// different LocalTestCloudNode objects. The load on a real worker passes that worker's node
// instead, so manager and client speak of the same one.
WsmPtr wsm_with_worker(velmoracore::CloudNodePtr node = std::make_shared<velmoracore::LocalTestCloudNode>())
{
    return std::make_shared<velmoracore::WorksheetManager>(node);
}

// The window the dialog opens over: its tasks' owner.
QWidget &main_window()
{
    // Created on the first call, when the QApplication already exists, because a QWidget cannot be
    // built before it. It is a pointer that is not deleted: a static QWidget object would be
    // destroyed after the QApplication of main() has gone.
    static QWidget *w = new QWidget; // lives as long as the application
    return *w;
}

// The columns are the worksheet's column names, which the model's features are matched against.
// The unique_ptr matters because QVERIFY and QCOMPARE return from the test on failure: the dialog
// is destroyed then too, and does not linger as a child of the shared main window.
std::unique_ptr<PredictDialog> make(WsmPtr wsm, QStringList columns = {}, PredictDialog::OnDialogOk ok = {})
{
    return std::make_unique<PredictDialog>(&main_window(), std::move(wsm), 7, columns, std::move(ok));
}

QString signature(const QStringList &names)
{
    QJsonArray inputs;
    for (const QString &n : names)
        inputs.append(QJsonObject{{"name", n}, {"type", "double"}});
    // The value of "inputs" is a string that itself holds JSON, not a nested array, so a reader
    // has to parse twice. For the one name size the inner text is
    // [{"name":"size","type":"double"}], stored with its quotes escaped.
    return QString::fromUtf8(QJsonDocument(QJsonObject{
        {"inputs", QString::fromUtf8(QJsonDocument(inputs).toJson(QJsonDocument::Compact))}}).toJson(QJsonDocument::Compact));
}

// The names go both into the signature and into features_list. Rows are built from the signature,
// so a test that wants other rows replaces model_signature_json afterwards, as feature_rows()
// does. An empty list gives a signature with no inputs, which the time series tests use;
// std::nullopt as target means that the model has none.
velmoracore::ModelConfig model(const QStringList &features, std::optional<QString> target = QStringLiteral("price"),
                               const QString &problem = QStringLiteral("REGRESSION"))
{
    velmoracore::ModelConfig c;
    c.model_name = QStringLiteral("House prices");
    c.model_desc = QStringLiteral("Sale price from size and place");
    c.target = target;
    c.problem_type = problem;
    c.model_signature_json = signature(features);
    c.features_list = features;
    return c;
}

// One entry per feature, in row order. An empty string means that the row was left unmatched,
// because the first item of a combo is blank.
QStringList chosen(const PredictDialog &d)
{
    QStringList out;
    for (const auto &c : d.feature_combo_list)
        out << c->currentText();
    return out;
}

// A layout item can also be a spacer or a nested layout, for which widget() is null, so count()
// alone could be too high. A row with a label and a combo adds two: five features give 10.
int grid_widgets(const PredictDialog &d)
{
    int n = 0;
    for (int i = 0; i < d.ui->params_grid_layout->count(); ++i)
        n += d.ui->params_grid_layout->itemAt(i)->widget() ? 1 : 0;
    return n;
}

// Looked up by its standard role, so the result does not depend on the button's text or position.
// The button belongs to the dialog, and the pointer must not be used after the dialog is
// destroyed.
QPushButton *ok_button(const PredictDialog &d)
{
    return d.ui->buttonBox->button(QDialogButtonBox::Ok);
}

} // namespace

// Qt Test runs the private slots in the order they are declared; a slot ending in _data fills a
// table, and the slot of the same name runs once per row. The tests read and set the dialog's
// members directly. The model host address, the picker and the runtime snapshot are shared by the
// whole process, so what one test leaves there is seen by the next.
class TstPredictDialog : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Runs once before the first test, so the glyphs are registered before a dialog is built;
    // construction() expects a header image that is not null.
    void initTestCase() { init_glyph_resources(); }

    // Construction without and with a worker, and the state right after it.
    void construction()
    {
        auto lone = make(wsm_without_worker());
        QCOMPARE(lone->ui->model_location_combo->count(), 1);
        auto d = make(wsm_with_worker());
        QStringList items;
        for (int i = 0; i < d->ui->model_location_combo->count(); ++i)
            items << d->ui->model_location_combo->itemText(i);
        QCOMPARE(items, QStringList({"Model Service (API)", "Cloud Worker", "MLflow"}));
        // The first entry is the model service, whose address comes from the picker. That is why
        // the path field is read-only and Load is hidden right from the start, before the location
        // has been changed once.
        QCOMPARE(d->ui->model_location_combo->currentIndex(), 0);
        QVERIFY(!ok_button(*d)->isEnabled());
        QVERIFY(d->ui->model_path_line_edit->isReadOnly());
        QVERIFY(d->ui->model_path_line_edit->text().isEmpty());
        // isHidden() is asked, not isVisible(): this dialog is not shown, so isVisible() would be
        // false for its children whatever their own state. isHidden() tells whether the widget
        // itself was hidden.
        QVERIFY(d->ui->load_model_button->isHidden());
        QCOMPARE(d->ui->model_path_label->text(), QStringLiteral("Model address:"));
        // The casts give the braced list one element type. The frames, the button, the combo and
        // the labels are different classes, and the range of a for loop cannot be deduced from
        // mixed pointer types.
        for (QWidget *w : {static_cast<QWidget *>(d->ui->model_details_header_frame), static_cast<QWidget *>(d->ui->model_details_frame),
                           static_cast<QWidget *>(d->ui->model_details_ts_frame), static_cast<QWidget *>(d->ui->open_model_ws_button),
                           static_cast<QWidget *>(d->ui->temp_field_name_label), static_cast<QWidget *>(d->ui->temp_param_combo),
                           static_cast<QWidget *>(d->ui->temp_field_help)})
            QVERIFY2(w->isHidden(), qPrintable(w->objectName()));
        QCOMPARE(d->ui->params_grid_layout->count(), 0);
        QCOMPARE(d->size().width(), 600);
        QCOMPARE(d->future_horizon(), velmoracore::CoreDef::MODEL_BUILD_TIME_SERIES_FORECAST_HORIZON_DEFAULT_VALUE);
        QVERIFY(!d->ui->header_img_label->pixmap().isNull());
        QVERIFY(d->visualize());
    }

    void locations_data()
    {
        QTest::addColumn<QString>("location");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<QString>("placeholder");
        QTest::addColumn<bool>("editable");
        QTest::addColumn<QString>("test"); // the one location test that holds
        // Only the service row has editable false, and locations() derives two expectations from
        // that flag: the path field is read-only and the Load button is hidden. The last column is
        // the exact text that the joined location tests must give.
        QTest::newRow("worker") << "Cloud Worker" << "Model path:" << "Model .json file on Cloud Worker. Click [...] to search" << true << "worker";
        QTest::newRow("mlflow") << "MLflow" << "Model URI:" << "Model or run URI. Click [...] to search" << true << "mlflow";
        QTest::newRow("service") << "Model Service (API)" << "Model address:" << "Please click [...] to search for models" << false << "api";
    }
    // Each location resets the view after a model was shown; each entry passes one test only.
    void locations()
    {
        QFETCH(QString, location);
        auto d = make(wsm_with_worker(), {"size", "price"});
        // Taken before a model is shown, because showing one may change the size; the location
        // change has to bring back exactly this one.
        const QSize opened = d->size();
        d->ui->model_location_combo->setCurrentText("MLflow");
        // Gives the reset something to remove: feature rows, an enabled OK and, with the next
        // line, a path. Without them the later checks for empty would hold on a dialog that had
        // reset nothing.
        QVERIFY(d->_display_model(model({"size"})));
        d->ui->model_path_line_edit->setText("models:/x/1");
        // From another entry, so the change handler runs.
        d->ui->model_location_combo->setCurrentText(location == "MLflow" ? "Cloud Worker" : "MLflow");
        // For MLflow the combo already stood there, so it went to Cloud Worker first and comes
        // back now. For the other two rows it still stands on MLflow, and this is the change that
        // counts. Setting the current entry again would emit no index change.
        d->ui->model_location_combo->setCurrentText(location);
        QFETCH(QString, caption);
        QFETCH(QString, placeholder);
        QFETCH(bool, editable);
        QFETCH(QString, test);
        QCOMPARE(d->ui->model_path_label->text(), caption);
        QCOMPARE(d->ui->model_path_line_edit->placeholderText(), placeholder);
        QCOMPARE(d->ui->model_path_line_edit->isReadOnly(), !editable);
        QCOMPARE(d->ui->load_model_button->isHidden(), !editable);
        QVERIFY(d->ui->model_path_line_edit->text().isEmpty());
        QVERIFY(!ok_button(*d)->isEnabled());
        QVERIFY(d->feature_combo_list.isEmpty());
        QCOMPARE(d->size(), opened);
        // Each of the four tests adds its word or nothing, and the words are joined without a
        // separator. One match gives "mlflow"; if the API test held as well, the text would be
        // "apimlflow" and differ from the row's word.
        QCOMPARE(QStringList({d->is_api_location() ? "api" : "", d->is_cloud_worker_location() ? "worker" : "",
                              d->is_mlflow_location() ? "mlflow" : "", d->is_s3_location() ? "s3" : ""})
                     .join(""),
                 test);
    }

    // The Cloud Worker test is a prefix test, the others find their word anywhere.
    void location_tests_on_other_texts()
    {
        auto d = make(wsm_with_worker());
        // The entry has to be added first, because setCurrentText() on a combo that is not
        // editable selects only an existing item. Its text has "cloud" in the middle and "S3" near
        // the end, so a prefix test fails on it while a search for a word succeeds.
        d->ui->model_location_combo->addItem("My cloud bucket (S3)");
        d->ui->model_location_combo->setCurrentText("My cloud bucket (S3)");
        QVERIFY(!d->is_cloud_worker_location());
        QVERIFY(d->is_s3_location());
    }

    void proposals_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("problem");
        QTest::addColumn<QString>("proposal");
        QTest::newRow("target") << "price" << "REGRESSION" << "predicted price";
        // Fixes the order of the rules: a target decides the name even when the problem type has a
        // word of its own. Were the type asked first, this row would give "anomaly".
        QTest::newRow("target over anomaly") << "price" << "Anomaly detection" << "predicted price";
        QTest::newRow("anomaly") << "" << "Anomaly detection" << "anomaly";
        QTest::newRow("clustering") << "" << "clustering" << "segment";
        QTest::newRow("classification") << "" << "classification" << "prediction";
        QTest::newRow("no type") << "" << "" << "prediction";
    }
    void proposals()
    {
        QFETCH(QString, target);
        QFETCH(QString, problem);
        QFETCH(QString, proposal);
        auto d = make(wsm_without_worker(), {"size"});
        // An empty target in the table stands for no target at all and is turned into
        // std::nullopt, so the model is not given a target with an empty name.
        QVERIFY(d->_display_model(model({"size"}, target.isEmpty() ? std::nullopt : std::optional(target), problem)));
        QCOMPARE(d->ui->predicted_label_name_line_edit->text(), proposal);
    }

    // Rows follow the signature; a second model replaces the first's rows; a broken entry
    // ends the list; a failed display leaves no rows behind and OK off.
    void feature_rows()
    {
        auto d = make(wsm_without_worker(), {"a", "b"});
        // Eight features come first and five after them, so rows left over from the first model
        // would show as a list longer than five or as more than ten widgets in the grid.
        QVERIFY(d->_display_model(model({"f1", "f2", "f3", "f4", "f5", "f6", "f7", "f8"})));
        QCOMPARE(d->feature_combo_list.size(), 8);
        QVERIFY(d->_display_model(model({"f1", "f2", "f3", "f4", "f5"})));
        QCOMPARE(d->feature_label_list.size(), 5);
        // The help list keeps one entry per feature even when there is no help text, so the three
        // lists can be read by the same index. The entry is null then, as the local ".conf" test
        // checks, and the grid holds just labels and combos: 5 + 5 = 10.
        QCOMPARE(d->feature_help_label_list.size(), 5);
        QCOMPARE(grid_widgets(*d), 10); // no help labels on this road
        QCOMPARE(d->feature_label_list[2]->text(), QStringLiteral("f3 : "));
        // The blank item plus the columns a and b make three. The blank must come first, since it
        // is what an unmatched feature shows.
        QCOMPARE(d->feature_combo_list[0]->count(), 3);
        QCOMPARE(d->feature_combo_list[0]->itemText(0), QString());

        auto broken = model({});
        // The third entry has no name and ends the list, so z is dropped although it has one. The
        // entry y has no type and still counts: a missing type does not break an entry, a missing
        // name does.
        broken.model_signature_json = QString::fromUtf8(QJsonDocument(QJsonObject{
            {"inputs", R"([{"name":"x","type":"double"},{"name":"y"},{"type":"long"},{"name":"z"}])"}}).toJson());
        QVERIFY(d->_display_model(broken));
        QCOMPARE(d->features_list, QStringList({"x", "y"}));

        // The driver must exist before the call that raises a box, because it answers modal boxes;
        // an unanswered one would hold up the test. Its count starts here, so the boxes counted
        // are those raised after this line.
        ModalBoxDriver boxes;
        auto nameless = model({"x"});
        nameless.model_name.clear();
        // The display before this one had left two rows, so the empty list and the grid count of 0
        // show that a failure clears the earlier model too, and does not merely add nothing.
        QVERIFY(!d->_display_model(nameless));
        QCOMPARE(boxes.count(), 1);
        QVERIFY(boxes.last().text.endsWith(QStringLiteral("Could not load AI model metadata from Mlflow.")));
        QVERIFY(d->feature_combo_list.isEmpty());
        QCOMPARE(grid_widgets(*d), 0);
        QVERIFY(!ok_button(*d)->isEnabled());
    }

    void time_series_display()
    {
        auto d = make(wsm_without_worker(), {"month", "sales"});
        // The model has no input features; its time feature takes their place. The column month
        // matches that name, so get_selected_features() answers with month alone.
        auto ts = model({}, QStringLiteral("sales"), QStringLiteral("TIME_SERIES"));
        ts.time_feature = QStringLiteral("month");
        ts.time_frequency = QStringLiteral("M");
        QVERIFY(d->_display_model(ts));
        QVERIFY(!d->ui->model_details_header_frame->isHidden());
        QVERIFY(!d->ui->model_details_ts_frame->isHidden());
        QVERIFY(d->ui->model_details_frame->isHidden());
        QCOMPARE(d->ui->frequency_label->text(), QStringLiteral("month"));
        QCOMPARE(d->get_selected_features(), QStringList({"month"}));
        // An unknown frequency code neither fails the display nor blanks the label: the text found
        // for "M" stays.
        ts.time_frequency = QStringLiteral("no such code");
        const QString before = d->ui->frequency_label->text();
        QVERIFY(d->_display_model(ts));
        QCOMPARE(d->ui->frequency_label->text(), before);
    }

    void fuzzy_matching_data()
    {
        QTest::addColumn<QStringList>("features");
        QTest::addColumn<QStringList>("columns");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("case only") << QStringList{"Price"} << QStringList{"size", "price"} << QStringList{"price"};
        // This row and the next enclose the limit: a score of 60 is taken and 59 is not, so the
        // limit itself still counts as a match.
        QTest::newRow("score 60 taken") << QStringList{"abcde"} << QStringList{"azbzcdez"} << QStringList{"azbzcdez"};
        QTest::newRow("score 59 left") << QStringList{"abc"} << QStringList{"axbxc"} << QStringList{""};
        // A column is given out once. Both features fit it equally well, so the earlier one gets
        // it and the second stays blank.
        QTest::newRow("tie to first feature") << QStringList{"amount", "amount"} << QStringList{"amount"} << QStringList{"amount", ""};
        QTest::newRow("tie to first column") << QStringList{"qty"} << QStringList{"qty", "QTY"} << QStringList{"qty"};
        // Pairs are taken by score and not in feature order: sale comes first and resembles sales,
        // but the exact match wins the only column. Going through the features in order would give
        // "sales" to sale and leave the exact feature blank.
        QTest::newRow("best pair first") << QStringList{"sale", "sales"} << QStringList{"sales"} << QStringList{"", "sales"};
        QTest::newRow("one to one") << QStringList{"price", "price_usd"} << QStringList{"price_usd", "price"}
                                    << QStringList{"price", "price_usd"};
        // With no columns a combo has nothing but its blank item, and the display must still
        // succeed with the row unmatched.
        QTest::newRow("no columns") << QStringList{"a"} << QStringList{} << QStringList{""};
        QTest::newRow("number name") << QStringList{"2023"} << QStringList{"x", "2023"} << QStringList{"2023"};
    }
    void fuzzy_matching()
    {
        // The two threshold rows rest on these scores of the landed measure.
        QCOMPARE(TextUtil::fuzzy_search("abcde", "azbzcdez"), 60);
        // If the measure changes, this check and the one above it fail before the matching is
        // looked at. That tells a changed score apart from a changed limit; the sample words then
        // have to be chosen anew to score 60 and 59.
        QCOMPARE(TextUtil::fuzzy_search("abc", "axbxc"), 59);
        QFETCH(QStringList, features);
        QFETCH(QStringList, columns);
        QFETCH(QStringList, expected);
        auto d = make(wsm_without_worker(), columns);
        QVERIFY(d->_display_model(model(features)));
        QCOMPARE(chosen(*d), expected);
    }

    // OK refuses a feature without a column and a missing date column, and stays open; then
    // accepts and calls the handler once with the answers.
    void ok_checks()
    {
        // Declared before the dialog because the handler captures both by reference: locals are
        // destroyed in reverse order, so they outlive the dialog that holds the handler.
        int calls = 0;
        QStringList got;
        auto d = make(wsm_without_worker(), {"size", "rooms"}, [&](PredictDialog &dlg) {
            ++calls;
            got = dlg.get_selected_features();
        });
        d->show();
        // The feature size finds its column, while garden resembles neither size nor rooms enough
        // and stays blank. That blank is what the first OK is refused for.
        QVERIFY(d->_display_model(model({"size", "garden"})));
        ModalBoxDriver boxes;
        d->_on_ok();
        QCOMPARE(calls, 0);
        QVERIFY(d->isVisible());
        QCOMPARE(boxes.last().text, QStringLiteral("Please choose a column for the model feature garden."));
        // Row 1 is garden, since rows keep the order of the features. Choosing rooms by hand fills
        // the last gap, so the next OK goes through.
        d->feature_combo_list[1]->setCurrentText("rooms");
        // A name of blanks counts as no name. The fallback is the plain "prediction", not the
        // "predicted price" that the model's target had proposed, and the check of
        // new_column_name() tells the two apart.
        d->ui->predicted_label_name_line_edit->setText("  ");
        d->_on_ok();
        QCOMPARE(calls, 1);
        QCOMPARE(d->result(), int(QDialog::Accepted));
        QCOMPARE(got, QStringList({"size", "rooms"}));
        QCOMPARE(d->new_column_name(), QStringLiteral("prediction"));

        // The second dialog shares the counter, so calls must stay at 1. Its only column, day,
        // does not match the time feature month, which stops a forecast even though the model has
        // no feature rows to check.
        auto ts_dialog = make(wsm_without_worker(), {"day"}, [&](PredictDialog &) { ++calls; });
        ts_dialog->show();
        auto ts = model({}, QStringLiteral("sales"), QStringLiteral("TIME_SERIES"));
        ts.time_feature = QStringLiteral("month");
        QVERIFY(ts_dialog->_display_model(ts));
        ts_dialog->_on_ok();
        QCOMPARE(calls, 1);
        QVERIFY(ts_dialog->isVisible());
        QCOMPARE(boxes.last().text, QStringLiteral("Could not find month date column in the data set. Please rename an "
                                                   "existing date column or add a new one to forecast."));
    }

    void cancel_never_calls_the_handler()
    {
        int calls = 0;
        auto d = make(wsm_without_worker(), {}, [&](PredictDialog &) { ++calls; });
        d->show();
        // The real button is clicked here, so the connection from the button box to the dialog is
        // covered too, which a direct call of reject() would leave out.
        d->ui->buttonBox->button(QDialogButtonBox::Cancel)->click();
        QCOMPARE(calls, 0);
        QCOMPARE(d->result(), int(QDialog::Rejected));
    }

    // A location that is none of the three reads a local ".conf" file at once.
    void local_conf_file_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("box");       // the box shown, "" for none
        QTest::addColumn<QStringList>("rows");  // feature rows shown
        // The key plan has an empty value and still becomes a feature; only its help text is
        // missing. The file's predicted_label_name is expected as the new column's name, in place
        // of a proposal made from the target.
        QTest::newRow("good") << "m.conf"
                              << "[model]\nname = Churn\ndescription = Who leaves\ncontact = team@x\n"
                                 "predicted_label_name = churn\n[features]\ntenure = Months as a customer\nplan =\n"
                              << "" << QStringList{"tenure", "plan"};
        QTest::newRow("upper-case extension") << "M.CONF" << "[model]\nname = A\n[features]\nx =\n" << "" << QStringList{"x"};
        // The key x is fine, but without a [model] section there is no name, and a nameless model
        // is refused with no rows shown.
        QTest::newRow("no name") << "m.conf" << "[features]\nx = 1\n"
                                 << "Could not parse model .conf file. \nthe [model] section names no model (name = ...)."
                                 << QStringList{};
        QTest::newRow("not a conf") << "m.json" << "{}" << "Please select a model configuration (.conf) file." << QStringList{};
        // An empty file name tells the test to write nothing. The path then ends in absent.conf,
        // so it has the right extension and the check that fails is the one for the file's
        // existence.
        QTest::newRow("missing") << "" << "" << "File doesn't exist. \n" << QStringList{};
    }
    void local_conf_file()
    {
        QFETCH(QString, file);
        QFETCH(QString, text);
        QFETCH(QString, box);
        QFETCH(QStringList, rows);
        QTemporaryDir dir;
        QString path = dir.filePath(file.isEmpty() ? "absent.conf" : file);
        // The QFile lives in this block, so it is closed and its text is on disk before the dialog
        // reads it.
        if (!file.isEmpty()) {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(text.toUtf8());
        }
        auto d = make(wsm_without_worker(), {"tenure", "plan"});
        // The manager has no worker, and this entry names neither the service, the worker nor
        // MLflow, so the load takes the remaining road. That road reads the file within the call,
        // which is why the result is checked without waiting.
        d->ui->model_location_combo->addItem("Local file");
        d->ui->model_location_combo->setCurrentText("Local file");
        d->ui->model_path_line_edit->setText(path);
        ModalBoxDriver boxes;
        d->_on_load_model_details_clicked();
        if (box.isEmpty()) {
            QCOMPARE(boxes.count(), 0);
            QCOMPARE(d->features_list, rows);
            QVERIFY(ok_button(*d)->isEnabled());
        } else {
            QCOMPARE(boxes.count(), 1);
            QVERIFY2(boxes.last().text.contains(box), qPrintable(boxes.last().text));
            QVERIFY(!ok_button(*d)->isEnabled());
        }
        // The QByteArray makes this a comparison of text. Two plain char pointers compared with ==
        // would compare addresses.
        if (QTest::currentDataTag() == QByteArray("good")) {
            QCOMPARE(chosen(*d), rows); // matched by name
            QCOMPARE(d->ui->model_description_label->text(), QStringLiteral("Who leaves\nContact: team@x"));
            QCOMPARE(d->new_column_name(), QStringLiteral("churn"));
            QCOMPARE(d->feature_help_label_list[0]->text(), QStringLiteral("Months as a customer"));
            QVERIFY(!d->feature_help_label_list[1]);
        }
    }

    // Loads that need a path refuse an empty one and start nothing.
    void empty_paths_refused()
    {
        auto d = make(wsm_with_worker());
        ModalBoxDriver boxes;
        d->ui->model_location_combo->setCurrentText("MLflow");
        d->_on_load_model_details_clicked();
        QVERIFY(boxes.last().text.startsWith("Please provide an MLflow model URI"));
        d->ui->model_location_combo->setCurrentText("Cloud Worker");
        // Three spaces must count as an empty path, so the text is trimmed before it is judged.
        // Otherwise a load would start for a path made of blanks, and the running flag checked
        // below would be set.
        d->ui->model_path_line_edit->setText("   ");
        d->_on_load_model_details_clicked();
        QCOMPARE(boxes.last().text, QStringLiteral("Please provide the path of model .json file"));
        QVERIFY(!d->model_meta_thread_is_running);
        d->ui->model_location_combo->setCurrentText("Model Service (API)");
        d->_on_load_model_details_clicked();
        QVERIFY(boxes.last().text.startsWith("Please click [...] to search for model URL"));
        // One box for each of the three refusals; a load that had started as well could have added
        // its own failure box.
        QCOMPARE(boxes.count(), 3);
    }

    // Open Model Worksheet writes the payload, line breaks skipped, as an owner-only temporary
    // file and asks for it as a tab that deletes it after loading.
    void open_model_worksheet()
    {
        auto d = make(wsm_with_worker());
        ModalBoxDriver boxes;
        // No load has completed yet, so there is no payload to open, and the click is answered by
        // a box.
        d->_on_open_model_ws();
        QVERIFY(boxes.last().text.endsWith(QStringLiteral("Could not retrieve worksheet")));
        QObject owner;
        // The thread object is not started: the test fills in the fields a finished load would
        // have left and hands it over as the last completed one. That checks the writing of the
        // file without a worker.
        auto *t = new GetModelMetaThread(&owner, d->wsm);
        const QByteArray payload = QByteArray("PK") + char(3) + char(4) + QByteArray(" worksheet bytes");
        QByteArray b64 = payload.toBase64();
        // The payload is 20 bytes and so 28 base64 characters; the line break lands after the
        // eighth, inside the data. If it were not skipped in decoding, the bytes read back below
        // would differ from the payload.
        b64.insert(8, "\n");
        t->prepare_ws_binary = b64;
        t->model_conf = model({"x"});
        d->last_completed_get_model_meta_thread = t;
        QString path, name;
        bool del = false;
        // The receiver that the connection is tied to. It is declared after the captured path,
        // name and del and is destroyed before them, which matters because the signal registry
        // lives on after this test.
        QObject ctx;
        VMRDialog::runtime_snapshot().signals->connect_to_on_open_sheet_pane(
            &ctx, [&](const QString &p, const QString &n, bool dl) { path = p; name = n; del = dl; });
        d->_on_open_model_ws();
        QCOMPARE(name, QStringLiteral("House prices data prep"));
        QVERIFY(del);
        QVERIFY(path.startsWith(velmoracore::CoreDef::TEMP_DIR()));
        QVERIFY(path.endsWith(velmoracore::CoreDef::APP_FILE_TYPE));
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), payload);
        // The owner was declared after the dialog and is destroyed first, so the dialog's pointer
        // is cleared before the thread object can go.
        d->last_completed_get_model_meta_thread = nullptr;
    }

    // The model-service road against a scripted console and model host: the explorer's pick
    // loads at once; of two picks the later one counts even when the earlier answers last.
    void model_service_road()
    {
        velmoratest::ScriptedHttpServer server;
        QVERIFY(server.is_listening());
        // One server plays both parts, told apart by the path: "/host" for the model host and
        // "/console" for the region's console. The address goes into the process-wide
        // configuration and must be set before the first pick.
        velmoracore::core_conf_glbl().model_host__url = server.url_text() + QStringLiteral("/host");
        auto region = std::make_shared<velmoracore::K8sRegion>(QStringLiteral("k8s-eu"));
        region->k8s_config.host_url = server.url_text() + QStringLiteral("/console");
        for (const char *id : {"m-1", "m-2"})
            server.set_response("POST", QStringLiteral("/console/api/v1/models/%1/token").arg(id),
                                velmoratest::ScriptedResponse::json(200, QJsonDocument(QJsonObject{{"token", "TOK"}})));
        auto answer_of = [](const QString &name) {
            return QJsonDocument(QJsonObject{{"model_name", name}, {"target", "price"}, {"problem_type", "REGRESSION"},
                                             {"model_signature_json", signature({"size"})}});
        };
        auto slow = velmoratest::ScriptedResponse::json(200, answer_of("slow"));
        // Long enough for the second pick to be asked and answered while the first is still open,
        // which produces the reversed order of answers that the test is about.
        slow.delay_msecs = 1500;
        server.set_response("GET", QStringLiteral("/host/api/v1/models/team/slow/config"), slow);
        server.set_response("GET", QStringLiteral("/host/api/v1/models/team/fast/config"),
                            velmoratest::ScriptedResponse::json(200, answer_of("fast")));
        QStringList picks{"slow", "fast"};
        // The lambda holds references to locals of this test, the list of picks and the region, so
        // it has to be taken out with set_exp2_picker({}) before they go out of scope. The first
        // call returns slow, the second fast, because takeFirst() shortens the list.
        set_exp2_picker([&](QWidget *, const Explore2Task &task) -> Explore2ResultBasePtr {
            if (task.mode != Explore2Mode::SELECT_MODEL || !task.models_allowed)
                return nullptr;
            const QString name = picks.takeFirst();
            return std::make_shared<Explore2ModelResult>(
                region, velmoracore::ModelPrefix{QStringLiteral("team")},
                velmoracore::ModelMeta{name == "slow" ? "m-1" : "m-2", name, {QStringLiteral("team")}});
        });
        auto d = make(wsm_without_worker(), {"size"});
        ModalBoxDriver boxes;
        d->_on_pick_model_path_clicked();
        d->_on_pick_model_path_clicked();
        // Two picks make two requests each, a POST for the token and a GET for the configuration.
        // Waiting for all four makes sure that the slow request really was sent, and the wait of
        // 2000 ms after it outlasts its delay of 1500 ms.
        QTRY_COMPARE_WITH_TIMEOUT(server.request_count(), 4, velmora_test::wait_ms());
        QTest::qWait(2000); // the slow answer arrives last
        set_exp2_picker({});
        QCOMPARE(boxes.count(), 0);
        // The slow answer came last and still must not replace the fast one, so a result has to be
        // checked against the current pick and not simply shown on arrival.
        QCOMPARE(d->model_name(), std::optional<QString>("fast"));
        QCOMPARE(d->ui->model_name_label->text(), QStringLiteral("fast"));
        QVERIFY(ok_button(*d)->isEnabled());
        QCOMPARE(d->model_selection_state->token(), std::optional<QString>("TOK"));
        QVERIFY(d->ui->model_path_line_edit->text().contains(QStringLiteral("fast")));
    }

    // A new pick while a model is shown: OK goes off and the shown model's rows go at once, until
    // the new pick's own load has shown its model (OK meanwhile would pair the new address
    // with the old features).
    void model_service_stale_pick()
    {
        velmoratest::ScriptedHttpServer server;
        QVERIFY(server.is_listening());
        velmoracore::core_conf_glbl().model_host__url = server.url_text() + QStringLiteral("/host");
        auto region = std::make_shared<velmoracore::K8sRegion>(QStringLiteral("k8s-eu"));
        region->k8s_config.host_url = server.url_text() + QStringLiteral("/console");
        for (const char *id : {"m-1", "m-2"})
            server.set_response("POST", QStringLiteral("/console/api/v1/models/%1/token").arg(id),
                                velmoratest::ScriptedResponse::json(200, QJsonDocument(QJsonObject{{"token", "TOK"}})));
        auto answer_of = [](const QString &name, const QStringList &features) {
            return QJsonDocument(QJsonObject{{"model_name", name}, {"target", "price"}, {"problem_type", "REGRESSION"},
                                             {"model_signature_json", signature(features)}});
        };
        server.set_response("GET", QStringLiteral("/host/api/v1/models/team/first/config"),
                            velmoratest::ScriptedResponse::json(200, answer_of("first", {"size"})));
        auto slow = velmoratest::ScriptedResponse::json(200, answer_of("second", {"rooms", "size"}));
        // Holds back the second model's answer, which leaves a clear span in which the new address
        // is picked and its features are not yet known. The checks right after the second pick
        // fall into that span.
        slow.delay_msecs = 1500;
        server.set_response("GET", QStringLiteral("/host/api/v1/models/team/second/config"), slow);
        QStringList picks{"first", "second"};
        set_exp2_picker([&](QWidget *, const Explore2Task &task) -> Explore2ResultBasePtr {
            if (task.mode != Explore2Mode::SELECT_MODEL || picks.isEmpty())
                return nullptr;
            const QString name = picks.takeFirst();
            return std::make_shared<Explore2ModelResult>(
                region, velmoracore::ModelPrefix{QStringLiteral("team")},
                velmoracore::ModelMeta{name == "first" ? "m-1" : "m-2", name, {QStringLiteral("team")}});
        });
        int oks = 0;
        QStringList features_at_ok;
        auto d = make(wsm_without_worker(), {"size", "rooms"}, [&](PredictDialog &dlg) {
            ++oks;
            features_at_ok = dlg.get_selected_features();
        });
        ModalBoxDriver boxes;
        d->_on_pick_model_path_clicked();
        QTRY_VERIFY_WITH_TIMEOUT(ok_button(*d)->isEnabled(), velmora_test::wait_ms());
        QCOMPARE(chosen(*d), QStringList{"size"});

        d->_on_pick_model_path_clicked();
        // Checked directly after the pick, with no wait: the old model must be cleared within the
        // call itself and not when the new answer arrives.
        QVERIFY(!ok_button(*d)->isEnabled());
        QVERIFY(d->feature_combo_list.isEmpty());
        QCOMPARE(grid_widgets(*d), 0);
        QVERIFY(!d->model_name());
        // click() on a disabled button does nothing, so the handler is not reached. This goes
        // through the button and not through _on_ok(), because the disabled state is the guard
        // under test.
        ok_button(*d)->click();
        QCOMPARE(oks, 0);

        QTRY_VERIFY_WITH_TIMEOUT(ok_button(*d)->isEnabled(), velmora_test::wait_ms());
        set_exp2_picker({});
        QCOMPARE(d->model_name(), std::optional<QString>("second"));
        // The rows follow the second model's own order, rooms before size, though the worksheet
        // has size first. A leftover row of the first model would give a third entry or another
        // order.
        QCOMPARE(chosen(*d), (QStringList{"rooms", "size"}));
        QVERIFY(d->ui->model_path_line_edit->text().contains(QStringLiteral("second")));
        ok_button(*d)->click();
        QCOMPARE(oks, 1);
        QCOMPARE(features_at_ok, (QStringList{"rooms", "size"}));
        QCOMPARE(boxes.count(), 0);
    }

    // Against the real worker: a load runs with Load disabled, a second one is refused while
    // it runs, and a load superseded by a location change is dropped without a box.
    void buttons_keep_their_place_data() { test::add_window_sizes(); }

    // OK and Cancel stay where the pointer left them, and the dialog's size, as the user picks a
    // location and a model loads: few features or many, a time series, and back. A model's
    // details are handed to the dialog as its load's completion.
    void buttons_keep_their_place()
    {
        QFETCH(QSize, window);
        test::HostWindow main(window);
        auto d = std::make_unique<PredictDialog>(&main, wsm_with_worker(), 7, QStringList{"a", "b", "month"}, PredictDialog::OnDialogOk{});
        d->show();
        QVERIFY(QTest::qWaitForWindowExposed(d.get()));
        QStringList many;
        // Long names and many rows together press on both the width and the height of the dialog,
        // the two ways in which a model could push the buttons away.
        for (int i = 0; i < 14; ++i)
            many << QStringLiteral("feature_%1_of_the_customer_lifetime_value_model").arg(i);
        auto ts = model({}, QStringLiteral("sales"), QStringLiteral("TIME_SERIES"));
        ts.time_feature = QStringLiteral("month");
        // The steps run in order on one dialog, so each starts from the state the last one left:
        // few rows, many rows, a time series and then the reset by a location change. The text
        // returned names what moved and is empty when nothing did, so a failure prints the step to
        // look at.
        const QString moved = test::moves_over(*d, d->ui->buttonBox, {
            {"cloud worker location", [&] { return test::choose_item(d->ui->model_location_combo, "Cloud Worker"); }},
            {"a model of two features", [&] { return d->_display_model(model({"a", "b"})); }},
            {"a model of fourteen long features", [&] { return d->_display_model(model(many)); }},
            {"a time series", [&] { return d->_display_model(ts); }},
            {"MLflow location", [&] { return test::choose_item(d->ui->model_location_combo, "MLflow"); }},
        });
        QVERIFY2(moved.isEmpty(), qPrintable(moved));
        // The buttons stay under the model's details, wherever its features are.
        QVERIFY(d->_display_model(model(many)));
        // The buttons and the scroll area may sit in different parents, so their own y values
        // cannot be compared; mapTo() turns both into the dialog's coordinates.
        const auto top = [&](QWidget *w) { return w->mapTo(d.get(), QPoint()).y(); };
        // The top edge of OK must lie at or below the bottom edge of the scroll area, which is its
        // top plus its height.
        QVERIFY(top(ok_button(*d)) >= top(d->ui->params_scroll_area) + d->ui->params_scroll_area->height());
    }

    void long_names_keep_it_on_the_screen_data()
    {
        QTest::addColumn<QString>("name");
        for (const auto &[kind, name] : test::long_data_names())
            QTest::newRow(kind) << name;
    }

    // A worksheet column, a model's feature, its target and its time feature named by a long
    // text: the dialog stays on the screen, its OK inside it.
    void long_names_keep_it_on_the_screen()
    {
        QFETCH(QString, name);
        const QSize screen(1600, 1000);
        test::HostWindow main(screen);
        // The long name is a worksheet column as well as a feature, so it appears in the row's
        // label and in the items of the combos. The short b is there for comparison with an
        // ordinary row.
        auto d = std::make_unique<PredictDialog>(&main, wsm_with_worker(), 7, QStringList{name, "b"}, PredictDialog::OnDialogOk{});
        d->show();
        QVERIFY(QTest::qWaitForWindowExposed(d.get()));
        QVERIFY(test::choose_item(d->ui->model_location_combo, "Cloud Worker"));
        // The name is passed as the target too, so it also reaches the proposed column name, which
        // is the target with "predicted " in front.
        QVERIFY(d->_display_model(model({name, "b"}, name)));
        // Layout changes are applied through posted events. Without this the measurement could
        // still see the geometry from before the model was shown.
        QApplication::processEvents();
        QString off = test::off_the_screen(*d, screen);
        QVERIFY2(off.isEmpty(), qPrintable(off));
        // The time series fills a different frame from the one used by ordinary features, so the
        // same name is measured a second time there.
        auto ts = model({}, name, QStringLiteral("TIME_SERIES"));
        ts.time_feature = name;
        QVERIFY(d->_display_model(ts));
        QApplication::processEvents();
        off = test::off_the_screen(*d, screen);
        QVERIFY2(off.isEmpty(), qPrintable(off));
    }

    void metadata_load_on_the_worker()
    {
        velmoratest::WorkerFixture worker;
        QVERIFY2(worker.start(), qPrintable(worker.error()));
        auto [client, id, result] = velmoracore::api_manager_glbl().create_worker(worker.node());
        QVERIFY2(result.success, qPrintable(result.msg.value_or(QString())));
        auto wsm = wsm_with_worker(worker.node());
        // The client and the API manager are what a metadata load reaches the worker through, so
        // both are set before the dialog starts one. The same manager serves the second dialog
        // further down.
        wsm->webs_client = client;
        wsm->api_manager = &velmoracore::api_manager_glbl();
        auto d = make(wsm);
        ModalBoxDriver boxes;
        d->ui->model_location_combo->setCurrentText("Cloud Worker");
        // No model has been built at this point, so the path points at nothing and the load is
        // sure to end without a model name.
        d->ui->model_path_line_edit->setText(worker.home() + "/models/none/model_conf.json");
        d->_on_load_model_details_clicked();
        QVERIFY(d->model_meta_thread_is_running);
        QVERIFY(!d->ui->load_model_button->isEnabled());
        d->_on_load_model_details_clicked();
        // The first box: the refusal of the second click. The running load is left alone and
        // brings the second box when it fails, which makes the count of 2 expected below.
        QCOMPARE(boxes.last().text, QStringLiteral("Still working on getting model information. Please try in a moment."));
        QTRY_VERIFY_WITH_TIMEOUT(!d->model_meta_thread_is_running, velmora_test::wait_ms());
        // The answer names no model: the failure is reported, OK stays off.
        QTRY_COMPARE_WITH_TIMEOUT(boxes.count(), 2, velmora_test::wait_ms());
        QVERIFY(!ok_button(*d)->isEnabled());
        QVERIFY(d->last_completed_get_model_meta_thread);
        QVERIFY(d->ui->load_model_button->isEnabled());

        // The same failing path again, this time abandoned by a change of location while it runs.
        // Had its result been kept, a third box would appear.
        d->_on_load_model_details_clicked();
        QVERIFY(d->model_meta_thread_is_running);
        d->ui->model_location_combo->setCurrentText("MLflow");
        QTRY_VERIFY_WITH_TIMEOUT(!d->model_meta_thread_is_running, velmora_test::wait_ms());
        // The flag can drop before a late box would be raised, so the test gives it 200 ms more
        // before it counts.
        QTest::qWait(200);
        QCOMPARE(boxes.count(), 2); // the superseded load's failure is not shown

        // A model built and registered on the worker loads by its ".json" path and by its
        // MLflow address: rows matched, OK on, the model's worksheet offered.
        {
            // The block closes the file, so its rows are written out before the worker is asked to
            // load it.
            QFile f(worker.home() + "/houses.csv");
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("size,rooms,price\n");
            // Price is exactly 1000 times size, and rooms runs through 1 to 4 and repeats: i = 5
            // gives 55,2,55000. So plain a relation can be learned quickly from 60 rows.
            for (int i = 0; i < 60; ++i)
                f.write(QByteArray::number(50 + i) + ',' + QByteArray::number(1 + i % 4) + ',' +
                        QByteArray::number(1000 * (50 + i)) + '\n');
        }
        velmoracore::LoadWSRequest load;
        load.conn_conf = velmoracore::NodeFileConnConf(QStringLiteral("houses.csv")).to_dict();
        load.eng_conf = velmoracore::EngConf().to_dict();
        QVERIFY(velmoracore::api_manager_glbl().get_op_result(client, load).success);
        velmoracore::CreateModelRequest build;
        build.model_config.model_name = QStringLiteral("Houses");
        build.model_config.problem_type = QStringLiteral("REGRESSION");
        build.model_config.target = QStringLiteral("price");
        build.model_config.limit_to_models = QStringLiteral("lr");
        // The answer arrives while the build may still be going on. It carries the configuration
        // that the status requests below have to send back.
        auto answer = std::dynamic_pointer_cast<velmoracore::CreateModelResponse>(
            velmoracore::api_manager_glbl().get_response(client, build));
        QVERIFY(answer);
        velmoracore::ModelConfig built = answer->model_config;
        // The macro runs the lambda again and again until it returns true, and each run sends one
        // status request with the latest configuration. An answer of another type leaves built as
        // it was, and the next run asks again with it.
        QTRY_VERIFY_WITH_TIMEOUT(([&] {
            velmoracore::CreateModelRequest check;
            check.model_config = built;
            check.status_check = true;
            auto r = std::dynamic_pointer_cast<velmoracore::CreateModelResponse>(
                velmoracore::api_manager_glbl().get_response(client, check));
            if (r)
                built = r->model_config;
            return built.state == velmoracore::ModelConfig::STATE_COMPLETED;
        }()), velmora_test::wait_ms());
        QVERIFY(!built.errors);
        // Registration is what gives the model an MLflow address; without it the
        // "models:/Houses/latest" road below would find nothing. The model's directory is known
        // only once the build has answered.
        velmoracore::RegisterModelRequest reg;
        reg.model_dir = built.model_dir;
        QVERIFY(velmoracore::api_manager_glbl().get_op_result(client, reg).success);

        // The columns are given in the opposite order to the file. The features must still come
        // out as size, rooms, and the chosen columns with them, so matching goes by name and not
        // by position.
        auto loaded = make(wsm, {"rooms", "size"});
        struct Road {
            QString location, path;
        };
        // Both roads run on one dialog, one after the other, so the second load also has to
        // replace what the first had shown. Changing the location clears the path, which is why
        // the path is set after it.
        for (const Road &road : {Road{"Cloud Worker", *built.model_dir + "/model_conf.json"},
                                 Road{"MLflow", "models:/Houses/latest"}}) {
            loaded->ui->model_location_combo->setCurrentText(road.location);
            loaded->ui->model_path_line_edit->setText(road.path);
            loaded->_on_load_model_details_clicked();
            QTRY_VERIFY_WITH_TIMEOUT(!loaded->model_meta_thread_is_running, velmora_test::wait_ms());
            QVERIFY2(ok_button(*loaded)->isEnabled(), qPrintable(road.location));
            QCOMPARE(loaded->features_list, QStringList({"size", "rooms"}));
            QCOMPARE(chosen(*loaded), QStringList({"size", "rooms"}));
            QVERIFY(!loaded->ui->open_model_ws_button->isHidden());
            QCOMPARE(loaded->new_column_name(), QStringLiteral("predicted price"));
            QVERIFY(!loaded->foreign_model_sha256); // the worker's own model
        }
        // Still the two boxes from the failed loads: the successful ones raise none.
        QCOMPARE(boxes.count(), 2);

        // The folder as another worker would have marked it (uploaded here) is not this
        // worker's own: the dialog keeps the SHA-256 of its file for the question before the
        // prediction.
        const QString copy = worker.home() + "/uploads/houses";
        QVERIFY(QDir().mkpath(copy));
        QVERIFY(QFile::copy(*built.model_dir + "/model.pkl", copy + "/model.pkl"));
        {
            QFile in(*built.model_dir + "/model_conf.json"), out(copy + "/model_conf.json");
            QVERIFY(in.open(QIODevice::ReadOnly) && out.open(QIODevice::WriteOnly));
            QJsonObject conf = QJsonDocument::fromJson(in.readAll()).object();
            // insert() replaces the value already stored under this key, so the copy differs from
            // the worker's model in its seal while the model file keeps the same bytes.
            conf.insert("model_file_seal", QString(64, QLatin1Char('c')));
            out.write(QJsonDocument(conf).toJson());
        }
        // The combo still stood on MLflow after the loop, so this is a real change, and it clears
        // the path before the new one is set.
        loaded->ui->model_location_combo->setCurrentText("Cloud Worker");
        loaded->ui->model_path_line_edit->setText(copy + "/model_conf.json");
        loaded->_on_load_model_details_clicked();
        QTRY_VERIFY_WITH_TIMEOUT(!loaded->model_meta_thread_is_running, velmora_test::wait_ms());
        // A foreign model is loaded and offered like the worker's own; the one difference is the
        // hash kept beside it.
        QVERIFY(ok_button(*loaded)->isEnabled());
        QFile pkl(copy + "/model.pkl");
        QVERIFY(pkl.open(QIODevice::ReadOnly));
        // The expected value is computed from the copied model file itself and not from its
        // configuration. toHex() gives lowercase digits, so the dialog's text has to be lowercase
        // hex of 64 characters as well.
        QCOMPARE(loaded->foreign_model_sha256,
                 std::optional<QString>(QString::fromLatin1(QCryptographicHash::hash(pkl.readAll(), QCryptographicHash::Sha256).toHex())));
    }
};

// Supplies main() with a QApplication, which the widgets need. The .moc file included after it
// holds the meta-object code of the class above, because a Q_OBJECT class declared in a .cpp file
// has no header to carry it.
QTEST_MAIN(TstPredictDialog)
#include "tst_predict_dialog.moc"
