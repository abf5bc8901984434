#pragma once

#include "forms/tracking_server_form/tracking_server_form.h"
#include "settings/preference_panels/secret_field_loader.h"
#include "settings/preference_panels/settings_widget.h"

#include <memory>

namespace velmora {

// The MLflow page: the shared tracking database (its connection string is a secret) and the
// artifact store.
class SettingsMlflowWidget : public SettingsWidget {
    Q_OBJECT
public:
    explicit SettingsMlflowWidget(QWidget *parent);
    ~SettingsMlflowWidget() override;

    void refresh_ui();
    void save();

    std::unique_ptr<Ui_TrackingServerForm> ui;
    // Fills the connection string when the secret store answers.
    SecretFieldLoader *db_conn_str_loader = nullptr;
};

} // namespace velmora
