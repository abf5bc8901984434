// The finished-model dialog: the build-time sentence, the score texts, the second summary and
// the widgets per model type, the frequency name, the Excel path and the help box.
#include "modeling/modeling_prompts/model_result_dialog.h"

#include "support/modal_box_driver.h"

#include "app/runtime_snapshot/app_state.h"
#include "appdefs/number_format_util.h"
#include "appdefs/vmr_generic_util.h"
#include "core/base/core_def.h"
#include "core/base/vmr_error.h"
#include "forms/training_outcome_form/training_outcome_form.h"

#include <QFileDialog>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QtTest>

using namespace velmora;
using velmoracore::ModelConfig;
using velmora::test::DialogAction;
using velmora::test::ModalBoxDriver;

namespace {

// Builds the record the tests hand to the dialog. The model name holds tags on purpose, so a label
// that read it as markup would show different text. A score of nullopt stands for a figure the
// record lacks.
ModelConfig config(const QString &type, std::optional<double> score, std::optional<double> excel_score,
                   const QString &freq = {})
{
    ModelConfig c;
    c.model_name = QStringLiteral("Churn <b>x</b>");
    c.problem_type = type;
    c.score = score;
    c.excel_score = excel_score;
    c.short_model_name = QStringLiteral("churn");
    c.version_name = QStringLiteral("v3");
    // An empty freq leaves time_frequency as the record's default instead of setting it to an
    // empty string; frequency_and_paths relies on this for its case without a frequency.
    if (!freq.isEmpty())
        c.time_frequency = freq;
    return c;
}

// Expected figures go through the same formatter type, so the tests fix which number is shown and
// not how its digits are laid out.
QString fmt(double v) { return NumberFormatUtil().format_float(v); }

} // namespace

// Each test builds a dialog from a ModelConfig and reads the widgets through d.ui. Qt Test pairs a
// slot with the one of the same name ending in _data and runs it once per row, so the two names
// must change together.
class TestModelResultDialog : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void excel_path_stays_in_the_models_folder_data();
    void excel_path_stays_in_the_models_folder();
    void build_time_data();
    void build_time();
    void percent_data();
    void percent();
    void summaries_data();
    void summaries();
    void widgets_per_type_data();
    void widgets_per_type();
    void frequency_and_paths();
    void whole_number_score_from_json();
};

// The tail is what follows "completed in", with its leading space. Units that come to zero are
// left out and the unit words stay plural even for 1, so 0 seconds gives an empty tail and the
// sentence ends "completed in."
void TestModelResultDialog::build_time_data()
{
    QTest::addColumn<qint64>("seconds");
    QTest::addColumn<QString>("tail");
    QTest::newRow("0") << qint64(0) << "";
    QTest::newRow("59") << qint64(59) << " 59 seconds";
    QTest::newRow("60") << qint64(60) << " 1 minutes";
    QTest::newRow("3600") << qint64(3600) << " 1 hours";
    QTest::newRow("3661") << qint64(3661) << " 1 hours 1 minutes 1 seconds";
    // 7260 is 2 * 3600 + 60: two hours, one minute and no seconds, so the seconds part is dropped.
    // In the next row 3725 leaves 125 after the hour, which is 2 minutes and 5 seconds.
    QTest::newRow("7260") << qint64(7260) << " 2 hours 1 minutes";
    QTest::newRow("3725") << qint64(3725) << " 1 hours 2 minutes 5 seconds";
}

void TestModelResultDialog::build_time()
{
    QFETCH(qint64, seconds);
    QFETCH(QString, tail);
    ModelResultDialog d(nullptr, config(QStringLiteral("REGRESSION"), 1.5, std::nullopt), seconds);
    // The tags are expected literally, as part of the name, and the full stop follows directly on
    // the tail.
    const QString expected = QStringLiteral("Churn <b>x</b> model build is completed in") + tail + u'.';
    QCOMPARE(d.ui->model_summary_label->text(), expected);
    QCOMPARE(d.ui->model_summary_label->textFormat(), Qt::PlainText); // the name is never markup
}

