// The model build options dialog: construction and answers, the objective rows, the target,
// date column and technique, the algorithm row, the advanced options, the model name and the
// help boxes.
#include "modeling/modeling_prompts/build_model_dialog.h"

#include "app/alerts/msg_box.h"
#include "app/common_visuals/pick_any_value_dialog.h"
#include "app/common_visuals/place_keeper.h"
#include "appdefs/app_def.h"
#include "core/base/core_def.h"
#include "core/base/uncaught.h"
#include "core/data/code/python_literal.h"
#include "core/data/col_stats.h"
#include "core/data/worksheet_manager.h"
#include "core/os/os_helper.h"
#include "forms/automl_form/automl_form.h"

#include <QInputDialog>
#include <QIntValidator>
#include <QLineEdit>
#include <QRegularExpression>

#include <cmath>

namespace velmora {

using velmoracore::CoreDef;
using velmoracore::ModelType;
using velmoracore::PyValue;
using velmoracore::run_ui_guarded;

// Passed by get_setup_params as the failure message of parse_params_text, so it opens the error
// box that accept shows when the text does not parse, is no dictionary or holds a value JSON
// cannot carry.
const QString BuildModelDialog::SETUP_PARAMS_MSG = QStringLiteral(
    "Could not parse additional AutoML setup parameters. Please make sure you enter a valid Python style "
    "dictionary. E.g. :\n\n{ \"fold\": 5 }");
const QString BuildModelDialog::TUNE_PARAMS_MSG = QStringLiteral(
    "Could not parse additional AutoML tune parameters. Please make sure you enter a valid Python style "
    "dictionary. E.g. :\n\n{ \"n_iter\": 5 }");

namespace {

// First item of both column combos. It is added without item data, which is how column_of
// recognises that no column was picked.
const QString PLEASE_SELECT = QStringLiteral("Please select");
// Starting text for an empty parameters field, showing the expected shape. A field that already
// holds text is edited as it stands.
const QString PARAMS_TEMPLATE = QStringLiteral("{\n  \"setting1\": \"value1\",\n  \"setting2\": 123\n}");

// Ties an objective to the rich text shown under the objective buttons.
struct OptionText {
    ModelOption option;
    const char *description;
};

// The order matters: _on_model_option_select takes an entry by position, not by its option field.
// It must stay in step with the buttons and flags arrays there, or an objective would show another
// one's description.
const OptionText OPTION_DESCRIPTIONS[] = {
    {ModelOption::PREDICT_OBJECTIVE,
     "<b>Objective-based prediction</b> involves using specific objectives to make predictions about future outcomes "
     "or events. There are two techniques. In classification, the predicted variable is assigned to one of several "
     "predefined classes or labels, while regression predicts a numerical value for a continuous variable. You can "
     "view and edit the detected technique in the advanced section below."},
    {ModelOption::TIME_SERIES,
     "<b>Time series forecasting</b> is a statistical technique that involves using historical data to make "
     "predictions about future values in a time series. It is based on the assumption that future values in the "
     "series will exhibit similar patterns and trends as observed in the past. The goal is to identify and model "
     "these patterns to accurately forecast future values."},
    {ModelOption::ANOMALY,
     "<b>Anomaly detection</b> is a technique used to identify and flag unusual or rare events or observations in a "
     "dataset. It involves detecting data points that deviate significantly from the expected or normal behavior of "
     "the system, which can be useful in identifying potential errors, fraud, or security breaches."},
    {ModelOption::CLUSTERING,
     "<b>Segmentation</b>, also known as clustering, is a process of dividing a dataset into groups or segments based "
     "on similarities or differences among the data points. The goal is to group similar data points together and to "
     "separate dissimilar ones, allowing for more targeted analysis or decision-making. This technique is commonly "
     "used in customer segmentation and market research."},
};

// A parsed literal as a JSON value: text keys only, tuples and sets as lists; what JSON
// cannot hold is refused with its Python form.
QVariant to_json_value(const PyValue &v)
{
    using K = PyValue::Kind;
    // Each case returns or throws, except the kinds that break out to the final throw. Containers
    // recurse, so one bad value deep inside a list or dictionary refuses the whole literal, and
    // the exception text names that inner value.
    switch (v.kind) {
    // A nullptr variant is Qt's form of JSON null, so None survives as a value of its own list
    // slot or key.
    case K::None: return QVariant::fromValue(nullptr);
    case K::Bool: return v.b;
    case K::Int: return QVariant::fromValue(qlonglong(v.i));
    case K::Float:
        // JSON has no form for infinity or NaN, so such a float is refused here and not altered on
        // the way.
        if (!std::isfinite(v.real))
            throw std::invalid_argument(velmoracore::py_value_repr(v).toStdString());
        return v.real;
    case K::Str: return v.str;
    // All three become a JSON array in the order of v.items: the tuple (1, 2) travels as [1, 2],
    // and the far side cannot tell which kind was typed.
    case K::List:
    case K::Tuple:
    case K::Set: {
        QVariantList out;
        for (const PyValue &e : v.items)
            out.append(to_json_value(e));
        return out;
    }
    case K::Dict: {
        QVariantMap out;
        // QVariantMap sorts by key, so the order typed is lost: {"b": 1, "a": 2} comes out with a
        // before b. Inserting a key again replaces its earlier value.
        for (const auto &[key, value] : v.entries) {
            // JSON object keys are strings. {1: 2} is refused and not turned into {"1": 2}, which
            // would be a different key for the receiver.
            if (key.kind != K::Str)
                throw std::invalid_argument(("the key " + velmoracore::py_value_repr(key) + " (keys must be texts)").toStdString());
            out.insert(key.str, to_json_value(value));
        }
        return out;
    }
    // These parse as Python literals but have no JSON counterpart, so they fall through to the
    // throw after the switch.
    case K::Bytes:
    case K::Complex:
    case K::Ellipsis: break;
    }
    throw std::invalid_argument(velmoracore::py_value_repr(v).toStdString());
}

// Each word's first character in title case and the rest in lower case.
QString capitalised_words(QString text)
{
    // Underscores count as word breaks: "sales_2024 TOTAL" becomes "Sales 2024 Total". Runs of
    // blanks shrink to one, and leading and trailing blanks vanish.
    text.replace(u'_', u' ');
    // Skipping empty parts guarantees that each word has a character, which cps.first() and the
    // size minus one below depend on.
    QStringList words = text.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
    for (QString &w : words) {
        // Works on code points, not UTF-16 units, so a first character stored as a surrogate pair
        // is not cut in half.
        const QList<uint> cps = w.toUcs4();
        // Title case differs from upper case for a few letters: the single character ǆ becomes ǅ,
        // not Ǆ.
        const char32_t first = QChar::toTitleCase(char32_t(cps.first()));
        w = QString::fromUcs4(&first, 1) +
            QString::fromUcs4(reinterpret_cast<const char32_t *>(cps.constData() + 1), cps.size() - 1).toLower();
    }
    return words.join(u' ');
}

} // namespace

// The order of the steps counts: the form is built first, the members the combos read are set
// next, the combos are filled, the signals are connected, the room for hidden rows is reserved,
// and the objective is selected last.
BuildModelDialog::BuildModelDialog(QWidget *parent, velmoracore::WorksheetManager &wsm_, const QString &tab_name_,
                                   std::optional<ModelOption> initial_model_option,
                                   std::optional<QStringList> selected_column_list_,
                                   std::optional<QList<velmoracore::ExperimentService>> experiment_services_)
    : VMRDialog(parent), ui(std::make_unique<Ui_build_model_dialog>()), wsm(&wsm_)
{
    ui->setupUi(this);
    // The constructor arguments are moved into the members, so everything after this must read the
    // members. They have to be set before the combos are filled, since filling reads
    // experiment_services and selected_column_list.
    experiment_services = std::move(experiment_services_);
    time_sampling_requested = false;
    tab_name = tab_name_;
    selected_column_list = std::move(selected_column_list_);

    connect(ui->advanced_button, &QToolButton::pressed, this, [this] { run_ui_guarded([this] { _on_advanced_button(); }); });
    change_font_size(ui->advanced_button, FontChange{.increment_size = 1});

    // Without a requested objective the dialog starts on prediction. _initialize_model_option
    // later selects whatever is stored here.
    _current_model_option = initial_model_option.value_or(ModelOption::PREDICT_OBJECTIVE);
    _selected_model_button_style =
        QStringLiteral("border-width: 2px; border-style: solid; border-color: rgb(102, 153, 255);");

    // Filled before their change signals are connected: filling runs no change handler.
    _populate_modelling_type_combo();
    _populate_target_combo();
    _populate_date_column_combo();
    _populate_experiment_services_combo();

    // Turns a member function without parameters into a slot run under run_ui_guarded. The
    // returned lambda holds its own copies of this and the member pointer, so it outlives this
    // helper. It takes no arguments, so Qt drops the index or text that the signals carry.
    auto guarded = [this](auto member) { return [this, member] { run_ui_guarded([this, member] { (this->*member)(); }); }; };
    connect(ui->target_combo, &QComboBox::currentIndexChanged, this, guarded(&BuildModelDialog::_on_target_combo_changed));
    connect(ui->modeling_type_combo, &QComboBox::currentIndexChanged, this,
            guarded(&BuildModelDialog::_on_modeling_type_combo_changed));
    connect(ui->model_name_edit, &QLineEdit::textChanged, this, guarded(&BuildModelDialog::_on_model_name_edit_changed));
    connect(ui->date_column_combo, &QComboBox::currentIndexChanged, this,
            guarded(&BuildModelDialog::_on_date_column_combo_changed));
    for (QToolButton *b : {ui->target_help_button, ui->date_help_button, ui->num_segments_help_button,
                           ui->modeling_type_help_button, ui->limit_models_help_button, ui->training_samples_help_button,
                           ui->build_excel_help_button, ui->log_experiment_help_button, ui->explain_help_button,
                           ui->fairness_help_button, ui->gpu_help_button, ui->feature_selection_help_button,
                           ui->setup_params_help_button, ui->tune_params_help_button})
        connect(b, &QToolButton::clicked, this, [this, b] { run_ui_guarded([this, b] { _on_help_button(b); }); });
    // Local to the constructor: the connections below must copy what they need from it and may not
    // refer to it later.
    const std::pair<QPushButton *, ModelOption> objective_buttons[] = {
        {ui->model_option_predict_objective_button, ModelOption::PREDICT_OBJECTIVE},
        {ui->model_option_time_series_button, ModelOption::TIME_SERIES},
        {ui->model_option_anomaly_detection_button, ModelOption::ANOMALY},
        {ui->model_option_clustering_button, ModelOption::CLUSTERING}};
    // The init-capture copies the option into each slot. A reference to the loop's binding would
    // dangle once the constructor returns.
    for (const auto &[button, option] : objective_buttons)
        connect(button, &QPushButton::clicked, this,
                [this, option = option] { run_ui_guarded([this, option] { _on_model_option_select(option); }); });

    _update_limit_models_button_help();

    connect(ui->limit_models_select_button, &QToolButton::clicked, this,
            guarded(&BuildModelDialog::_on_limit_models_select_button));
    connect(ui->fairness_lookup_button, &QToolButton::clicked, this, guarded(&BuildModelDialog::_on_fairness_lookup_button));
    connect(ui->setup_params_edit_button, &QToolButton::clicked, this,
            guarded(&BuildModelDialog::_on_setup_params_edit_button));
    connect(ui->tune_params_edit_button, &QToolButton::clicked, this,
            guarded(&BuildModelDialog::_on_tune_params_edit_button));

    // The upper bound of the training samples. accept reads the row count again and does not rely
    // on this value.
    const qint64 rows = wsm->ws.df.num_rows();
    // QIntValidator works with int while the row count is 64 bits wide, so the bound is capped at
    // INT_MAX before the cast. The edit is the validator's parent and deletes it.
    ui->training_samples_edit->setValidator(new QIntValidator(1, int(std::min<qint64>(rows, INT_MAX)), ui->training_samples_edit));
    // Proposes the recommended size, or all the rows when the data has fewer than that.
    ui->training_samples_edit->setText(QString::number(std::min(rows, AppDef::RECOMMENDED_TRAINING_SIZE)));
    ui->excel_rows_edit->setText(QString::number(AppDef::RECOMMENDED_EXCEL_ROWS_TO_EXPORT_IN_MODEL));
    ui->excel_rows_edit->setValidator(new QIntValidator(1, int(CoreDef::MAX_EXCEL_ROWS), ui->excel_rows_edit));
    ui->number_of_clusters_spinbox->setValue(CoreDef::MODEL_BUILD_DEFAULT_NUM_CLUSTERS);

    // Must run before the objective is selected: it shows and hides rows just to measure them, and
    // the selection then sets the visibility that really applies.
    _keep_place_across_objectives();
    _initialize_model_option();
    // Prediction and time series get no name from the selection itself, so a dialog opened for a
    // given objective is named here. For anomaly and segmentation this sets the same name again.
    if (initial_model_option)
        _auto_set_model_name_with_target_column_name();
    // Hidden after the measuring and selecting above. From here on _on_advanced_button decides
    // whether it shows, following the arrow on its button.
    ui->advanced_frame->hide();
    adjustSize();
}

// Defined here and not in the class, because destroying the form object needs its complete type.
BuildModelDialog::~BuildModelDialog() = default;

// ---------------------------------------------------------------------------------------------
// answers

std::optional<ModelType> BuildModelDialog::get_model_type() const
{
    // Prediction is the one objective that leaves the type open: the technique combo decides
    // between regression and classification. The other three each map to one fixed type.
    switch (_get_model_option()) {
    case ModelOption::PREDICT_OBJECTIVE: {
        const QVariant data = ui->modeling_type_combo->currentData();
        // The stored type is checked because value() on a variant of another type, such as the
        // invalid one of a combo without a current item, would return a default ModelType that
        // looks like a real answer.
        if (data.metaType() == QMetaType::fromType<ModelType>())
            return data.value<ModelType>();
        return std::nullopt;
    }
    case ModelOption::TIME_SERIES: return ModelType::TIME_SERIES;
    case ModelOption::ANOMALY: return ModelType::ANOMALY;
    case ModelOption::CLUSTERING: return ModelType::CLUSTERING;
    }
    // Reached when the option is none of the enumerators. _get_model_type_info turns the missing
    // type into an error.
    return std::nullopt;
}

static std::optional<QString> column_of(const QComboBox *combo)
{
    // Reads the item's data and not its text, so a column that happens to be named "Please select"
    // still counts as a choice. An item without data, or with an empty name, means no column.
    const QVariant data = combo->currentData();
    if (!data.isValid() || data.toString().isEmpty())
        return std::nullopt;
    return data.toString();
}

std::optional<QString> BuildModelDialog::get_selected_target_column() const { return column_of(ui->target_combo); }
std::optional<QString> BuildModelDialog::get_selected_date_column() const { return column_of(ui->date_column_combo); }

// The percentage counts only while the box is ticked. _set_feature_selection_visibility clears the
// tick for objectives other than prediction, so those yield no value here.
std::optional<int> BuildModelDialog::get_feature_selection_top_percent() const
{
    if (ui->feature_selection_check->isChecked())
        return ui->feature_selection_spinbox->value();
    return std::nullopt;
}

QString BuildModelDialog::get_limit_to_models() const
{
    // The answer comes from whichever of the two widgets the objective shows: one algorithm code
    // from the combo, or the comma-separated text of the edit, for example "lr, rf". This choice
    // must match the one in _on_model_option_select.
    const ModelOption option = _get_model_option();
    if (option == ModelOption::ANOMALY || option == ModelOption::CLUSTERING)
        return ui->limit_models_combo->currentData().toString();
    return ui->limit_models_edit->text();
}

// Turns the text of a parameters field into a map ready for JSON. Both getters share it and differ
// just in the field and the message, and each kind of failure leaves as a ParamsParseError.
std::optional<QVariantMap> BuildModelDialog::parse_params_text(const QString &text, const QString &failure_message)
{
    // An empty field means no parameters at all, which differs from "{}": that parses and gives an
    // empty map. Blanks alone are not empty and go to the parser.
    if (text.isEmpty())
        return std::nullopt;
    PyValue value;
    try {
        // The parser's own message goes into the details, while the caller's message with its
        // example stays the headline.
        value = velmoracore::parse_python_literal(text);
    } catch (const velmoracore::VMRError &e) {
        throw ParamsParseError(failure_message, e.message());
    }
    // A literal may parse well and still be no dictionary: "[1, 2]" or "5" is refused here.
    if (value.kind != PyValue::Kind::Dict)
        throw ParamsParseError(failure_message, QStringLiteral("The text is not a dictionary."));
    try {
        // The value is known to be a dictionary, so the conversion yields a QVariantMap and
        // toMap() returns its contents. Any part JSON cannot hold arrives below as
        // std::invalid_argument.
        return to_json_value(value).toMap();
    } catch (const std::invalid_argument &e) {
        const QString what = QString::fromStdString(e.what());
        throw ParamsParseError(failure_message + QStringLiteral("\n\nThe value %1 cannot be passed to the Cloud Worker.").arg(what),
                               QStringLiteral("Parameters travel as JSON: texts, numbers, True, False, None, lists "
                                              "and dictionaries with text keys."));
    }
}

std::optional<QVariantMap> BuildModelDialog::get_setup_params() const
{
    return parse_params_text(ui->setup_params_line_edit->text(), SETUP_PARAMS_MSG);
}

std::optional<QVariantMap> BuildModelDialog::get_tune_params() const
{
    return parse_params_text(ui->tune_params_line_edit->text(), TUNE_PARAMS_MSG);
}

// Checks the answers one after the other and stops at the first problem. The base class's accept
// is reached only when all checks pass, so a refusal leaves the dialog open with its entries.
void BuildModelDialog::accept()
{
    run_ui_guarded([this] {
        // Returns nothing, which lets each check report and leave the guarded lambda in a single
        // return statement.
        auto refuse = [this](const QString &msg, const QString &details = {}) {
            velmora::MsgBoxErrorArgs args;
            args.user_error = true;
            args.details = details;
            alerts->error(msg, args);
        };
        const qint64 rows = wsm->ws.df.num_rows();
        // Comes before the sample check, whose range from 1 to the row count would be empty
        // without rows.
        if (rows <= 0)
            return refuse(NO_ROWS_MSG);
        bool ok = false;
        // The validator does not replace this check, since it lets unfinished input such as an
        // empty field stand. toLongLong reads in the C locale, so "1,000" also sets ok to false.
        const qint64 train = ui->training_samples_edit->text().trimmed().toLongLong(&ok);
        if (!ok || train < 1 || train > rows)
            return refuse(QStringLiteral("Training samples must be a whole number from 1 to %1.").arg(rows));
        // The row limit is examined only when a workbook is wanted; with the box clear, whatever
        // the field holds is ignored.
        if (ui->build_excel_check->isChecked()) {
            const qint64 xl = ui->excel_rows_edit->text().trimmed().toLongLong(&ok);
            if (!ok || xl < 1 || xl > CoreDef::MAX_EXCEL_ROWS)
                return refuse(QStringLiteral("Excel rows must be a whole number from 1 to %1.").arg(CoreDef::MAX_EXCEL_ROWS));
        }
        // Both texts are parsed just to find errors now, and the results are dropped. The getters
        // parse again when called after the dialog closes. Setup is tried first, so its error is
        // the one shown if both are bad.
        try {
            (void)get_setup_params();
            (void)get_tune_params();
        } catch (const ParamsParseError &e) {
            return refuse(e.message(), e.details);
        }
        // Calls the base version by name; calling accept() here would start the checks over again
        // without end.
        VMRDialog::accept();
    });
}

// ---------------------------------------------------------------------------------------------
// objectives and option rows

void BuildModelDialog::_keep_place_across_objectives()
{
    // The rows above keep the room of the objective that shows most of them (time series: the
    // date and the target), and the description the room of the longest, so choosing another
    // objective never moves OK under the pointer; the model's description box takes what is left.
    _set_date_column_visibility(true);
    _set_target_visibility(true);
    // Date and target were just shown and the clusters are hidden, because a layout's size hint
    // leaves hidden widgets out. The measurement on the next line depends on this state.
    _set_number_of_clusters_visibility(false);
    ui->target_widget->setMinimumHeight(ui->target_widget->sizeHint().height());
    // All the descriptions are handed over, since which one is tallest depends on how the label
    // wraps them.
    QStringList descriptions;
    for (const OptionText &o : OPTION_DESCRIPTIONS)
        descriptions << QString::fromUtf8(o.description);
    PlaceKeeper::keep_room_of_tallest(ui->model_option_description_label, descriptions);
    // In the advanced section, the options of one objective keep their room under the others, and
    // the algorithms' picker and their list take turns in one place.
    for (QWidget *w : std::initializer_list<QWidget *>{
             ui->build_excel_widget, ui->build_excel_help_button, ui->feature_selection_widget,
             ui->feature_selection_help_button, ui->fairness_label, ui->fairness_features_edit, ui->fairness_lookup_button,
             ui->fairness_help_button, ui->modeling_type_combo, ui->modeling_type_label, ui->modeling_type_help_button})
        PlaceKeeper::keep_room_when_hidden(w);
    PlaceKeeper::take_turns({ui->limit_models_with_pick_widget, ui->limit_models_with_combo_widget});
}

void BuildModelDialog::_initialize_model_option()
{
    // The button's click would run only this selection; calling it directly lets a failure
    // during construction reach the opener.
    switch (_current_model_option) {
    case ModelOption::PREDICT_OBJECTIVE:
    case ModelOption::TIME_SERIES:
    case ModelOption::ANOMALY:
    case ModelOption::CLUSTERING: _on_model_option_select(_current_model_option); break;
    }
}

// Brings the form in line with an objective; the objective buttons and the constructor both come
// through here. Repeating it for the same objective is allowed, but it refills the algorithm combo
// and renames the model for anomaly and segmentation.
void BuildModelDialog::_on_model_option_select(ModelOption model_option)
{
    // Stored first, because steps further down, such as the automatic model name, read the current
    // objective and not the parameter.
    _current_model_option = model_option;
    QPushButton *buttons[] = {ui->model_option_predict_objective_button, ui->model_option_time_series_button,
                              ui->model_option_anomaly_detection_button, ui->model_option_clustering_button};
    // Clears the frame from all four buttons, so the one styled below is the only one marked as
    // chosen.
    for (QPushButton *b : buttons)
        b->setStyleSheet(QString());
    const bool prediction = model_option == ModelOption::PREDICT_OBJECTIVE;
    _set_build_excel_visibility(prediction);
    _set_feature_selection_visibility(prediction);
    _set_fairness_visibility(prediction);
    _set_modelling_type_visibility(prediction);
    const bool time_series = model_option == ModelOption::TIME_SERIES;
    _set_date_column_visibility(time_series);
    const bool anomaly = model_option == ModelOption::ANOMALY;
    const bool segmentation = model_option == ModelOption::CLUSTERING;
    _set_number_of_clusters_visibility(segmentation);
    // Prediction and time series both forecast a column, so both need the target. Anomaly
    // detection and segmentation work without one.
    _set_target_visibility(prediction || time_series);
    if (prediction || time_series) {
        ui->limit_models_label->setText(QStringLiteral("Limit models to:"));
        _show_limit_models_selection_with_picker();
    } else {
        // These two objectives take a single algorithm from a combo, hence the other label and
        // widget. The combo is refilled each time because its list and its default entry depend on
        // the objective.
        ui->limit_models_label->setText(QStringLiteral("Algorithm:"));
        _show_limit_models_selection_with_combo();
        _refresh_limit_models_combo();
        _auto_set_model_name_with_target_column_name();
    }
    // The same order as buttons and OPTION_DESCRIPTIONS, so one index serves all three. For
    // TIME_SERIES the flags are false, true, false, false, chosen becomes 1, and the second button
    // and second description are used.
    const bool flags[] = {prediction, time_series, anomaly, segmentation};
    int chosen = -1;
    for (int i = 0; i < 4; ++i)
        if (flags[i]) {
            chosen = i;
            break;
        }
    // An option outside the four would leave chosen at -1, which must not be used as an index.
    if (chosen < 0)
        throw velmoracore::ValueError(QStringLiteral("Unknown model option ") + model_option_value(model_option));
    buttons[chosen]->setStyleSheet(_selected_model_button_style);
    ui->model_option_description_label->setText(QString::fromUtf8(OPTION_DESCRIPTIONS[chosen].description));
    // The algorithm help follows the objective too, so it never lists another type's algorithms.
    _update_limit_models_button_help();
    adjustSize();
}

void BuildModelDialog::_set_target_visibility(bool visible)
{
    ui->target_label->setVisible(visible);
    ui->target_column_widget->setVisible(visible);
}

void BuildModelDialog::_set_date_column_visibility(bool visible)
{
    ui->date_column_label->setVisible(visible);
    ui->date_column_widget->setVisible(visible);
}

void BuildModelDialog::_set_number_of_clusters_visibility(bool visible)
{
    ui->number_of_clusters_label->setVisible(visible);
    ui->number_of_clusters_widget->setVisible(visible);
}

// Hiding leaves the combo's choice alone, so the technique is still there when the user returns to
// prediction.
void BuildModelDialog::_set_modelling_type_visibility(bool visible)
{
    ui->modeling_type_combo->setVisible(visible);
    ui->modeling_type_label->setVisible(visible);
    ui->modeling_type_help_button->setVisible(visible);
}

void BuildModelDialog::_set_fairness_visibility(bool visible)
{
    ui->fairness_label->setVisible(visible);
    ui->fairness_features_edit->setVisible(visible);
    ui->fairness_lookup_button->setVisible(visible);
    ui->fairness_help_button->setVisible(visible);
}

void BuildModelDialog::_set_build_excel_visibility(bool visible)
{
    ui->build_excel_widget->setVisible(visible);
    ui->build_excel_help_button->setVisible(visible);
}

// Does more than show or hide: the tick follows the visibility. Leaving prediction turns feature
// selection off, and selecting prediction turns it on again, even if the user had cleared it
// before.
void BuildModelDialog::_set_feature_selection_visibility(bool visible)
{
    ui->feature_selection_widget->setVisible(visible);
    ui->feature_selection_help_button->setVisible(visible);
    ui->feature_selection_check->setChecked(visible);
}

// ---------------------------------------------------------------------------------------------
// target, date column and technique

void BuildModelDialog::_populate_modelling_type_combo()
{
    // The items carry ModelType values, which get_model_type checks for and findData searches by.
    // Regression is added first and is therefore current until something selects the other.
    ui->modeling_type_combo->clear();
    ui->modeling_type_combo->addItem(QStringLiteral("Regression"), QVariant::fromValue(ModelType::REGRESSION));
    ui->modeling_type_combo->addItem(QStringLiteral("Classification"), QVariant::fromValue(ModelType::CLASSIFICATION));
}

// Splits the frame's columns between the two combos by dtype: a type whose name contains "time",
// such as datetime64[ns], belongs to the date combo, and the rest to the target combo. It appends
// without clearing, so it expects an empty combo.
static void fill_column_combo(QComboBox *combo, const velmoracore::DataFrame &df, bool time_columns,
                              const std::optional<QStringList> &selected)
{
    combo->addItem(PLEASE_SELECT);
    // Names and types are parallel lists: index i means the same column in both.
    const QStringList names = df.columns();
    const QStringList types = df.dtypes();
    for (int i = 0; i < names.size(); ++i) {
        if (types.at(i).contains(QLatin1String("time")) != time_columns)
            continue;
        // The name serves as both text and data; column_of reads the data. If several preselected
        // columns fit this combo, the last one in frame order ends up current.
        combo->addItem(names.at(i), names.at(i));
        // The item just added, not a text search, which a column named like the first item would fool.
        if (selected && selected->contains(names.at(i)))
            combo->setCurrentIndex(combo->count() - 1);
    }
}

void BuildModelDialog::_populate_target_combo()
{
    fill_column_combo(ui->target_combo, wsm->ws.df, false, selected_column_list);
}

void BuildModelDialog::_populate_date_column_combo()
{
    fill_column_combo(ui->date_column_combo, wsm->ws.df, true, selected_column_list);
}

// A type the combo does not list, such as TIME_SERIES, leaves the selection as it is. A real
// change of index fires the combo's signal, which refreshes the algorithm help.
void BuildModelDialog::_set_modelling_type_combo_selected_item(ModelType model_type)
{
    const int index = ui->modeling_type_combo->findData(QVariant::fromValue(model_type));
    if (index > -1)
        ui->modeling_type_combo->setCurrentIndex(index);
}

// Guesses the technique from the target's dtype and, where that does not settle it, from how many
// distinct values the column has. The user can still change the result in the combo.
void BuildModelDialog::_auto_set_modelling_type_with_target_column_name()
{
    const std::optional<QString> target = get_selected_target_column();
    // With no target there is nothing to inspect, so classification is selected.
    if (!target) {
        _set_modelling_type_combo_selected_item(ModelType::CLASSIFICATION);
        return;
    }
    const velmoracore::DataFrame &df = wsm->ws.df;
    // Object and bool columns hold labels, so they mean classification; float columns mean
    // regression. Neither needs the distinct count, which is taken only for the remaining types,
    // such as integers.
    const QString type = df.column(*target).dtype_name();
    // For the remaining types the line is drawn at 80 percent distinct values. An integer column
    // of 1000 rows with 799 distinct values gives classification; with 800 or more it gives
    // regression.
    ModelType guess;
    if (type.startsWith(QLatin1String("object")) || type.startsWith(QLatin1String("bool")))
        guess = ModelType::CLASSIFICATION;
    else if (type.startsWith(QLatin1String("float")))
        guess = ModelType::REGRESSION;
    else if (double(wsm->get_unique_values_count(*target)) < double(df.num_rows()) * 0.8)
        guess = ModelType::CLASSIFICATION;
    else
        guess = ModelType::REGRESSION;
    _set_modelling_type_combo_selected_item(guess);
}

void BuildModelDialog::_on_target_combo_changed()
{
    // Picking a target renames the model, replacing a name that was typed by hand.
    _auto_set_model_name_with_target_column_name();
    // The technique is a question for prediction alone; time series has its own fixed type.
    if (_get_model_option() == ModelOption::PREDICT_OBJECTIVE)
        _auto_set_modelling_type_with_target_column_name();
    // Comes last because it may ask a question and close the dialog through reject().
    _ask_for_time_sampling_if_needed();
}

void BuildModelDialog::_on_date_column_combo_changed() { _ask_for_time_sampling_if_needed(); }

// Regression and classification have different algorithm lists, so the help text has to follow the
// technique.
void BuildModelDialog::_on_modeling_type_combo_changed() { _update_limit_models_button_help(); }

void BuildModelDialog::_ask_for_time_sampling_if_needed()
{
    const std::optional<QString> date_column = get_selected_date_column();
    const std::optional<QString> target_column = get_selected_target_column();
    // Runs after each pick in either combo, so it waits quietly until both a date and a target are
    // chosen.
    if (!date_column || !target_column)
        return;
    // One row per date needs no summarizing, so the question is skipped.
    if (velmoracore::column_values_unique(wsm->ws.df.column(*date_column)))
        return;
    MsgBoxQuestionArgs args;
    args.title = QStringLiteral("Date column is not unique");
    args.buttons = alerts->Yes | alerts->No;
    args.default_button = alerts->Yes;
    const auto answer = alerts->question(
        QStringLiteral("Selected date column is not unique.\n\nWould you like to view summarization options for your "
                       "dataset? (E.g. daily, weekly, monthly etc.)"),
        args);
    if (answer != alerts->Yes)
        return;
    // Set before the dialog closes, so the opener can tell this rejection from a plain Cancel and
    // offer the summarization options.
    time_sampling_requested = true;
    reject();
}

// ---------------------------------------------------------------------------------------------
// algorithms

QString BuildModelDialog::algorithm_code(const QString &entry)
{
    // An algorithm entry is a code followed by " -" and a description: "rf - Random Forest" gives
    // "rf". The cut is at the first such mark, and an entry without one is taken whole as its
    // code.
    const qsizetype at = entry.indexOf(QLatin1String(" -"));
    return at < 0 ? entry : entry.left(at);
}

// Gives the display name and the algorithm entries for the current type. The picker, the combo and
// the help text all draw on it, so they agree on the list.
std::pair<QString, QStringList> BuildModelDialog::_get_model_type_info() const
{
    const std::optional<ModelType> type = get_model_type();
    if (type) {
        switch (*type) {
        case ModelType::CLASSIFICATION: return {QStringLiteral("Classification"), CoreDef::MODEL_CLASSIFICATION_ALGO_LIST};
        case ModelType::REGRESSION: return {QStringLiteral("Regression"), CoreDef::MODEL_REGRESSION_ALGO_LIST};
        case ModelType::ANOMALY: return {QStringLiteral("Anomaly Detection"), CoreDef::MODEL_ANOMALY_DETECTION_ALGO_LIST};
        case ModelType::CLUSTERING:
            return {QStringLiteral("Clustering (Segmentation)"), CoreDef::MODEL_CLUSTERING_ALGO_LIST};
        case ModelType::TIME_SERIES: return {QStringLiteral("Time Series Forecasting"), CoreDef::MODEL_TIME_SERIES_ALGO_LIST};
        }
    }
    // Reached when get_model_type has no answer, for instance when the technique combo has no
    // current item.
    throw velmoracore::VMRError(QStringLiteral("Model type is not implemented"), QStringLiteral("NotImplementedError"));
}

void BuildModelDialog::_show_limit_models_selection_with_picker()
{
    ui->limit_models_with_pick_widget->show();
    ui->limit_models_with_combo_widget->hide();
}

void BuildModelDialog::_show_limit_models_selection_with_combo()
{
    ui->limit_models_with_pick_widget->hide();
    ui->limit_models_with_combo_widget->show();
}

// Rebuilds the combo for the current type and selects a default. The objective must already be
// set, as both the list and the default depend on it.
void BuildModelDialog::_refresh_limit_models_combo()
{
    ui->limit_models_combo->clear();
    const std::optional<ModelType> type = get_model_type();
    QString default_code;
    if (type == ModelType::ANOMALY)
        default_code = QStringLiteral("iforest");
    else if (type == ModelType::CLUSTERING)
        default_code = QStringLiteral("kmeans");
    const QStringList entries = _get_model_type_info().second;
    int default_pos = -1;
    for (int i = 0; i < entries.size(); ++i) {
        // The user sees the full entry while the data holds just the code, which is what
        // get_limit_to_models returns.
        const QString code = algorithm_code(entries.at(i));
        ui->limit_models_combo->addItem(entries.at(i), code);
        if (!default_code.isEmpty() && code.contains(default_code))
            default_pos = i; // the last match wins
    }
    // If no code contains the default, the combo stays on its first entry.
    if (default_pos >= 0)
        ui->limit_models_combo->setCurrentIndex(default_pos);
}

void BuildModelDialog::_on_limit_models_select_button()
{
    const auto [description, entries] = _get_model_type_info();
    PickAnyValueDialog picker(this, entries, QStringLiteral("Pick ") + description + QStringLiteral(" AutoML Algorithms"));
    // Cancelling keeps the algorithms picked earlier; accepting replaces them all.
    if (picker.exec() != QDialog::Accepted)
        return;
    ui->limit_models_edit->clear();
    QString text;
    for (const QString &entry : picker.get_selected_items()) {
        // The separator goes in front of each code but the first, so picking two entries gives
        // text such as "lr, rf" with nothing trailing.
        if (!text.isEmpty())
            text += QStringLiteral(", ");
        text += algorithm_code(entry);
    }
    ui->limit_models_edit->setText(text);
}

// The tooltip is also the text of the help box, since _on_help_button shows the clicked button's
// tooltip. Updating it here therefore keeps both current.
void BuildModelDialog::_update_limit_models_button_help()
{
    const auto [description, entries] = _get_model_type_info();
    ui->limit_models_help_button->setToolTip(
        QStringLiteral("You can limit AI models to selected ones to speed up model building.\n\n") + description +
        QStringLiteral(" AutoML Algorithms:\n") + entries.join(u'\n'));
}

// ---------------------------------------------------------------------------------------------
// advanced options

bool BuildModelDialog::advanced_options_on() const { return ui->advanced_button->arrowType() == Qt::DownArrow; }

void BuildModelDialog::_populate_experiment_services_combo()
{
    ui->experiment_svc_combo->clear();
    // No list and an empty list are treated alike: the whole row is hidden and the combo stays
    // empty.
    if (!experiment_services || experiment_services->isEmpty()) {
        ui->experiment_svc_widget->hide();
        return;
    }
    ui->experiment_svc_widget->show();
    // The local entry carries an invalid variant where the others carry their ExperimentService,
    // so a reader of currentData() can tell that no service was chosen.
    ui->experiment_svc_combo->addItem(QStringLiteral("[cloud worker local mlflow]"), QVariant());
    for (const velmoracore::ExperimentService &svc : *experiment_services)
        ui->experiment_svc_combo->addItem(svc.name, QVariant::fromValue(svc));
}

void BuildModelDialog::_on_advanced_button()
{
    // The arrow itself stores whether the section is open; there is no separate flag. It is
    // flipped first, so the next line reads the new state and shows or hides the frame to match.
    ui->advanced_button->setArrowType(advanced_options_on() ? Qt::RightArrow : Qt::DownArrow);
    ui->advanced_frame->setVisible(advanced_options_on());
    adjustSize();
}

// Edits a one-line field in a larger multi-line box. Nothing is parsed here: a mistake in the text
// surfaces when accept runs the getters.
void BuildModelDialog::_edit_params(QLineEdit *edit, const QString &title, const QString &label)
{
    const QString text = edit->text().isEmpty() ? PARAMS_TEMPLATE : edit->text();
    bool ok = false;
    const QString edited = QInputDialog::getMultiLineText(this, title, label, text, &ok);
    // ok separates Cancel, which leaves the field alone, from accepting an emptied box, which
    // clears it so that no parameters are sent.
    if (ok)
        edit->setText(edited);
}

void BuildModelDialog::_on_setup_params_edit_button()
{
    _edit_params(ui->setup_params_line_edit, QStringLiteral("Customize AutoML Setup"),
                 QStringLiteral("Custom AutoML setup parameters:"));
}

void BuildModelDialog::_on_tune_params_edit_button()
{
    _edit_params(ui->tune_params_line_edit, QStringLiteral("Customize AutoML Tuning"),
                 QStringLiteral("Custom AutoML tuning parameters:"));
}

void BuildModelDialog::_on_fairness_lookup_button()
{
    PickAnyValueDialog picker(this, wsm->ws.df.columns(), QStringLiteral("Sensitive columns for fairness analysis"));
    if (picker.exec() != QDialog::Accepted)
        return;
    ui->fairness_features_edit->clear();
    QString text;
    for (const QString &name : picker.get_selected_items()) {
        // The names are joined with commas into one text, so a name with a comma in it would read
        // as two columns. Such a name is reported and skipped, and the other picks are still
        // taken.
        if (name.contains(u',')) {
            MsgBoxErrorArgs args;
            args.user_error = true;
            alerts->error(QStringLiteral("Selected column [") + name +
                              QStringLiteral("] cannot have comma (,) in it.\n\nPlease rename column to remove comma and add again."),
                          args);
            continue;
        }
        if (!text.isEmpty())
            text += QStringLiteral(", ");
        text += name;
    }
    ui->fairness_features_edit->setText(text);
}

// ---------------------------------------------------------------------------------------------
// model name and help

void BuildModelDialog::_auto_set_model_name_with_target_column_name()
{
    // Composes the raw name and leaves spelling to capitalised_words. A tab "sales_q1" with the
    // target "total_price" gives "Sales Q1 Total Price"; without a target it gives "Sales Q1
    // Prediction".
    QString raw;
    if (_current_model_option == ModelOption::ANOMALY) {
        raw = tab_name + QStringLiteral(" Anomaly");
    } else if (_current_model_option == ModelOption::CLUSTERING) {
        raw = tab_name + QStringLiteral(" Segmentation");
    } else {
        const std::optional<QString> target = get_selected_target_column();
        raw = target && !target->isEmpty() ? tab_name + u' ' + *target : tab_name + QStringLiteral(" prediction");
    }
    // When the text changes, the edit's signal runs _on_model_name_edit_changed, so the experiment
    // name follows without a separate call.
    ui->model_name_edit->setText(capitalised_words(raw));
}

void BuildModelDialog::_on_model_name_edit_changed()
{
    // Rebuilt on each change of the model name, so an experiment name typed by hand lasts until
    // the next one. The result looks like "Sales Prediction (user1)".
    ui->log_exp_name_edit->setText(ui->model_name_edit->text() + QStringLiteral(" (") +
                                   velmoracore::OSHelper::get_current_user_name() + u')');
}

// One handler serves all the help buttons: a button's tooltip doubles as its help text, so a new
// button needs just a tooltip and a place in the constructor's list.
void BuildModelDialog::_on_help_button(QToolButton *btn_clicked)
{
    MsgBoxArgs args;
    args.title = QStringLiteral("Help");
    alerts->information(btn_clicked->toolTip(), args);
}

} // namespace velmora
