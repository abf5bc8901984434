#pragma once

#include "cloud/fleet_launchers/launch_dialog_base.h"
#include "core/cloud/regions.h"

#include <memory>

class Ui_K8sLaunchDialog;

namespace velmora {

// The modal dialog in which the user sets up a new Cloud Worker in a Kubernetes region: size
// with its capacity, image with its extra features and start-up script, name, automatic
// shut-down. It launches nothing; the opener reads the answers after it was accepted.
class K8sLaunchDialog : public LaunchDialogBase {
    Q_OBJECT
public:
    static inline const QString USE_LARGER_CAPACITY = QStringLiteral("Larger capacity");

    // instance_templates is copied: the dialog sorts its own copy, never the caller's list.
    K8sLaunchDialog(QWidget *parent, velmoracore::CloudRegionPtr region,
                    QList<velmoracore::InstanceTemplate> instance_templates,
                    QList<velmoracore::CloudInstanceTypeDef> instance_types,
                    const std::optional<QString> &subtitle = std::nullopt, bool highlight_subtitle = true,
                    const std::optional<QString> &extension_requested = std::nullopt);
    ~K8sLaunchDialog() override;

    // The answers.
    std::optional<velmoracore::CloudInstanceTypeDef> selected_instance_type() const;
    std::optional<QString> startup_script() const;

    void _handle_extras();
    void _on_ok();

    static QString _get_instance_template_user_friendly_text(const QString &image_reference);
    void _load_instance_templates();
    void _load_instance_types();
    void _on_instance_type_changed();
    void _select_gpu_instance_template();
    static QString _get_instance_type_text(const velmoracore::CloudInstanceTypeDef &instance_type);
    void _hide_instance_type_warning_message();

    bool has_extension() const { return extension && !extension->isEmpty(); }
    static QString _get_extension_friendly_name(const QString &extension);
    // The part after the last "/velmora" of the image reference, up to its first ":", behind
    // a "-"; none for a reference without "/velmora" or ":" there (logged), or without "-".
    static std::optional<QString> _get_extension_name(const velmoracore::InstanceTemplate &instance_template);
    void _update_extensions(const velmoracore::InstanceTemplate &selected_instance_template);
    void _on_instance_template_changed();

    void _set_auto_node_name();

    // The page of larger cloud options, under the application's web site.
    static QString larger_capacity_url();
    static QString _larger_capacity_text();
    // What the extra features say of an image: empty when it has none.
    static QString _feature_summary(const velmoracore::InstanceTemplate &instance_template);
    void _keep_room_of_every_choice();

    std::unique_ptr<Ui_K8sLaunchDialog> ui;
    velmoracore::CloudRegionPtr region;
    QList<velmoracore::InstanceTemplate> _instance_templates;
    QList<velmoracore::CloudInstanceTypeDef> _instance_types;
    std::optional<QString> subtitle;
    bool highlight_subtitle = true;
    std::optional<QString> extension_requested;
    std::optional<QString> extension;

protected:
    bool size_allows_launch() const override { return selected_instance_type().has_value(); }

private:
    void _set_defaults();
    void _create_event_handlers();
    void _on_link_activated(const QString &link);

    // The script the dialog itself last put into the editor: a template change replaces only that.
    QString m_script_put;
};

} // namespace velmora