void TestModelResultDialog::percent_data()
{
    QTest::addColumn<double>("score");
    QTest::addColumn<double>("percent");
    // 0.87654 * 100 is 87.654, cut to 87.65 at two decimals. The summary rows below build on the
    // same figure.
    QTest::newRow("0.87654") << 0.87654 << 87.65;
    QTest::newRow("0.5") << 0.5 << 50.0;
    // 0.00125 * 100 is exactly 0.125 in binary: a tie, to the even 0.12.
    QTest::newRow("tie down") << 0.00125 << 0.12;
    // 0.00375 * 100 is exactly 0.375: a tie, to the even 0.38.
    QTest::newRow("tie up") << 0.00375 << 0.38;
    // 0.1235 * 100 lies a hair below 12.35 in binary: far from a tie at two decimals.
    QTest::newRow("near") << 0.1235 << 12.35;
    QTest::newRow("one") << 1.0 << 100.0;
}

void TestModelResultDialog::percent()
{
    QFETCH(double, score);
    QFETCH(double, percent);
    // QCOMPARE on doubles allows a tiny relative difference, so noise in the last bits passes
    // while a tie rounded the wrong way, 0.13 for 0.12, still fails.
    QCOMPARE(ModelResultDialog::percent_of(score), percent);
}

// The sentence depends on the type and on which of the two scores is there. The download check is
// expected only when a classification or regression record has an Excel score.
void TestModelResultDialog::summaries_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<std::optional<double>>("score");
    QTest::addColumn<std::optional<double>>("excel");
    QTest::addColumn<QString>("summary");
    QTest::addColumn<bool>("download_shown");
    QTest::addColumn<std::optional<qint64>>("holdout_rows");
    // Classification scores are fractions shown as percentages: 0.87654 becomes 87.65 and 0.5
    // becomes 50, each formatted after the rounding.
    const QString a = fmt(87.65), b = fmt(50.0);
    using O = std::optional<double>;
    QTest::newRow("cls both") << "CLASSIFICATION" << O(0.87654) << O(0.5)
                              << "<b>Accuracy</b> of the full fledged model is <b>" + a +
                                     "%</b>, and the accuracy of the Excel model is <b>" + b + "%</b>."
                              << true << std::optional<qint64>();
    // With one score the wording drops "full fledged", as there is no second model to tell it
    // apart from.
    QTest::newRow("cls score") << "CLASSIFICATION" << O(0.87654) << O()
                               << "<b>Accuracy</b> of the model is <b>" + a + "%</b>." << false << std::optional<qint64>();
    QTest::newRow("cls excel") << "CLASSIFICATION" << O() << O(0.5)
                               << "<b>Accuracy</b> of the Excel model is <b>" + b + "%</b>." << true << std::optional<qint64>();
    QTest::newRow("cls none") << "CLASSIFICATION" << O() << O() << "" << false << std::optional<qint64>();
    QTest::newRow("reg both") << "REGRESSION" << O(12.3456) << O(3.0)
                              << "Mean Absolute Error (<b>MAE</b>) of the full fledged model is <b>" + fmt(12.3456) +
                                     "</b>, and the MAE for the Excel model is <b>" + fmt(3.0) + "</b>."
                              << true << std::optional<qint64>();
    // The same 0.87654 as in the classification rows, but an MAE is printed as it is, neither
    // multiplied by 100 nor given a percent sign.
    QTest::newRow("reg score") << "REGRESSION" << O(0.87654) << O()
                               << "Mean Absolute Error (<b>MAE</b>) of the model is <b>" + fmt(0.87654) + "</b>." << false << std::optional<qint64>();
    QTest::newRow("reg excel") << "REGRESSION" << O() << O(2.5)
                               << "Mean Absolute Error (<b>MAE</b>) of the Excel model is <b>" + fmt(2.5) + "</b>." << true << std::optional<qint64>();
    // The figures say which rows they were taken on.
    const QString same = " Both are measured on the same <b>60</b> holdout rows, which neither model was trained on.";
    QTest::newRow("reg both, holdout") << "REGRESSION" << O(2.5134) << O(3.079)
                                       << "Mean Absolute Error (<b>MAE</b>) of the full fledged model is <b>" + fmt(2.5134) +
                                              "</b>, and the MAE for the Excel model is <b>" + fmt(3.079) + "</b>." + same
                                       << true << std::optional<qint64>(60);
    QTest::newRow("cls both, holdout") << "CLASSIFICATION" << O(0.87654) << O(0.5)
                                       << "<b>Accuracy</b> of the full fledged model is <b>" + a +
                                              "%</b>, and the accuracy of the Excel model is <b>" + b + "%</b>." + same
                                       << true << std::optional<qint64>(60);
    // With a single score the holdout sentence speaks of one model, "It is measured", where the
    // rows with two scores say "Both are measured".
    QTest::newRow("cls score, holdout") << "CLASSIFICATION" << O(0.87654) << O()
                                        << "<b>Accuracy</b> of the model is <b>" + a +
                                               "%</b>. It is measured on <b>45</b> holdout rows, which the model was not "
                                               "trained on."
                                        << false << std::optional<qint64>(45);
    // A holdout count alone produces no text: without a score there is no figure for it to
    // explain.
    QTest::newRow("cls none, holdout") << "CLASSIFICATION" << O() << O() << "" << false << std::optional<qint64>(45);
    // The remaining types are given both scores on purpose, to show that these are ignored: no
    // sentence and no download check.
    QTest::newRow("time series") << "TIME_SERIES" << O(0.5) << O(0.5) << "" << false << std::optional<qint64>();
    QTest::newRow("anomaly") << "ANOMALY" << O(0.5) << O(0.5) << "" << false << std::optional<qint64>();
    QTest::newRow("clustering") << "CLUSTERING" << O(0.5) << O(0.5) << "" << false << std::optional<qint64>();
}

