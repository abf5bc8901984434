/*
 * Stacks the AWS users page above a stretching spacer and links it to the dialog. The page reports
 * an added user to the tab, which passes the news on through on_ui_changed; saving goes the other
 * way, from the tab to the page.
 */
#include "settings/preference_pages/settings_aws_tab.h"

#include "app/alerts/msg_box.h"
#include "core/base/log_manager.h"

namespace velmora {

SettingsAWSTab::SettingsAWSTab(QWidget *parent, UiChanged on_ui_changed_)
    : SettingsTab(parent), on_ui_changed(std::move(on_ui_changed_))
{
    _create_widgets();
    adjustSize();
    alerts = std::make_unique<MsgBox>(this);
}

void SettingsAWSTab::_create_widgets()
{
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    // A new QSizePolicy starts with this flag off, so the widget's present value is carried over.
    policy.setHeightForWidth(sizePolicy().hasHeightForWidth());
    setSizePolicy(policy);
    setObjectName(QStringLiteral("settings_fleet_pane"));
    main_vertical_layout = new QVBoxLayout();
    cloud_user_widget = new SettingsAWSUserWidget(this, [this]() { _cloud_user_list_changed(); });
    main_vertical_layout->addWidget(cloud_user_widget, 0, Qt::AlignTop);
    spacer = new QSpacerItem(5, 5, QSizePolicy::Fixed, QSizePolicy::Expanding);
    main_vertical_layout->addItem(spacer);
    setLayout(main_vertical_layout);
}

bool SettingsAWSTab::verify() { return true; }

void SettingsAWSTab::on_save() { cloud_user_widget->save(); }

// The page calls this after an accepted add dialog, not after a delete or a changed selection.
void SettingsAWSTab::_cloud_user_list_changed()
{
    logger->debug(QStringLiteral("Cloud user changed. refreshing..."));
    if (on_ui_changed)
        on_ui_changed();
}

} // namespace velmora
