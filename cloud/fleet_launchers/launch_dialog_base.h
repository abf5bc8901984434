#pragma once

#include "app/common_visuals/vmr_dialog.h"
#include "core/cloud/cloud_def.h"

#include <QList>
#include <QString>

#include <optional>

class QCheckBox;
class QComboBox;
class QDialogButtonBox;
class QLabel;
class QLineEdit;
class QToolButton;
class QWidget;

namespace velmoracore {
class UserNodeConf;
}

namespace velmora {

// What the AWS and the Kubernetes launch dialogs share: the advanced section, the image
// chooser's answer and its version warning, the worker name field, the automatic shut-down
// row, and the one place that decides whether OK is enabled. Each dialog binds the widgets of
// its own form (same object names in both) with bind_common_widgets right after setupUi.
class LaunchDialogBase : public VMRDialog {
    Q_OBJECT
public:
    explicit LaunchDialogBase(QWidget *parent);

    // The answers, read by the opener after the dialog was accepted.
    std::optional<velmoracore::InstanceTemplate> selected_instance_template() const;
    QString entered_name() const;

    bool advanced_options_on() const;
    void _on_advanced_button();
    void _update_widget_visibility();

    void _compare_selected_version_with_app_version_and_warn_user();
    void _show_version_warning_message(const QString &message);
    void _hide_version_warning_message();
    // The version warnings' texts.
    static QString _needs_newer_app_text(const QString &app, const QString &min);
    static QString _newer_app_recommended_text(const QString &app, const QString &rec);

    void _adjust_auto_shutdown();
    void _persist_auto_shutdown_minutes();

    // The running application's version the images are checked against (tests set others).
    QString app_version;

    velmoracore::UserNodeConf &user_node_conf;

protected:
    struct CommonWidgets {
        QToolButton *advanced_button = nullptr;
        QWidget *advanced_options_widget = nullptr;
        QComboBox *instance_template_combobox = nullptr;
        QLabel *instance_template_warning_label = nullptr;
        QLineEdit *name_edit = nullptr;
        QCheckBox *auto_shutdown_check = nullptr;
        QLineEdit *auto_shutdown_line_edit = nullptr;
        QDialogButtonBox *button_box = nullptr;
    };
    // Takes over OK and Cancel from the form (the form wires them to accept and reject) and
    // keeps the minutes field to digits.
    void bind_common_widgets(const CommonWidgets &w);

    // Fills the image chooser with these templates, in this order; the first is current.
    void fill_templates(const QList<velmoracore::InstanceTemplate> &templates);
    // The checks both OK handlers make after their own; false after telling the user.
    bool check_template_and_shutdown();

    // Whether the current size allows a launch (the dialog's own rule).
    virtual bool size_allows_launch() const = 0;
    // OK: enabled when the size allows it and the image does not need a newer application.
    void _update_ok_button();

    CommonWidgets m_w;
    QList<velmoracore::InstanceTemplate> m_shown_templates;
    bool m_template_needs_newer_app = false;
};

} // namespace velmora