void TestModelResultDialog::summaries()
{
    QFETCH(QString, type);
    QFETCH(std::optional<double>, score);
    QFETCH(std::optional<double>, excel);
    QFETCH(QString, summary);
    QFETCH(bool, download_shown);
    QFETCH(std::optional<qint64>, holdout_rows);
    ModelConfig mc = config(type, score, excel);
    // Assigned even when empty, so rows without a count cover the sentence that has no holdout
    // part.
    mc.holdout_rows = holdout_rows;
    ModelResultDialog d(nullptr, mc, 10);
    QCOMPARE(d.ui->model_summary_label_2->text(), summary);
    QCOMPARE(d.ui->model_summary_label_2->textFormat(), Qt::RichText);
    // This dialog is never shown, so isVisible() would be false for every child. isHidden() tells
    // whether the widget itself was hidden.
    QCOMPARE(!d.ui->download_xl_check->isHidden(), download_shown);
}

// The help text serves twice: it is the button's expected caption, and when empty it means that
// the button is hidden.
void TestModelResultDialog::widgets_per_type_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<bool>("forecast");
    QTest::addColumn<bool>("visualize");
    QTest::addColumn<QString>("help"); // empty: hidden
    QTest::newRow("classification") << "CLASSIFICATION" << false << false << "What is Accuracy%?";
    QTest::newRow("regression") << "REGRESSION" << false << false << "What is MAE?";
    QTest::newRow("time series") << "TIME_SERIES" << true << true << "";
    QTest::newRow("anomaly") << "ANOMALY" << false << false << "";
    QTest::newRow("clustering") << "CLUSTERING" << false << false << "";
}

void TestModelResultDialog::widgets_per_type()
{
    QFETCH(QString, type);
    QFETCH(bool, forecast);
    QFETCH(bool, visualize);
    QFETCH(QString, help);
    ModelResultDialog d(nullptr, config(type, 0.9, 0.8), 10);
    auto &ui = *d.ui;
    QVERIFY(ui.predict_now_check->isChecked());
    QCOMPARE(!ui.forecast_horizon_widget->isHidden(), forecast);
    QCOMPARE(!ui.visualize_now_check->isHidden(), visualize);
    QCOMPARE(ui.visualize_now_check->isChecked(), visualize);
    // The value is checked for every type, including those whose forecast widget is hidden.
    QCOMPARE(ui.forecast_horizon_spinbox->value(),
             forecast ? velmoracore::CoreDef::MODEL_BUILD_TIME_SERIES_FORECAST_HORIZON_DEFAULT_VALUE : 12);
    QCOMPARE(!ui.help_button->isHidden(), !help.isEmpty());
    // The path row starts hidden even for types that offer the download; only ticking the check
    // brings it up.
    QVERIFY(ui.xl_path_frame->isHidden());
    // Types without help also hide the download check, so nothing below applies to them.
    if (help.isEmpty())
        return;
    QCOMPARE(ui.help_button->text(), help);
    // Has to exist before the click, since it records the box that opens during it.
    ModalBoxDriver boxes;
    ui.help_button->click();
    QCOMPARE(boxes.count(), 1);
    QCOMPARE(boxes.last().title, QStringLiteral("Help"));
    // The trailing space belongs to the expected line, because the split below compares it
    // exactly.
    const QString first_line = type == QLatin1String("CLASSIFICATION") ? QStringLiteral("Classification Accuracy % in plain English: ")
                                                                       : QStringLiteral("Regression MAE in plain English: ");
    QCOMPARE(d.help_text.split(u'\n').value(0), first_line);
    QCOMPARE(d.help_text.split(u'\n').size(), 6);
    QVERIFY(boxes.last().text.startsWith(first_line));
    // The download check shows and hides the path row.
    d.show();
    // isVisible() can be used from here on because the dialog has been shown; a child of an
    // unshown window never counts as visible. The first click ticks the check and the second
    // clears it.
    ui.download_xl_check->click();
    QVERIFY(ui.xl_path_frame->isVisible());
    ui.download_xl_check->click();
    QVERIFY(!ui.xl_path_frame->isVisible());
}

