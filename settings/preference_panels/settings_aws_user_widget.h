#pragma once

#include "app/job_coordination/thread_manager.h"
#include "core/cloud/cloud_conf.h"
#include "forms/amazon_account_form/amazon_account_form.h"
#include "settings/preference_panels/settings_widget.h"

#include <functional>
#include <memory>
#include <optional>

namespace velmora {

// The AWS cloud users page: the stored AWS user configurations in a combo (the default marked),
// the selected one's details (keys shortened, the secret never shown), Delete, and adding a
// user through the add-cloud-user dialog. Save makes the selected user the default. It reads
// the records without their keys, and asks whether the store holds a secret from a task, so
// the page never waits on the secret service.
class SettingsAWSUserWidget : public SettingsWidget {
    Q_OBJECT
public:
    static inline const QString CREATE_NEW_TEXT = QStringLiteral(" (+) Create New  ");
    // Shown for a stored secret key; the secret itself never reaches the page.
    static inline const QString SECRET_STORED_TEXT = QStringLiteral("*********");
    // Shown when the secret store does not hold the user's secret key (a run without a secret
    // service kept it only until the application closed).
    static inline const QString SECRET_MISSING_TEXT =
        QStringLiteral("Missing: the secret store does not hold this user's secret key. Delete the user and add it again.");
    static inline const QString SECRET_CHECKING_TEXT = QStringLiteral("Checking the secret store...");

    SettingsAWSUserWidget(QWidget *parent, std::function<void()> cloud_user_list_changed_callback);
    ~SettingsAWSUserWidget() override;

    velmoracore::CloudConfPtr _get_default_cloud_conf() const;
    void save();
    void refresh_ui();
    // Opens the add-cloud-user dialog (pre-filled from auto-configuration); after an accepted
    // run rebuilds the page and calls the callback.
    void on_show_add_cloud_user_dialog(const velmoracore::CloudRegionPtr &region = nullptr,
                                       const std::optional<QString> &access_key = std::nullopt,
                                       const std::optional<QString> &secret_key = std::nullopt);
    void on_delete_user();

    // The first and last three characters of a key around "..."; empty for 6 characters or fewer.
    static QString shortened_key(const QString &key);

    velmoracore::CloudRegionPtr region;
    std::function<void()> _cloud_user_list_changed_callback;
    bool cloud_user_list_changed = false;
    std::unique_ptr<Ui_SettingsAWSUserWidget> ui;
    velmoracore::CloudConfPtr _current_selected_cloud_config;
    // A user was added or deleted since the page was built: save rebuilds the regions.
    bool users_changed = false;

private:
    void _prepare_ui_for_new_user();
    void _prepare_ui_for_existing_user();
    void _set_new_user_controls_visible(bool visible);
    void _set_existing_user_controls_visible(bool visible);
    void _populate_cloud_config_combobox();
    void _on_selected_cloud_config_changed();
    void _bind_selected_cloud_conf_data(const velmoracore::CloudConf &cloud_conf);
    void _set_cloud_combo_default_index();
    std::optional<int> _get_selected_cloud_user_list_index() const;
    QList<velmoracore::CloudConfPtr> _stored_configs() const;
    void _show_secret_held(bool held);

    // The secret row shows this key's state (empty: no secret expected).
    QString _secret_check_key;
    ThreadManager m_thread_manager;
};

} // namespace velmora
