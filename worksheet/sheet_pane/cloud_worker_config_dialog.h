#pragma once

#include "core/base/records_fwd.h"
#include "core/data/sampling_settings.h"

#include <QDialog>

#include <functional>
#include <optional>

class QComboBox;

namespace velmora {

enum class CloudWorkerConfigTask;

// The Cloud Worker configuration dialog of a worksheet, in its least form until its own
// module lands: the task's title, a Cloud Worker choice (none, the worksheet's, the local
// one), and OK, Reload, Replicate and Cancel. OK, Reload and Replicate accept and then call
// on_ok with the dialog inside the modal loop; the source and the sampling stay as given.
class CloudWorkerConfigDialog : public QDialog {
public:
    using OnOk = std::function<void(CloudWorkerConfigDialog *)>;
    CloudWorkerConfigDialog(QWidget *parent, OnOk on_cloud_worker_config_ok, int parent_tab_id,
                            velmoracore::ConnConfPtr conn_conf,
                            std::optional<velmoracore::SamplingSettings> sampling_settings, CloudWorkerConfigTask task,
                            velmoracore::CloudNodePtr node, std::optional<int> worker_id);

    velmoracore::CloudNodePtr get_selected_node() const;
    std::optional<velmoracore::SamplingSettings> get_selected_sampling_settings() const { return sampling_settings; }
    // OK, Reload and Replicate as the buttons press them.
    void ok(bool reload = false, bool replicate = false);

    OnOk on_cloud_worker_config_ok;
    int parent_tab_id = -1;
    velmoracore::ConnConfPtr conn_conf;
    std::optional<velmoracore::SamplingSettings> sampling_settings;
    CloudWorkerConfigTask task;
    velmoracore::CloudNodePtr node;
    std::optional<int> worker_id;
    bool reload_requested = false;
    bool replicate_requested = false;
    // The choices of the worker list, the first being "no Cloud Worker".
    QList<velmoracore::CloudNodePtr> node_choices;
    QComboBox *node_combo = nullptr;
};

} // namespace velmora
