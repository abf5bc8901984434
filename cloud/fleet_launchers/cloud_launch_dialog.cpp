#include "cloud/fleet_launchers/cloud_launch_dialog.h"

#include "app/alerts/msg_box.h"
#include "app/common_visuals/place_keeper.h"
#include "app/glyph_library/icon_manager.h"
#include "cloud/fleet_launchers/worker_node_namer.h"
#include "core/base/core_conf.h"
#include "core/base/core_def.h"
#include "forms/machine_start_form/machine_start_form.h"

#include <QIntValidator>
#include <QSignalBlocker>

#include <algorithm>
#include <cmath>

namespace velmora {

using velmoracore::CloudInstanceTypeDef;
using velmoracore::InstanceTemplate;

namespace {

// Whole values without a point, others as the shortest text that reads back the same.
QString figure(double v)
{
    if (v == std::trunc(v) && std::abs(v) < 1e15)
        return QString::number(qint64(v));
    return QString::number(v, 'g', QLocale::FloatingPointShortest);
}

QString gpu_model(const QString &instance_type)
{
    if (instance_type.startsWith(QLatin1String("g4")))
        return QStringLiteral("Nvidia T4");
    if (instance_type.startsWith(QLatin1String("g5")))
        return QStringLiteral("Nvidia A10");
    if (instance_type.startsWith(QLatin1String("p3")))
        return QStringLiteral("Nvidia V100");
    if (instance_type.startsWith(QLatin1String("p4")))
        return QStringLiteral("Nvidia A100");
    return QStringLiteral(" ");
}

const QString NOT_AVAILABLE_CARD = QStringLiteral("<ul><li>Cloud Worker not available</li></ul>");

} // namespace

CloudLaunchDialog::CloudLaunchDialog(QWidget *parent, velmoracore::CloudRegionPtr region_,
                                     QList<InstanceTemplate> instance_templates)
    : LaunchDialogBase(parent), ui(std::make_unique<Ui_CloudLaunchDialog>()), region(std::move(region_)),
      _instance_templates(std::move(instance_templates))
{
    ui->setupUi(this);
    bind_common_widgets({ui->advanced_button, ui->advanced_options_widget, ui->instance_template_combobox,
                         ui->instance_template_warning_label, ui->name_edit, ui->auto_shutdown_check,
                         ui->auto_shutdown_line_edit, ui->button_box});
    setWindowIcon(icons().cloud_icon);
    change_font_size(ui->advanced_button, {.increment_size = 1});
    _update_widget_visibility();
    _create_constraints();
    _set_defaults();
    _load_instance_families();
    _keep_room_of_every_card();
    _set_auto_node_name();
    _adjust_auto_shutdown();
    _create_event_handlers();
    _on_instance_family_changed();
    _on_instance_template_changed();
}

CloudLaunchDialog::~CloudLaunchDialog() = default;

void CloudLaunchDialog::_create_constraints()
{
    ui->disk_size_edit->setValidator(new QIntValidator(0, 999, this));
}

void CloudLaunchDialog::_set_defaults()
{
    ui->instance_type_warning_label->setText(QString());
    ui->instance_template_warning_label->setText(QString());
    ui->instance_details_label->setText(QString());
    ui->disk_size_edit->setText(QString::number(int(core_conf().cloud__default_cpu_node_disk_size)));
}

void CloudLaunchDialog::_create_event_handlers()
{
    connect(ui->advanced_button, &QToolButton::pressed, this, [this] { _on_advanced_button(); });
    connect(ui->button_box, &QDialogButtonBox::accepted, this, [this] { _on_ok(); });
    connect(ui->button_box, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(ui->instance_type_combo, &QComboBox::currentIndexChanged, this, [this] { _on_instance_type_changed(); });
    connect(ui->instance_family_combo, &QComboBox::currentIndexChanged, this, [this] { _on_instance_family_changed(); });
    connect(ui->instance_template_combobox, &QComboBox::currentIndexChanged, this,
            [this] { _on_instance_template_changed(); });
}

std::optional<CloudInstanceTypeDef> CloudLaunchDialog::selected_cloud_instance_type_def() const
{
    bool ok = false;
    const int i = ui->instance_type_combo->currentData().toInt(&ok);
    if (!ok || i < 0 || i >= m_types.size())
        return std::nullopt;
    return m_types[i];
}

std::optional<int> CloudLaunchDialog::entered_disk_size() const
{
    bool ok = false;
    const int v = ui->disk_size_edit->text().toInt(&ok, 10);
    return ok ? std::optional<int>(v) : std::nullopt;
}

void CloudLaunchDialog::_load_instance_families()
{
    m_families = velmoracore::CloudInstanceFamily::to_list();
    for (int i = 0; i < m_families.size(); ++i)
        ui->instance_family_combo->addItem(m_families[i].value(), i);
}

void CloudLaunchDialog::_keep_room_of_every_card()
{
    // The details are as large as the largest type's of any family from the start, so choosing a
    // type never moves OK under the pointer.
    QStringList cards{NOT_AVAILABLE_CARD};
    for (const velmoracore::CloudInstanceFamily &family : std::as_const(m_families))
        for (const CloudInstanceTypeDef &t : velmoracore::CloudInstances::filter(
                 family, region ? region->name : QString(), core_conf().development_settings__use_development_ami))
            cards << _get_instance_type_text(t, true);
    PlaceKeeper::keep_room_of_largest(ui->instance_details_label, cards);
}

void CloudLaunchDialog::_on_instance_family_changed()
{
    bool ok = false;
    const int i = ui->instance_family_combo->currentData().toInt(&ok);
    QList<CloudInstanceTypeDef> types;
    if (ok && i >= 0 && i < m_families.size())
        types = velmoracore::CloudInstances::filter(m_families[i], region ? region->name : QString(),
                                                    core_conf().development_settings__use_development_ami);
    _load_instance_types(types);
    _on_instance_type_changed();
}

void CloudLaunchDialog::_load_instance_types(const QList<CloudInstanceTypeDef> &instance_types)
{
    const QSignalBlocker blocker(ui->instance_type_combo);
    ui->instance_type_combo->clear();
    m_types.clear();
    int default_index = -1;
    for (const CloudInstanceTypeDef &t : instance_types) {
        if (t.cloud.toLower().startsWith(QLatin1String("local")))
            continue;
        m_types.append(t);
        const int index = int(m_types.size()) - 1;
        ui->instance_type_combo->addItem(_get_instance_type_text(t), index);
        if ((velmoracore::CoreDef::DEBUG && t.instance_type == QLatin1String("t3.small"))
            || t.instance_type == QLatin1String("m5.large"))
            default_index = index;
    }
    if (default_index >= 0) {
        const int at = ui->instance_type_combo->findData(default_index);
        if (at >= 0)
            ui->instance_type_combo->setCurrentIndex(at);
    }
}

void CloudLaunchDialog::_on_instance_type_changed()
{
    _hide_instance_type_warning_message();
    QString card = NOT_AVAILABLE_CARD;
    if (const auto type = selected_cloud_instance_type_def()) {
        const int disk = type->gpu_cores > 0 ? int(core_conf().cloud__default_gpu_node_disk_size)
                                             : int(core_conf().cloud__default_cpu_node_disk_size);
        ui->disk_size_edit->setText(QString::number(disk));
        _populate_instance_template_combobox();
        card = _get_instance_type_text(*type, true);
    }
    ui->instance_details_label->setText(card);
    _update_ok_button();
    adjustSize();
}

QString CloudLaunchDialog::_get_instance_type_text(const CloudInstanceTypeDef &t, bool long_text)
{
    const QString name = t.instance_type.toHtmlEscaped();
    const QString power = figure(t.power);
    if (!long_text)
        return power + QStringLiteral("x | ") + t.instance_type;
    QString network = t.network;
    if (network.startsWith(QLatin1Char('~')))
        network.replace(QLatin1Char('~'), QStringLiteral("Up to "));
    QString s = QStringLiteral("<ul><li><b>") + power + QStringLiteral("x power ") + name + QStringLiteral("</b></li><li>")
        + QString::number(t.cpu_count) + QStringLiteral(" Intel vCPUs</li>");
    if (t.gpu_cores > 0)
        s += QStringLiteral("<li>") + QString::number(t.gpu_cores) + QLatin1Char(' ') + gpu_model(t.instance_type)
            + QStringLiteral(" GPU") + (t.gpu_cores > 1 ? QStringLiteral("s") : QString()) + QStringLiteral("</li>");
    s += QStringLiteral("<li>") + figure(t.memory_gb) + QStringLiteral("GB Memory</li>");
    if (t.local_ssd != 0)
        s += QStringLiteral("<li>") + QString::number(t.local_ssd) + QStringLiteral("GB ")
            + (t.power > 4 ? QStringLiteral("fast & ") : QString()) + QStringLiteral("temporary SSD storage</li>");
    s += QStringLiteral("<li>") + network.toHtmlEscaped() + QStringLiteral("Gb network bandwidth</li></ul>");
    return s;
}

void CloudLaunchDialog::_hide_instance_type_warning_message() { ui->instance_type_warning_label->setVisible(false); }

void CloudLaunchDialog::_show_instance_type_warning_message(const QString &message)
{
    ui->instance_type_warning_label->setText(message);
    ui->instance_type_warning_label->setStyleSheet(QStringLiteral("color: red"));
    ui->instance_type_warning_label->setVisible(true);
}

std::optional<QList<InstanceTemplate>> CloudLaunchDialog::_get_prepared_instance_templates() const
{
    if (_instance_templates.isEmpty())
        return std::nullopt;
    const auto type = selected_cloud_instance_type_def();
    const bool is_gpu = type && type->gpu_cores > 0;
    QList<InstanceTemplate> kept;
    for (const InstanceTemplate &t : _instance_templates)
        if (t.is_gpu == is_gpu)
            kept.append(t);
    std::stable_sort(kept.begin(), kept.end(),
                     [](const InstanceTemplate &a, const InstanceTemplate &b) { return a.created_date > b.created_date; });
    return kept;
}

void CloudLaunchDialog::_populate_instance_template_combobox()
{
    const auto list = _get_prepared_instance_templates();
    fill_templates(list.value_or(QList<InstanceTemplate>()));
}

void CloudLaunchDialog::_on_instance_template_changed()
{
    if (selected_instance_template())
        _compare_selected_version_with_app_version_and_warn_user();
    adjustSize();
}

void CloudLaunchDialog::_set_auto_node_name() { ui->name_edit->setText(WorkerNodeNamer::get_auto_node_name()); }

void CloudLaunchDialog::_on_ok()
{
    _hide_instance_type_warning_message();
    if (!selected_cloud_instance_type_def()) {
        alerts->error(QStringLiteral("Please select a Cloud Worker type"), {.user_error = true});
        return;
    }
    if (!check_template_and_shutdown())
        return;
    _persist_auto_shutdown_minutes();
    accept();
}

} // namespace velmora
