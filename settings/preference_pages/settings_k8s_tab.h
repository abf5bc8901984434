#pragma once

#include "settings/preference_pages/settings_tab.h"
#include "settings/preference_panels/settings_k8s_widget.h"

#include <QFont>

namespace velmora {

// The Cloud tab: the four ways of running Cloud Workers (hosted service, the organisation's
// own cloud, AWS, local containers) over the Cloud page; the chosen option's panel and
// next-step button show, and the account group only for the two cloud services.
class SettingsK8sTab : public SettingsTab {
    Q_OBJECT
public:
    static inline const QString VMR_CLOUD = QStringLiteral("VMR_CLOUD");
    static inline const QString ENT_CLOUD = QStringLiteral("ENT_CLOUD");
    static inline const QString AWS_CLOUD = QStringLiteral("AWS_CLOUD");
    static inline const QString LOCAL_CLOUD = QStringLiteral("LOCAL_CLOUD");

    SettingsK8sTab(QWidget *parent, UiChanged on_ui_changed);

    bool verify() override;
    void on_save() override;
    void _on_cloud_type_changed(const QString &new_selection);
    static void on_ent_cloud();

    UiChanged on_ui_changed;
    QVBoxLayout *main_vertical_layout = nullptr;
    SettingsK8sWidget *k8s_conf_widget = nullptr;
    QString _current_cloud_option;
    QFont _regular_option_font;
    QFont _large_option_font;

private:
    void _set_option_fonts();
    void _create_event_handlers();
    void _create_widgets();
};

} // namespace velmora