void TestModelResultDialog::frequency_and_paths()
{
    const auto options = VMRGenericUtil::get_time_series_frequency_options();
    // Guards at(1) below, which needs at least two options.
    QVERIFY(options.size() > 1);
    const auto &[display, code] = options.at(1);
    {
        // The record stores the code, while the label shows that option's display name in lower
        // case.
        ModelResultDialog d(nullptr, config(QStringLiteral("TIME_SERIES"), std::nullopt, std::nullopt, code), 1);
        QCOMPARE(d.ui->frequency_label->text(), display.toLower());
    }
    // A missing frequency and an unknown code both fall back to the neutral word "periods".
    for (const QString &freq : {QString(), QStringLiteral("not-a-code")}) {
        ModelResultDialog d(nullptr, config(QStringLiteral("TIME_SERIES"), std::nullopt, std::nullopt, freq), 1);
        QCOMPARE(d.ui->frequency_label->text(), QStringLiteral("periods"));
    }
    ModelResultDialog d(nullptr, config(QStringLiteral("CLASSIFICATION"), 0.9, 0.8), 1);
    // The default path joins short name, version and the fixed file name with underscores, here
    // churn_v3_ and then the file name, inside models/excel under the working folder.
    QCOMPARE(d.ui->xl_path_edit->text(),
             QDir(velmoracore::CoreDef::WORKING_DIR()).filePath(QStringLiteral("models/excel/churn_v3_") +
                                                                velmoracore::CoreDef::XL_MODEL_FILE_NAME));
    // The chooser starts in the last used folder with model.xlsx; a choice moves that folder.
    QTemporaryDir start, chosen;
    // Held by reference: the folder written next is where the chooser starts, and the checks
    // further down read what the dialog stored in it.
    AppState &state = VMRDialog::runtime_snapshot();
    state.last_used_folder = start.path();
    ModalBoxDriver boxes;
    QString proposed;
    const QString target = chosen.filePath(QStringLiteral("mine.xlsx"));
    // Queued before the click, because the chooser opens and closes within it. The lambda captures
    // locals by reference, and they outlive that click.
    boxes.push_dialog(DialogAction::accept(QStringLiteral("QFileDialog"), [&](QDialog *dlg) {
        auto *fd = static_cast<QFileDialog *>(dlg);
        // The name field holds only the file name at first, so the folder is taken from the dialog
        // to form the whole proposal.
        proposed = QDir(fd->directory()).filePath(fd->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"))->text());
        // An absolute path typed as the name overrides the chooser's current folder, so the
        // accepted file lies in the other temporary folder.
        fd->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"))->setText(target);
    }));
    d.ui->xl_path_button->click();
    QCOMPARE(proposed, QDir(start.path()).filePath(QStringLiteral("model.xlsx")));
    QCOMPARE(d.ui->xl_path_edit->text(), target);
    // Canonical paths are compared because a temporary folder may be reached through a symbolic
    // link, which gives one folder two spellings.
    QCOMPARE(QDir(state.last_used_folder).canonicalPath(), QDir(chosen.path()).canonicalPath());
    // Cancelled: nothing changes.
    boxes.push_dialog(DialogAction::reject(QStringLiteral("QFileDialog")));
    d.ui->xl_path_button->click();
    QCOMPARE(d.ui->xl_path_edit->text(), target);
    QCOMPARE(QDir(state.last_used_folder).canonicalPath(), QDir(chosen.path()).canonicalPath());
}

void TestModelResultDialog::whole_number_score_from_json()
{
    // A worker's answer with whole-number scores, and the earlier form of the record without
    // the new fields, both read.
    const ModelConfig c = ModelConfig::from_json(QStringLiteral(
        R"({"model_name": "M", "problem_type": "REGRESSION", "score": 3, "excel_score": 2, "state": "COMPLETED"})"));
    // The JSON holds the integer 3, which has to arrive as a double and not be dropped as a
    // missing score.
    QCOMPARE(c.score, std::optional<double>(3.0));
    ModelResultDialog d(nullptr, c, 5);
    QCOMPARE(d.ui->model_summary_label_2->text(),
             "Mean Absolute Error (<b>MAE</b>) of the full fledged model is <b>" + fmt(3.0) +
                 "</b>, and the MAE for the Excel model is <b>" + fmt(2.0) + "</b>.");
    const ModelConfig old = ModelConfig::from_json(
        QStringLiteral(R"({"model_name": "M", "model_dir": "/m", "state": "STARTED", "percent_complete": 10, "summary": "s"})"));
    QCOMPARE(old.model_dir, std::optional<QString>(QStringLiteral("/m")));
    // Keys absent from the record take their defaults: no score, an empty type, and
    // build_full_fledged true.
    QVERIFY(!old.score && old.problem_type.isEmpty() && old.build_full_fledged);
    bool refused = false;
    try {
        // Valid JSON, but an array and not an object. It has to be refused with ValueError instead
        // of giving a record full of defaults; another exception type would not be caught here and
        // would fail the test.
        ModelConfig::from_json(QStringLiteral("[1]"));
    } catch (const velmoracore::ValueError &) {
        refused = true;
    }
    QVERIFY(refused);
}

// The worker's model and version names are outside text: whatever they hold, the proposed
// workbook is one file in the models' Excel folder.
void TestModelResultDialog::excel_path_stays_in_the_models_folder_data()
{
    QTest::addColumn<QString>("model");
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("file");
    const QString xl = velmoracore::CoreDef::XL_MODEL_FILE_NAME;
    QTest::newRow("plain") << "churn" << "v3" << "churn_v3_" + xl;
    // Each slash becomes an underscore, the same character that joins the parts, so a/b and c/d
    // give a_b_c_d_.
    QTest::newRow("slashes") << "a/b" << "c/d" << "a_b_c_d_" + xl;
    // The dots stay and only the separators are replaced: "../../.." turns into ".._.._..", which
    // is an ordinary file name once no slash is left.
    QTest::newRow("climbing out") << "../../.." << ".." << ".._.._.._.._" + xl;
    // The leading slash is replaced too, so the path cannot become absolute. The empty version
    // leaves its two joining underscores side by side, hence x__.
    QTest::newRow("absolute") << "/etc/cron.d/x" << "" << "_etc_cron.d_x__" + xl;
    // The C++ literal holds a single backslash. It and the line break each become one underscore.
    QTest::newRow("backslashes and control") << "..\\win" << QString("v\n1") << ".._win_v_1_" + xl;
}

void TestModelResultDialog::excel_path_stays_in_the_models_folder()
{
    QFETCH(QString, model);
    QFETCH(QString, version);
    QFETCH(QString, file);
    ModelConfig c = config(QStringLiteral("CLASSIFICATION"), 0.9, 0.8);
    // Replaces the plain names from config() with the row's own, since the file name is built from
    // these two fields.
    c.short_model_name = model;
    c.version_name = version;
    ModelResultDialog d(nullptr, c, 1);
    const QString folder = QDir(velmoracore::CoreDef::WORKING_DIR()).filePath(QStringLiteral("models/excel"));
    const QFileInfo proposed(d.ui->xl_path_edit->text());
    // A slash that survived would leave only the last segment as the file name and push the rest
    // into the folder, so this check and the next one catch it together.
    QCOMPARE(proposed.fileName(), file);
    // cleanPath() resolves ".." in the text alone, so the comparison works even if the folder does
    // not exist on disk.
    QCOMPARE(QDir::cleanPath(proposed.absolutePath()), QDir::cleanPath(folder));
}

// Supplies main() with a QApplication, which the widgets need. The moc include after it is
// required because a class with Q_OBJECT is defined in this source file.
QTEST_MAIN(TestModelResultDialog)
#include "tst_model_result_dialog.moc"
