#pragma once

#include "settings/preference_panels/settings_widget.h"

#include <QPointer>
#include <QVBoxLayout>

#include <functional>

namespace velmora {

// One tab of the Settings dialog: holds one page, says whether it may be saved now and saves it.
class SettingsTab : public SettingsWidget {
    Q_OBJECT
public:
    using UiChanged = std::function<void()>;

    explicit SettingsTab(QWidget *parent);

    virtual bool verify() = 0;
    virtual void on_save() = 0;

    // The widget given at construction (the dialog), also after the tab holder re-parents the tab.
    QPointer<QWidget> parent;

protected:
    // The page-tab layout: the page at the top, a spacer taking the rest of the height.
    QVBoxLayout *place_page(QWidget *page, const QString &object_name);
};

} // namespace velmora
