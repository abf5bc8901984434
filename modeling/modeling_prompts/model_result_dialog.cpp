/*
 * Presents a finished model build and offers what to do next: predict, draw a forecast or save an
 * Excel model. The constructor does nearly all the work: it turns the configuration into a
 * build-time sentence and a score sentence, then shows, hides and ticks controls by model type.
 * The slots afterwards only show the Excel path row, change the path and open the help text.
 * refuse_predict may be called on the built dialog to switch prediction off with a visible reason.
 * The choices stay in the form's widgets, so code that sets a control here also sets the answer.
 */
#include "modeling/modeling_prompts/model_result_dialog.h"

#include "app/bounded_text/text_bounds.h"
#include "core/base/file_path_util.h"

#include "app/alerts/msg_box.h"
#include "app/runtime_snapshot/app_state.h"
#include "appdefs/number_format_util.h"
#include "appdefs/vmr_generic_util.h"
#include "core/base/core_def.h"
#include "core/base/uncaught.h"
#include "forms/training_outcome_form/training_outcome_form.h"

#include <QBoxLayout>
#include <QDir>
#include <QLabel>
#include <QFileDialog>
#include <QFileInfo>

#include <cmath>

namespace velmora {

using velmoracore::CoreDef;
using velmoracore::ModelType;
using velmoracore::run_ui_guarded;

namespace {

// Each list entry becomes one line and an empty entry a blank one; neighbouring literals without a
// comma between them form a single line.
const QString CLASSIFICATION_HELP = QStringList{
    QStringLiteral("Classification Accuracy % in plain English: "), QString(),
    QStringLiteral("Let's say you make predictions today and save the results. "),
    QStringLiteral("After the real event happens, you compare the actual classes and the predicted ones. Your model "
                   "estimates that 'accuracy %' times out of 100, you prediction will be correct."),
    QString(), QStringLiteral("High Accuracy % = better classification model.")}.join(u'\n');

const QString REGRESSION_HELP = QStringList{
    QStringLiteral("Regression MAE in plain English: "), QString(),
    QStringLiteral("Let's say you make several predictions today and save the results. "),
    QStringLiteral("After the real event happens, you compare the actual and the predicted values to get the errors "
                   "(always as a positive value) in your prediction. Then you calculate the 'average' of these "
                   "errors, which will give you the MAE."),
    QString(), QStringLiteral("Low MAE = better regression model.")}.join(u'\n');

} // namespace

QString ModelResultDialog::build_time_sentence(const QString &model_name, qint64 total_seconds)
{
    // Splits the total into hours, minutes and seconds and leaves out the parts that are zero.
    // 7325 seconds are 122 whole minutes and 5 seconds, so 2 hours, 2 minutes and 5 seconds; 7200
    // gives only "2 hours". Each part brings its own leading space.
    const qint64 minutes_all = total_seconds / 60;
    const qint64 seconds = total_seconds % 60;
    const qint64 hours = minutes_all / 60;
    const qint64 minutes = minutes_all % 60;
    QString s = model_name + QStringLiteral(" model build is completed in");
    if (hours > 0)
        s += QStringLiteral(" %1 hours").arg(hours);
    if (minutes > 0)
        s += QStringLiteral(" %1 minutes").arg(minutes);
    if (seconds > 0)
        s += QStringLiteral(" %1 seconds").arg(seconds);
    return s + u'.';
}

double ModelResultDialog::percent_of(double score)
{
    // Turns a fraction into a percentage with two decimals: 0.87654 becomes 87.654, then 8765.4,
    // rounded to 8765, and 87.65 is returned. In the default rounding mode nearbyint takes a tie
    // to the even neighbour, so a product of 0.125 gives 12.5, then 12, and 0.12.
    const double product = score * 100.0;
    // product has 53 significant bits and 100 needs 7: long double (64 or 113 bits) holds
    // product * 100 exactly, so rounding it to an integer decides on the exact binary value.
    const long double hundredths = std::nearbyint(static_cast<long double>(product) * 100.0L);
    return static_cast<double>(hundredths) / 100.0;
}

ModelResultDialog::ModelResultDialog(QWidget *parent, const velmoracore::ModelConfig &config, qint64 seconds)
    : VMRDialog(parent), ui(std::make_unique<Ui_model_result_dialog>())
{
    ui->setupUi(this);
    model_config = config;
    total_seconds = seconds;
    // clicked reports the user's clicks and not setChecked, so code that ticks this box must also
    // show the path row itself.
    connect(ui->download_xl_check, &QCheckBox::clicked, this, [this] { run_ui_guarded([this] { _on_xl_check(); }); });
    connect(ui->help_button, &QPushButton::clicked, this, [this] { run_ui_guarded([this] { _on_help_button(); }); });
    // Stays without a value for a problem type that is not recognised; the code below has to allow
    // for that.
    model_type = velmoracore::model_type_get_from_str(model_config.problem_type);
    connect(ui->xl_path_button, &QToolButton::clicked, this, [this] { run_ui_guarded([this] { _on_xl_path_button(); }); });
    ui->xl_path_frame->hide();

    // The names come from the worker: each is one component, so the file stays in the folder.
    const QString xl_name = velmoracore::FilePathUtil::file_name_component(model_config.short_model_name.value_or(QString()) +
                                                                           u'_' + model_config.version_name.value_or(QString()) +
                                                                           u'_' + CoreDef::XL_MODEL_FILE_NAME);
    // Only a suggested path; the user can replace it through the path button. A missing short name
    // or version leaves its part empty, but the underscores remain.
    ui->xl_path_edit->setText(QDir(CoreDef::WORKING_DIR()).filePath(QStringLiteral("models/excel/") + xl_name));

    // The model's name is outside text: shown as it is, never as markup.
    ui->model_summary_label->setTextFormat(Qt::PlainText);
    TextBounds::set_wrapped_text(ui->model_summary_label, build_time_sentence(model_config.model_name, total_seconds));

    QString summary_2;
    std::optional<QString> score_text, excel_score_text;
    // An empty model_type differs from both values, so an unknown type enters this block too. Its
    // scores are formatted but reach no sentence, as the branches below name only classification
    // and regression.
    if (model_type != ModelType::ANOMALY && model_type != ModelType::CLUSTERING) {
        std::optional<double> score = model_config.score, excel_score = model_config.excel_score;
        // Only accuracy is a fraction to be scaled; a regression error stays in the units of the
        // predicted column.
        if (model_type == ModelType::CLASSIFICATION) {
            if (score)
                score = percent_of(*score);
            if (excel_score)
                excel_score = percent_of(*excel_score);
        }
        const NumberFormatUtil fmt;
        if (score)
            score_text = fmt.format_float(*score);
        if (excel_score)
            excel_score_text = fmt.format_float(*excel_score);
        // Without an Excel score there is no Excel model to offer. The path row was hidden above,
        // so hiding the box is enough.
        if (!excel_score)
            ui->download_xl_check->hide();
    }
    // A score whose formatted text is empty counts as absent, so no sentence is left with a gap
    // where the number belongs.
    const bool has_score = score_text && !score_text->isEmpty();
    const bool has_excel = excel_score_text && !excel_score_text->isEmpty();
    const QString st = score_text.value_or(QString()), xt = excel_score_text.value_or(QString());
    if (model_type == ModelType::CLASSIFICATION) {
        if (has_score && has_excel)
            summary_2 = QStringLiteral("<b>Accuracy</b> of the full fledged model is <b>") + st +
                        QStringLiteral("%</b>, and the accuracy of the Excel model is <b>") + xt + QStringLiteral("%</b>.");
        else if (has_score)
            summary_2 = QStringLiteral("<b>Accuracy</b> of the model is <b>") + st + QStringLiteral("%</b>.");
        else if (has_excel)
            summary_2 = QStringLiteral("<b>Accuracy</b> of the Excel model is <b>") + xt + QStringLiteral("%</b>.");
    } else if (model_type == ModelType::REGRESSION) {
        if (has_score && has_excel)
            summary_2 = QStringLiteral("Mean Absolute Error (<b>MAE</b>) of the full fledged model is <b>") + st +
                        QStringLiteral("</b>, and the MAE for the Excel model is <b>") + xt + QStringLiteral("</b>.");
        else if (has_score)
            summary_2 = QStringLiteral("Mean Absolute Error (<b>MAE</b>) of the model is <b>") + st + QStringLiteral("</b>.");
        else if (has_excel)
            summary_2 = QStringLiteral("Mean Absolute Error (<b>MAE</b>) of the Excel model is <b>") + xt + QStringLiteral("</b>.");
    }
    // Which rows the figures come from, so two figures are only ever set side by side on the same rows.
    if (!summary_2.isEmpty() && model_config.holdout_rows && *model_config.holdout_rows > 0) {
        const QString rows = QStringLiteral("<b>") + QString::number(*model_config.holdout_rows) + QStringLiteral("</b>");
        // The wording for two figures needs both scores to be shown; a single one, the Excel
        // model's included, takes the other sentence.
        summary_2 += has_score && has_excel
                         ? QStringLiteral(" Both are measured on the same ") + rows +
                               QStringLiteral(" holdout rows, which neither model was trained on.")
                         : QStringLiteral(" It is measured on ") + rows +
                               QStringLiteral(" holdout rows, which the model was not trained on.");
    }

    if (model_type) {
        switch (*model_type) {
        case ModelType::CLASSIFICATION:
            ui->forecast_horizon_widget->hide();
            ui->visualize_now_check->hide();
            ui->help_button->setText(QStringLiteral("What is Accuracy%?"));
            // Set only for the two types that keep the help button, so a new type that shows the
            // button must set its own text.
            help_text = CLASSIFICATION_HELP;
            break;
        case ModelType::REGRESSION:
            ui->forecast_horizon_widget->hide();
            ui->visualize_now_check->hide();
            ui->help_button->setText(QStringLiteral("What is MAE?"));
            help_text = REGRESSION_HELP;
            break;
        case ModelType::TIME_SERIES: {
            // Ticked in advance, like the graph box below, since a forecast is the usual next step
            // for a time series.
            ui->predict_now_check->setChecked(true);
            ui->forecast_horizon_widget->show();
            ui->forecast_horizon_spinbox->setValue(CoreDef::MODEL_BUILD_TIME_SERIES_FORECAST_HORIZON_DEFAULT_VALUE);
            const QString freq = model_config.time_frequency.value_or(QString());
            if (!freq.isEmpty())
                for (const auto &[display, code] : VMRGenericUtil::get_time_series_frequency_options())
                    if (code == freq) {
                        // A frequency that is missing or matches no option leaves the label as the
                        // form made it.
                        ui->frequency_label->setText(display.toLower());
                        // Leaves only the loop over the options; the rest of the time series case
                        // still runs.
                        break;
                    }
            ui->visualize_now_check->show();
            ui->visualize_now_check->setChecked(true);
            ui->help_button->hide();
            // Hidden here even if the configuration carries an Excel score.
            ui->download_xl_check->hide();
            break;
        }
        case ModelType::ANOMALY:
        case ModelType::CLUSTERING:
            ui->predict_now_check->setChecked(true);
            ui->forecast_horizon_widget->hide();
            ui->visualize_now_check->hide();
            ui->help_button->hide();
            ui->download_xl_check->hide();
            break;
        }
    } else {
        // An unknown type has no score explanation to offer.
        ui->help_button->hide();
    }
    // Markup is acceptable here because summary_2 consists of fixed text and formatted numbers. A
    // name from the configuration would have to be escaped before being added.
    ui->model_summary_label_2->setTextFormat(Qt::RichText);
    ui->model_summary_label_2->setText(summary_2);
    change_font_size(ui->header_label, FontChange{.increment_size = 1});
    // Comes after the controls are shown or hidden, so the dialog fits what is left.
    adjustSize();
}

// Defined here because deleting the form needs its full type, which this file includes.
ModelResultDialog::~ModelResultDialog() = default;

void ModelResultDialog::refuse_predict(const QString &reason)
{
    // Unticked as well as disabled: a disabled box keeps its tick, and a reader of isChecked would
    // still take it as a yes.
    ui->predict_now_check->setChecked(false);
    ui->predict_now_check->setEnabled(false);
    ui->predict_now_check->setToolTip(reason);
    // A forecast and its graph are the prediction's own.
    ui->forecast_horizon_widget->setEnabled(false);
    ui->visualize_now_check->setChecked(false);
    ui->visualize_now_check->setEnabled(false);
    // If the group box has no box layout, the reason appears in the tooltip alone.
    if (auto *layout = qobject_cast<QBoxLayout *>(ui->actions_group_box->layout())) {
        // Looked up by name, so a second refusal replaces the text of the first label instead of
        // adding another.
        auto *why = findChild<QLabel *>(QStringLiteral("predict_refused_label"));
        if (!why) {
            why = new QLabel(ui->actions_group_box);
            why->setObjectName(QStringLiteral("predict_refused_label"));
            why->setWordWrap(true);
            why->setTextFormat(Qt::PlainText);
            // Places the label right after the prediction box. If the box is not directly in this
            // layout, indexOf gives -1 and the label goes to the top.
            layout->insertWidget(layout->indexOf(ui->predict_now_check) + 1, why);
        }
        TextBounds::set_wrapped_text(why, reason);
    }
    adjustSize();
}

void ModelResultDialog::_on_xl_check()
{
    // Unticking hides the row but keeps the path, so ticking again brings back the same one.
    ui->xl_path_frame->setVisible(ui->download_xl_check->isChecked());
    adjustSize();
}

void ModelResultDialog::_on_xl_path_button()
{
    // A reference to the shared state, so the folder stored below is where the next use of
    // last_used_folder starts.
    AppState &state = runtime_snapshot();
    const QString path = QFileDialog::getSaveFileName(this, QStringLiteral("Save Excel File"),
                                                      QDir(state.last_used_folder).filePath(QStringLiteral("model.xlsx")),
                                                      QStringLiteral("Excel (*.xlsx)"));
    // An empty path means the user cancelled; both the remembered folder and the shown path stay
    // as they were.
    if (path.isEmpty())
        return;
    state.last_used_folder = QFileInfo(path).absolutePath();
    ui->xl_path_edit->setText(path);
}

void ModelResultDialog::_on_help_button()
{
    MsgBoxArgs args;
    args.title = QStringLiteral("Help");
    alerts->information(help_text, args);
}

} // namespace velmora
