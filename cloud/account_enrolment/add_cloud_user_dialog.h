#pragma once

#include "app/common_visuals/vmr_dialog.h"
#include "app/job_coordination/thread_manager.h"
#include "cloud/account_enrolment/enrolment_auth.h"
#include "core/cloud/regions.h"

#include <QPointer>
#include <QStringList>

#include <memory>
#include <optional>

class Ui_AccountEnrolmentForm;

namespace velmora {

class CloudAppManager;
class CreateUserThread;
class SaveUserInfoThread;

// Activates the AWS account Cloud Workers run in: a region, a local AWS profile or a typed
// key pair, and either the AWS user those credentials belong to or a new, minimally
// privileged one. Accepted only after a task stored the account as the default cloud
// configuration; Cancel, Escape and closing reject it and ask a running task to stop.
class AddCloudUserDialog : public VMRDialog {
    Q_OBJECT
public:
    // Throws "Cloud App manager is None" before the manager exists. Pre-filled keys are only
    // written into the (possibly hidden) key edits; nothing of them is stored or logged here.
    explicit AddCloudUserDialog(QWidget *parent, velmoracore::CloudRegionPtr region = nullptr,
                                const std::optional<QString> &access_key = std::nullopt,
                                const std::optional<QString> &secret_key = std::nullopt);
    ~AddCloudUserDialog() override;

    // The region given to the constructor; after an accepted run, the region of the stored
    // configuration (the one chosen in the list).
    velmoracore::CloudRegionPtr region;
    CloudAppManager *fleet_control = nullptr;
    std::unique_ptr<ThreadManager> thread_manager;
    bool save_user_info_thread_is_running = false;
    std::unique_ptr<Ui_AccountEnrolmentForm> ui;

    static QStringList _get_aws_local_profiles();
    // The region of the current item; null while "Please select" is current.
    velmoracore::CloudRegionPtr _selected_cloud_region_def() const;
    // Typed keys (trimmed), or the chosen profile's name whose keys the task reads; none when
    // nothing usable is chosen.
    std::optional<EnrolmentAuth> _get_selected_cloud_auth() const;
    // The task started last while it runs (tests wait for it).
    QPointer<VMRThread> running_task() const { return m_running_task; }

    // The mark of a missing field.
    static inline const QString INVALID_STYLE = QStringLiteral("border: 1px solid red");

    void _change_visibility_access_key_controls(bool visible);
    void _change_visibility_create_new_user_controls(bool visible);
    void _change_visibility_create_user_checkbox(bool visible);
    void _change_enabled_state_local_profile(bool enabled);
    void _change_enabled_state_button_box(bool enabled);
    void _show_process_message(const QString &message);
    void _hide_process_message();
    void _disable_mfa();

    bool _validate();
    bool _start_save_user_info_thread();
    bool _start_create_user_thread();
    void _user_info_save_finished(SaveUserInfoThread *save_user_info_thread);
    void _create_user_thread_finished(CreateUserThread *create_user_thread);

public Q_SLOTS:
    void _on_create_new_user_checkbox_changed();
    void _on_i_will_enter_my_credentials_checkbox_changed();
    void _on_no_cloud_account_button();
    void _on_ok();
    void _on_cancel();

    // Asks a running task to stop before the run ends rejected.
    void done(int r) override;

private:
    void _setup_ui();
    void _initialize_local_profile();
    void _load_regions();
    void _set_aws_local_profile_combobox_items(const QStringList &profiles);
    void _initialize_ui_visibility();
    void _create_event_handlers();
    void _set_control_in_valid(QWidget *widget);
    void _open_setup_guide();

    QPointer<VMRThread> m_running_task;
};

} // namespace velmora
