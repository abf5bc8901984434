#include "settings/preference_window/settings_dialog.h"

#include "app/alerts/msg_box.h"
#include "app/glyph_library/icon_manager.h"
#include "core/base/ini_document.h"
#include "core/base/ini_interpolation.h"
#include "core/base/log_manager.h"
#include "core/base/vmr_error.h"
#include "core/cloud/regions.h"
#include "settings/preference_pages/settings_aws_tab.h"
#include "settings/preference_pages/settings_container_tab.h"
#include "settings/preference_pages/settings_k8s_tab.h"
#include "settings/preference_pages/settings_general_tab.h"
#include "settings/preference_pages/settings_mlflow_tab.h"
#include "settings/preference_pages/settings_network_tab.h"

#include <QIcon>
#include <QPixmap>

#include <functional>

namespace velmora {

namespace {
QString init_error(const QString &what)
{
    return QStringLiteral("Could not initialize %1 settings. If you manually changed .conf files, please revert your changes.").arg(what);
}
} // namespace

SettingsDialog::SettingsDialog(QWidget *parent, const QString &auto_config, const QString &view_tab_name)
    : VMRDialog(parent), auto_config(auto_config), ui(std::make_unique<Ui_SettingsDialog>())
{
    ui->setupUi(this);
    // On a small screen the pages scroll; Save and Cancel stay in view.
    make_scrollable(ui->tab_holder);
    setWindowIcon(icons().settings_icon);
    _initialize_tabs();
    if (!view_tab_name.isEmpty())
        view_tab(nullptr, view_tab_name);
}

SettingsDialog::~SettingsDialog() = default;

void SettingsDialog::show()
{
    QDialog::show();
    handle_auto_config();
}

std::optional<AutoConfigRequest> SettingsDialog::read_auto_config(const QString &text)
{
    using velmoracore::ini_get_interpolated;
    velmoracore::IniDocument doc;
    QString why;
    if (!doc.parse(text.toUtf8(), &why))
        throw velmoracore::ValueError(QStringLiteral("The auto-configuration text cannot be read (") + why + QStringLiteral(")"));
    const QString section = QStringLiteral("add_cloud_config");
    if (!doc.sections().contains(section))
        return std::nullopt;
    AutoConfigRequest request;
    if (doc.has_option(section, QStringLiteral("cloud_region"))) {
        try {
            request.cloud_region = ini_get_interpolated(doc, section, QStringLiteral("cloud_region"));
        } catch (...) {
            velmoracore::get_logger().error(QStringLiteral("Could not read cloud region from auto config file. Will skip."), true);
        }
    }
    if (doc.has_option(section, QStringLiteral("access_key")))
        request.access_key = ini_get_interpolated(doc, section, QStringLiteral("access_key"));
    if (doc.has_option(section, QStringLiteral("secret_key")))
        request.secret_key = ini_get_interpolated(doc, section, QStringLiteral("secret_key"));
    return request;
}

void SettingsDialog::handle_auto_config()
{
    // Nothing of the text is logged or shown; its keys would go only to the AWS page's
    // add-cloud-user dialog, which stores nothing before the user's OK.
    try {
        const std::optional<AutoConfigRequest> request = read_auto_config(auto_config);
        if (!request)
            return;
        if (!fleet_pane)
            throw velmoracore::InternalError(QStringLiteral("The AWS settings tab is not available"));
        velmoracore::CloudRegionPtr region;
        if (request->cloud_region) {
            try {
                region = velmoracore::CloudRegions::find(QStringLiteral("AWS"), *request->cloud_region);
            } catch (...) {
                logger().error(QStringLiteral("Could not read cloud region from auto config file. Will skip."), true);
            }
        }
        fleet_pane->cloud_user_widget->on_show_add_cloud_user_dialog(region, request->access_key, request->secret_key);
    } catch (...) {
        logger().error(QStringLiteral("Could not handle auto config file"), true);
    }
}

void SettingsDialog::_on_node_home_aws_button_clicked()
{
    if (fleet_pane)
        view_tab(fleet_pane);
}

void SettingsDialog::_on_node_home_container_button_clicked()
{
    if (container_tab)
        view_tab(container_tab);
}

void SettingsDialog::_initialize_tabs()
{
    ui->tab_holder->clear();
    struct Row {
        QString title;
        QString icon;
        QString what;
        std::function<SettingsTab *()> build;
    };
    const auto changed = [this]() { _on_ui_changed(); };
    const QList<Row> rows = {
        {QStringLiteral("Cloud"), QStringLiteral(":/rc/img/toolbar/cloud.png"), QStringLiteral("cloud"),
         [&]() { return k8s_tab = new SettingsK8sTab(this, changed); }},
        {QStringLiteral("AWS"), QStringLiteral(":/rc/img/other/aws.png"), QStringLiteral("cloud user"),
         [&]() { return fleet_pane = new SettingsAWSTab(this, changed); }},
        {QStringLiteral("Container"), QStringLiteral(":/rc/img/other/docker.png"), QStringLiteral("container"),
         [&]() { return container_tab = new SettingsContainerTab(this, changed); }},
        {QStringLiteral("Mlflow"), QStringLiteral(":/rc/img/toolbar/mlflow.png"), QStringLiteral("mlflow"),
         [&]() { return mlflow_tab = new SettingsMlflowTab(this, changed); }},
        {QStringLiteral("Network"), QStringLiteral(":/rc/img/other/network.png"), QStringLiteral("network"),
         [&]() { return network_tab = new SettingsNetworkTab(this, changed); }},
        {QStringLiteral("Other"), QStringLiteral(":/rc/img/toolbar/install_driver.png"), QStringLiteral("general"),
         [&]() { return general_tab = new SettingsGeneralTab(this, changed); }},
    };
    for (const Row &row : rows) {
        try {
            SettingsTab *tab = row.build();
            _add_tab(tab, row.title, row.icon);
        } catch (...) {
            alerts->error(init_error(row.what), {.exc_info = true});
        }
    }
    // The next-step buttons lead to the AWS and Container tabs, only when those were built.
    if (k8s_tab && fleet_pane)
        connect(k8s_tab->k8s_conf_widget->ui->aws_button, &QPushButton::clicked, this,
                [this]() { _on_node_home_aws_button_clicked(); });
    if (k8s_tab && container_tab)
        connect(k8s_tab->k8s_conf_widget->ui->container_button, &QPushButton::clicked, this,
                [this]() { _on_node_home_container_button_clicked(); });
    ui->tab_holder->setCurrentIndex(0);
}

void SettingsDialog::_add_tab(SettingsTab *tab, const QString &tab_name, const std::optional<QString> &icon_path)
{
    tab_list.append(tab);
    if (icon_path) {
        QIcon icon;
        icon.addPixmap(QPixmap(*icon_path), QIcon::Normal, QIcon::Off);
        ui->tab_holder->addTab(tab, icon, tab_name);
    } else {
        ui->tab_holder->addTab(tab, tab_name);
    }
}

void SettingsDialog::view_tab(SettingsTab *tab_widget, const QString &tab_name)
{
    if (!tab_widget && tab_name.isEmpty())
        throw velmoracore::AssertionError(QStringLiteral("One of tab_widget or tab_name must be provided"));
    if (tab_widget && !tab_name.isEmpty())
        throw velmoracore::AssertionError(QStringLiteral("Only one of tab_widget or tab_name must be provided"));
    if (tab_widget) {
        ui->tab_holder->setCurrentWidget(tab_widget);
        return;
    }
    SettingsTab *tab = nullptr;
    if (tab_name == QLatin1String("fleet_pane"))
        tab = fleet_pane;
    else if (tab_name == QLatin1String("container_tab"))
        tab = container_tab;
    else if (tab_name == QLatin1String("k8s_tab"))
        tab = k8s_tab;
    else {
        logger().error(QStringLiteral("Auto open tab code for ") + tab_name + QStringLiteral(" not implemented yet"));
        return;
    }
    // A named tab that failed to build leaves the current one.
    if (tab)
        ui->tab_holder->setCurrentWidget(tab);
}

void SettingsDialog::accept()
{
    bool all_verified = true;
    for (SettingsTab *tab : tab_list)
        all_verified = tab->verify() && all_verified;
    if (!all_verified)
        return;
    for (SettingsTab *tab : tab_list) {
        try {
            tab->on_save();
        } catch (...) {
            const QString title = ui->tab_holder->tabText(ui->tab_holder->indexOf(tab));
            alerts->error(QStringLiteral("Could not save the %1 settings.").arg(title), {.exc_info = true});
            return;
        }
    }
    QDialog::accept();
}

void SettingsDialog::_on_ui_changed()
{
    logger().debug(QStringLiteral("Adjusting size"));
    adjustSize();
}

} // namespace velmora
