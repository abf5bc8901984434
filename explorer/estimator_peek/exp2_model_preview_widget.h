#pragma once

#include "appdefs/number_format_util.h"
#include "core/cloud/api/api_def_model.h"
#include "core/cloud/model_meta.h"
#include "explorer/estimator_peek/exp2_model_preview_widget_events.h"
#include "forms/estimator_peek_form/estimator_peek_form.h"

#include <QWidget>

#include <memory>
#include <optional>
#include <vector>

namespace velmoracore {
class Logger;
}

namespace velmora {

// The summary of one registered model at one version: name, creation date, technique,
// algorithm, score, objective and inputs, with a version box (Default, Latest, Production,
// Staging and each numbered version). It loads nothing: its manager fetches and calls
// display; a version the user picks is announced through `events`. UI thread only.
class Exp2ModelPreviewWidget : public QWidget {
    Q_OBJECT
public:
    static constexpr int MAX_INPUTS_TEXT = 50;

    explicit Exp2ModelPreviewWidget(QWidget *parent);
    ~Exp2ModelPreviewWidget() override;

    velmoracore::Logger &logger;
    Ui_EstimatorPeekForm ui;
    std::unique_ptr<Exp2ModelPreviewWidgetEvents> events;
    NumberFormatUtil vmr_number_format_util{true};

    // Shows the pane (visible, enabled) with the model at that version.
    void display(const velmoracore::ModelMeta &model_meta, const velmoracore::ModelConfig &model_conf,
                 const std::optional<velmoracore::ModelVersionInfo> &version_info = std::nullopt);

    // The version of each entry of the version box, by position (none: "Default").
    std::vector<std::optional<velmoracore::ModelVersionInfo>> version_entries;

    void _create_event_handlers();
    void _on_model_version_combo_changed();
    void _populate_model_version_combo(const velmoracore::ModelMeta &model_meta,
                                       const std::optional<velmoracore::ModelVersionInfo> &selected_version_info = std::nullopt);
    // The inputs label's text for these columns.
    static QString inputs_text(const QStringList &input_columns);
};

} // namespace velmora
