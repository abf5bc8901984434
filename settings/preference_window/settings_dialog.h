#pragma once

#include "app/common_visuals/vmr_dialog.h"
#include "forms/preference_window_form/preference_window_form.h"

#include <QList>
#include <QString>

#include <memory>
#include <optional>

namespace velmora {

class SettingsTab;
class SettingsAWSTab;
class SettingsK8sTab;
class SettingsContainerTab;
class SettingsGeneralTab;
class SettingsMlflowTab;
class SettingsNetworkTab;

// What an auto-configuration text asks for: an AWS account to add, as far as it gives it.
struct AutoConfigRequest {
    std::optional<QString> cloud_region; // none when missing or unreadable
    std::optional<QString> access_key;
    std::optional<QString> secret_key;
};

// The Settings dialog: one tab per settings area, Save and Cancel. Built anew for every
// request; the tab manager runs it (exec) or, with an auto-configuration text, shows it.
class SettingsDialog : public VMRDialog {
    Q_OBJECT
public:
    SettingsDialog(QWidget *parent, const QString &auto_config = {}, const QString &view_tab_name = {});
    ~SettingsDialog() override;

    // Applies the auto-configuration text after the window is shown; QDialog::exec does not.
    // Reached by name (QMetaObject::invokeMethod(dialog, "show")) from code holding a QDialog.
    Q_SLOT void show();
    void handle_auto_config();
    // Reads the [add_cloud_config] section of an auto-configuration text (INI with
    // "%(name)s" expansion). None when the text has no such section; throws when the text is
    // damaged or a key's value cannot be expanded, except the region, whose failure is logged
    // and skipped. No value ever reaches a log line.
    static std::optional<AutoConfigRequest> read_auto_config(const QString &text);

    // Exactly one of the two: throws AssertionError otherwise. An unknown name is logged.
    void view_tab(SettingsTab *tab_widget = nullptr, const QString &tab_name = {});
    // Save: verifies every tab, then saves them in order; closes only when all verified and saved.
    void accept() override;
    void _on_ui_changed();

    QString auto_config;
    std::unique_ptr<Ui_SettingsDialog> ui;
    QList<SettingsTab *> tab_list;
    SettingsK8sTab *k8s_tab = nullptr;
    SettingsAWSTab *fleet_pane = nullptr;
    SettingsContainerTab *container_tab = nullptr;
    SettingsMlflowTab *mlflow_tab = nullptr;
    SettingsNetworkTab *network_tab = nullptr;
    SettingsGeneralTab *general_tab = nullptr;

private:
    void _on_node_home_aws_button_clicked();
    void _on_node_home_container_button_clicked();
    void _initialize_tabs();
    void _add_tab(SettingsTab *tab, const QString &tab_name, const std::optional<QString> &icon_path = std::nullopt);
};

} // namespace velmora
