/*
 * Shows one model's details and lets the user pick a version of it. display fills the version
 * combo and the labels from the given metadata and configuration; a later pick goes from the combo
 * through version_entries to the events hub. Combo and version_entries run in parallel, entry i
 * describing row i, so both must be filled together and in the same order. Loading the
 * configuration of a picked version is left to whoever listens to the hub.
 */
#include "explorer/estimator_peek/exp2_model_preview_widget.h"

#include "app/bounded_text/text_bounds.h"

#include "core/base/log_manager.h"
#include "core/base/vmr_error.h"
#include "core/cloud/model_algorithm.h"
#include "core/cloud/model_type.h"

#include <QFontMetrics>
#include <QSignalBlocker>

#include <algorithm>

namespace velmora {

using velmoracore::ModelVersionInfo;

Exp2ModelPreviewWidget::Exp2ModelPreviewWidget(QWidget *parent) : QWidget(parent), logger(velmoracore::get_logger())
{
    ui.setupUi(this);
    _create_event_handlers();
    // The combo handler uses events unchecked, so nothing may change the combo's index between the
    // connect call and this line.
    events = std::make_unique<Exp2ModelPreviewWidgetEvents>();
}

Exp2ModelPreviewWidget::~Exp2ModelPreviewWidget() = default;

void Exp2ModelPreviewWidget::_create_event_handlers()
{
    connect(ui.model_version_combo, &QComboBox::currentIndexChanged, this,
            [this](int) { _on_model_version_combo_changed(); });
}

void Exp2ModelPreviewWidget::_on_model_version_combo_changed()
{
    const int i = ui.model_version_combo->currentIndex();
    // No selection (-1) and the "Default" row both come out as an empty optional, so listeners
    // treat them alike.
    const std::optional<ModelVersionInfo> v =
        i >= 0 && std::size_t(i) < version_entries.size() ? version_entries[std::size_t(i)] : std::nullopt;
    events->on_model_version_changed(v);
}

void Exp2ModelPreviewWidget::_populate_model_version_combo(const velmoracore::ModelMeta &model_meta,
                                                           const std::optional<ModelVersionInfo> &selected_version_info)
{
    QComboBox *box = ui.model_version_combo;
    // Filling an empty combo can move its current index, and so does the selection at the end;
    // unblocked, either would look like a pick by the user.
    const QSignalBlocker blocker(box); // refilling never announces a version
    box->clear();
    version_entries.clear();
    // The one place that adds a row, which keeps version_entries and the combo at equal length.
    auto add = [&](const QString &text, const std::optional<ModelVersionInfo> &v) {
        version_entries.push_back(v);
        box->addItem(text, v ? QVariant(v->version_tag) : QVariant());
    };
    // Sorted as a copy, so the caller's metadata keeps its order.
    QList<velmoracore::ModelMetaVersion> versions = model_meta.model_versions;
    // Highest id first; numeric ids compare as numbers.
    std::stable_sort(versions.begin(), versions.end(), [](const auto &a, const auto &b) {
        // Ids "2", "10" and "9" come out as 10, 9, 2; compared as text they would be 9, 2, 10.
        // Equal ids keep their listed order.
        bool ok_a = false, ok_b = false;
        const double na = a.id.toDouble(&ok_a), nb = b.id.toDouble(&ok_b);
        if (ok_a && ok_b)
            return na > nb;
        return a.id > b.id;
    });
    add(QStringLiteral("Default"), std::nullopt);
    if (!versions.isEmpty()) {
        // The label names the highest version's tag, but the entry holds create_latest(), not that
        // version. With versions 3, 2, 1, production 2 and no staging, the rows are Default,
        // Latest, Production, 3, 2, 1, which puts version 2 itself at index 4.
        add(QStringLiteral("Latest (") + versions.first().to_model_version_info().version_tag + QLatin1Char(')'),
            ModelVersionInfo::create_latest());
        if (model_meta.production_version)
            add(QStringLiteral("Production (v") + model_meta.production_version->version + QLatin1Char(')'),
                ModelVersionInfo::create_production());
        if (model_meta.staging_version)
            add(QStringLiteral("Staging (v") + model_meta.staging_version->version + QLatin1Char(')'),
                ModelVersionInfo::create_staging());
        for (const auto &v : versions) {
            const ModelVersionInfo info = v.to_model_version_info();
            add(info.version_tag, info);
        }
        if (selected_version_info) {
            for (std::size_t i = 0; i < version_entries.size(); ++i) {
                // Compared by tag, and the first match wins, so the rows above the plain versions
                // take precedence. "Default" has no entry to compare and is skipped. With no match
                // the index is not set here.
                if (version_entries[i] && version_entries[i]->version_tag == selected_version_info->version_tag) {
                    box->setCurrentIndex(int(i));
                    break;
                }
            }
        }
    }
}

// One column gives "1 column (a)", three give "3 columns (a, b, c)". The number counts all columns
// even when the list of names is cut.
QString Exp2ModelPreviewWidget::inputs_text(const QStringList &input_columns)
{
    const qsizetype n = input_columns.size();
    if (n == 0)
        return QStringLiteral("None");
    QString list = input_columns.join(QStringLiteral(", "));
    // Cut between characters as they are drawn: half an emoji draws as a stray box.
    if (list.size() > MAX_INPUTS_TEXT)
        list = list.left(TextBounds::fitting(list, MAX_INPUTS_TEXT, MAX_INPUTS_TEXT)) + QStringLiteral(" ...");
    return QString::number(n) + QStringLiteral(" column") + (n == 1 ? QString() : QStringLiteral("s")) +
           QStringLiteral(" (") + list + QLatin1Char(')');
}

void Exp2ModelPreviewWidget::display(const velmoracore::ModelMeta &model_meta, const velmoracore::ModelConfig &model_conf,
                                     const std::optional<ModelVersionInfo> &version_info)
{
    setVisible(true);
    setEnabled(true);
    // Emits nothing, so a listener may call display from its version handler without being called
    // again.
    _populate_model_version_combo(model_meta, version_info);
    ui.model_name_value_label->setText(model_conf.model_name);
    try {
        if (model_conf.version_name && !model_conf.version_name->isEmpty())
            ui.build_date_value_label->setText(model_conf.version_name->left(10).replace(QLatin1Char('_'), QLatin1Char('-')));
    } catch (const std::exception &) {
        logger.warning(QStringLiteral("Couldn't convert to date string\n") + velmoracore::Err::get_err_traceback());
    }
    const QString &pt = model_conf.problem_type;
    // "CLASSIFICATION" and "classification" both read "Classification"; an empty type gives an
    // empty label.
    ui.technique_value_label->setText(pt.left(1).toUpper() + pt.mid(1).toLower());
    // A problem type names its type in any letter case, as the technique label reads it.
    const std::optional<velmoracore::ModelType> model_type = velmoracore::model_type_get_from_str(pt.toUpper());
    // A score of 0.9234 reads "92.34%" for classification. Other types, and a type that is not
    // recognized, go to the general number format; a missing score leaves the label empty here and
    // is passed on there as an empty QVariant.
    if (model_type == velmoracore::ModelType::CLASSIFICATION)
        ui.score_value_label->setText(model_conf.score ? QString::number(*model_conf.score * 100, 'f', 2) + QLatin1Char('%')
                                                       : QString());
    else
        ui.score_value_label->setText(
            vmr_number_format_util.format_number(model_conf.score ? QVariant(*model_conf.score) : QVariant()));
    try {
        // The lookup needs both the type and the final model's name. An exception from it is
        // logged, so the labels below are still filled.
        if (model_type && model_conf.final_model)
            if (const auto algorithm = velmoracore::ModelAlgorithm::find(*model_conf.final_model, *model_type))
                ui.algoritm_value_label->setText(algorithm->long_name);
    } catch (const std::exception &) {
        logger.warning(QStringLiteral("Couldn't get algorithm from model conf\n") + velmoracore::Err::get_err_traceback());
    }
    // The objective is a column's name, which may be long: a start that fits beside its caption.
    const QFontMetrics metrics = ui.target_value_label->fontMetrics();
    // The width is measured in the label's own font: at an average character width of 7 pixels the
    // limit is 280. A missing target counts as empty text.
    ui.target_value_label->setText(TextBounds::fitted(model_conf.target.value_or(QString()), metrics, 40 * metrics.averageCharWidth()));
    ui.inputs_value_label->setText(inputs_text(model_conf.input_columns));
}

} // namespace velmora
