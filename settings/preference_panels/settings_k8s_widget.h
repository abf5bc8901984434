#pragma once

#include "core/cloud/k8s_config.h"
#include "forms/cluster_setup_form/cluster_setup_form.h"
#include "settings/preference_panels/settings_widget.h"

#include <QList>

#include <memory>

namespace velmora {

// The Cloud page: the cloud-service accounts (log in, log in again, change the password,
// delete) and the Cloud Worker options the Cloud tab drives. It edits a copy of the
// manager's account list, so Cancel drops its edits; save hands the list to the manager.
// While the manager still reads the stored accounts' secrets the page says so, offers no
// login and saves nothing; it fills once they are read.
class SettingsK8sWidget : public SettingsWidget {
    Q_OBJECT
public:
    static inline const QString READING_TEXT = QStringLiteral("Reading your accounts from the secret store...");

    explicit SettingsK8sWidget(QWidget *parent);
    ~SettingsK8sWidget() override;

    void refresh_ui();
    void save();
    void refresh_cluster_list_widget();
    void on_add_new_k8s_cluster();
    void _on_change_password();
    void _on_edit_k8s_cluster_config();
    void _on_delete_k8s_cluster_config();
    void _on_selected_cluster_changed();
    int _selected_cluster_index() const;

    std::unique_ptr<Ui_ClusterSetupForm> ui;
    QList<velmoracore::K8sConfig> ks8_config_list;
    // False until the manager's accounts are loaded into ks8_config_list.
    bool accounts_read = false;
    bool default_to_vmr_cloud = true;
    bool option_is_vmr_cloud = true;

private:
    // Takes the manager's accounts once they are loaded.
    void _take_accounts();
    void _create_event_handlers();
    void _adjust_fonts();
    // Puts a fresh login in place of the listed account with its address and e-mail, or at
    // the end; `at` is the row an edit started from (replaced when no other row matches).
    void _put_login(const velmoracore::K8sConfig &config, int at = -1);
};

} // namespace velmora
