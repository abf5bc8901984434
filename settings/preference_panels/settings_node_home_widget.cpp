#include "settings/preference_panels/settings_node_home_widget.h"

#include "core/base/core_def.h"

#include <QDesktopServices>
#include <QPushButton>
#include <QUrl>

namespace velmora {

SettingsNodeHomeWidget::SettingsNodeHomeWidget(QWidget *parent)
    : SettingsWidget(parent), ui(std::make_unique<Ui_SettingsNodeHomeWidget>())
{
    ui->setupUi(this);
    refresh_ui();
    _create_event_handlers();
}

SettingsNodeHomeWidget::~SettingsNodeHomeWidget() = default;

QString SettingsNodeHomeWidget::CONTACT_US_PAGE_URL() { return velmoracore::CoreDef::CONTACT_US_PAGE_URL(); }

void SettingsNodeHomeWidget::_create_event_handlers()
{
    connect(ui->saas_button, &QPushButton::clicked, this, [this]() { _on_contact_us(); });
    connect(ui->k8s_button, &QPushButton::clicked, this, [this]() { _on_contact_us(); });
}

void SettingsNodeHomeWidget::_on_contact_us() { QDesktopServices::openUrl(QUrl(CONTACT_US_PAGE_URL())); }

} // namespace velmora
