#pragma once

#include "app/common_visuals/vmr_dialog.h"
#include "core/cloud/api/api_def_model.h"
#include "core/cloud/model_type.h"

#include <memory>
#include <optional>

class Ui_model_result_dialog;

namespace velmora {

// Tells a finished build's time and scores and offers the next steps as check boxes; the
// worksheet reads them from ui after OK and does the work.
class ModelResultDialog : public VMRDialog {
    Q_OBJECT
public:
    ModelResultDialog(QWidget *parent, const velmoracore::ModelConfig &model_config, qint64 total_seconds);
    ~ModelResultDialog() override;

    // "<name> model build is completed in[ N hours][ N minutes][ N seconds]."
    static QString build_time_sentence(const QString &model_name, qint64 total_seconds);
    // A classification score as a percentage with two decimals: the exact binary value of
    // score * 100, rounded half to even.
    static double percent_of(double score);

    std::unique_ptr<Ui_model_result_dialog> ui;
    velmoracore::ModelConfig model_config;
    qint64 total_seconds = 0;
    std::optional<velmoracore::ModelType> model_type;
    QString help_text;

    // The prediction cannot run where the worksheet runs its steps: it is not offered, and
    // the reason shows under its box (and as its tip).
    void refuse_predict(const QString &reason);

    void _on_xl_check();
    void _on_xl_path_button();
    void _on_help_button();
};

} // namespace velmora
