#pragma once

#include "cloud/fleet_launchers/launch_dialog_base.h"
#include "core/cloud/cloud_instances.h"
#include "core/cloud/regions.h"

#include <memory>

class Ui_CloudLaunchDialog;

namespace velmora {

// The modal dialog in which the user sets up a new AWS Cloud Worker: family and type with a
// card of what the type offers, image version, name, EBS disk size, automatic shut-down. It
// launches nothing; the opener reads the answers after it was accepted.
class CloudLaunchDialog : public LaunchDialogBase {
    Q_OBJECT
public:
    CloudLaunchDialog(QWidget *parent, velmoracore::CloudRegionPtr region,
                      QList<velmoracore::InstanceTemplate> instance_templates);
    ~CloudLaunchDialog() override;

    std::optional<velmoracore::CloudInstanceTypeDef> selected_cloud_instance_type_def() const;
    std::optional<int> entered_disk_size() const;

    static QString _get_instance_type_text(const velmoracore::CloudInstanceTypeDef &instance_type, bool long_text = false);

    void _load_instance_families();
    void _keep_room_of_every_card();
    void _on_instance_family_changed();
    void _load_instance_types(const QList<velmoracore::CloudInstanceTypeDef> &instance_types);
    void _on_instance_type_changed();
    void _hide_instance_type_warning_message();
    void _show_instance_type_warning_message(const QString &message);

    std::optional<QList<velmoracore::InstanceTemplate>> _get_prepared_instance_templates() const;
    void _populate_instance_template_combobox();
    void _on_instance_template_changed();

    void _set_auto_node_name();
    void _on_ok();

    std::unique_ptr<Ui_CloudLaunchDialog> ui;
    velmoracore::CloudRegionPtr region;
    QList<velmoracore::InstanceTemplate> _instance_templates;

protected:
    bool size_allows_launch() const override { return selected_cloud_instance_type_def().has_value(); }

private:
    void _create_constraints();
    void _set_defaults();
    void _create_event_handlers();

    QList<velmoracore::CloudInstanceFamily> m_families;
    QList<velmoracore::CloudInstanceTypeDef> m_types;
};

} // namespace velmora
