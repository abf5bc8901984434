#pragma once

#include "forms/worker_landing_form/worker_landing_form.h"
#include "settings/preference_panels/settings_widget.h"

#include <memory>

namespace velmora {

// The Cloud Worker home page: the four ways of running Cloud Workers; the hosted-service and
// Kubernetes boxes open the contact page. It holds no settings (no tab shows it today).
class SettingsNodeHomeWidget : public SettingsWidget {
    Q_OBJECT
public:
    explicit SettingsNodeHomeWidget(QWidget *parent);
    ~SettingsNodeHomeWidget() override;

    // The contact page (one core value, read at each click).
    static QString CONTACT_US_PAGE_URL();

    void refresh_ui() {}
    void save() {}
    void _on_contact_us();

    std::unique_ptr<Ui_SettingsNodeHomeWidget> ui;

private:
    void _create_event_handlers();
};

} // namespace velmora
