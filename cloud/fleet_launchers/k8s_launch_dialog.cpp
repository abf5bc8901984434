/*
 * Fills the dialog for a Kubernetes worker and keeps size, image, extra features and name in step.
 * Combo entries carry an index as item data: sizes index _instance_types, images index
 * m_shown_templates, the sorted copy held by the base class. A size change rewrites the capacity
 * text and may switch the image; an image change runs the version check, then the script, the
 * feature summary and the node name. The constructor relies on its order of calls, since the
 * connected handlers already run while the image list is being filled. OK leads through _on_ok,
 * which stores the shut-down minutes before accepting.
 */
#include "cloud/fleet_launchers/k8s_launch_dialog.h"

#include "app/alerts/msg_box.h"
#include "app/common_visuals/place_keeper.h"
#include "app/glyph_library/icon_manager.h"
#include "cloud/fleet_launchers/worker_node_namer.h"
#include "core/base/core_conf.h"
#include "core/base/log_manager.h"
#include "core/conn/vmr_conn.h"
#include "forms/cluster_start_form/cluster_start_form.h"

#include <QDesktopServices>
#include <QSet>
#include <QSignalBlocker>
#include <QUrl>

#include <algorithm>
#include <cmath>

namespace velmora {

using velmoracore::CloudInstanceTypeDef;
using velmoracore::InstanceTemplate;

namespace {

// Shown when no size is current, and also among the texts that _keep_room_of_every_choice reserves
// room for.
const QString NOT_AVAILABLE_TEXT = QStringLiteral("Cloud Worker not available");

// Searched from the end of a reference, so an earlier path part of the same name does not count:
// in "host/velmora/velmora-foo:1.2" the part that matters is "-foo:1.2".
const QString VELMORA_PATH = QStringLiteral("/velmora");

// Lowers everything after the first letter: "my TOOL" becomes "My tool".
QString capitalized(const QString &s)
{
    return s.isEmpty() ? s : s.left(1).toUpper() + s.mid(1).toLower();
}

// Writes whole numbers without a fraction or exponent, others with the fewest digits that still
// give the same value: 16.0 becomes "16", 7.5 stays "7.5".
QString figure(double v)
{
    // The bound keeps the cast to qint64 within its range. Infinity fails it and NaN fails the
    // equality, so both go to the general format below.
    if (v == std::trunc(v) && std::abs(v) < 1e15)
        return QString::number(qint64(v));
    return QString::number(v, 'g', QLocale::FloatingPointShortest);
}

} // namespace

// Handlers are connected before the lists are loaded, so whatever a handler reads must be set up
// by then. The arguments are moved into the members; use the members, not the parameters, in the
// body.
K8sLaunchDialog::K8sLaunchDialog(QWidget *parent, velmoracore::CloudRegionPtr region_,
                                 QList<InstanceTemplate> instance_templates, QList<CloudInstanceTypeDef> instance_types,
                                 const std::optional<QString> &subtitle_, bool highlight_subtitle_,
                                 const std::optional<QString> &extension_requested_)
    : LaunchDialogBase(parent), ui(std::make_unique<Ui_K8sLaunchDialog>()), region(std::move(region_)),
      _instance_templates(std::move(instance_templates)), _instance_types(std::move(instance_types)),
      subtitle(subtitle_), highlight_subtitle(highlight_subtitle_), extension_requested(extension_requested_)
{
    ui->setupUi(this);
    // The base class reaches the widgets through this binding, so it has to follow setupUi and
    // come before any base method. It also drops the button box connections to this dialog, so
    // _create_event_handlers must come later or its own would be lost.
    bind_common_widgets({ui->advanced_button, ui->advanced_options_widget, ui->instance_template_combobox,
                         ui->instance_template_warning_label, ui->name_edit, ui->auto_shutdown_check,
                         ui->auto_shutdown_line_edit, ui->button_box});
    // Links open only through the dialog's own check of the address.
    ui->instance_details_label->setOpenExternalLinks(false);
    connect(ui->instance_details_label, &QLabel::linkActivated, this, &K8sLaunchDialog::_on_link_activated);
    setWindowIcon(icons().cloud_icon);
    change_font_size(ui->advanced_button, {.increment_size = 1});
    _update_widget_visibility();
    _create_event_handlers();
    _set_defaults();
    // Images come before sizes are evaluated, because a size with GPUs searches m_shown_templates
    // for an image.
    _load_instance_templates();
    _load_instance_types();
    _keep_room_of_every_choice();
    // _load_instance_types blocks the combo's signals, so the starting size is evaluated here by
    // hand.
    _on_instance_type_changed();
    _adjust_auto_shutdown();
    _on_instance_template_changed();
    // Comes after the size was evaluated, so a requested extension wins over the GPU image that
    // the starting size may have chosen.
    _handle_extras();
    // Gives a name even when there is no image, in which case _update_extensions has not set one.
    _set_auto_node_name();
}

// Defined here because the header only forward-declares the Ui class, and unique_ptr needs the
// complete type to delete it.
K8sLaunchDialog::~K8sLaunchDialog() = default;

// Clears the label texts before loading; the image and size handlers write them afterwards.
void K8sLaunchDialog::_set_defaults()
{
    ui->instance_type_warning_label->setText(QString());
    ui->instance_template_warning_label->setText(QString());
    ui->instance_details_label->setText(QString());
}

// The lambdas drop the index that currentIndexChanged passes, as the handlers read the current
// entry themselves. Accepted goes to _on_ok and not to accept, so the dialog can stay open on
// incomplete input.
void K8sLaunchDialog::_create_event_handlers()
{
    connect(ui->advanced_button, &QToolButton::pressed, this, [this] { _on_advanced_button(); });
    connect(ui->button_box, &QDialogButtonBox::accepted, this, [this] { _on_ok(); });
    connect(ui->button_box, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(ui->instance_type_combo, &QComboBox::currentIndexChanged, this, [this] { _on_instance_type_changed(); });
    connect(ui->instance_template_combobox, &QComboBox::currentIndexChanged, this,
            [this] { _on_instance_template_changed(); });
}

// An absent and an empty subtitle are treated alike, and so are an absent and an empty extension
// request.
void K8sLaunchDialog::_handle_extras()
{
    if (subtitle && !subtitle->isEmpty()) {
        ui->subtitle_label->setText(*subtitle);
        ui->subtitle_label->setVisible(true);
        if (highlight_subtitle)
            highlight_widget(ui->subtitle_label, 5000);
    } else {
        ui->subtitle_label->setVisible(false);
    }
    if (extension_requested && !extension_requested->isEmpty()) {
        for (int i = 0; i < m_shown_templates.size(); ++i) {
            // The match is exact and case-sensitive, and an image without an extension never
            // matches. The first hit in display order is taken; without a hit the selection stays
            // as it was.
            if (_get_extension_name(m_shown_templates[i]) == *extension_requested) {
                ui->instance_template_combobox->setCurrentIndex(i);
                break;
            }
        }
    }
}

// A failed check returns with the dialog still open and the stored minutes unchanged. Cancelling
// does not come through here, so it leaves the setting alone too.
void K8sLaunchDialog::_on_ok()
{
    if (!selected_instance_type()) {
        alerts->error(QStringLiteral("Please select cloud worker type"), {.user_error = true});
        return;
    }
    if (!check_template_and_shutdown())
        return;
    _persist_auto_shutdown_minutes();
    accept();
}

// Gives none for the "Larger capacity" entry, whose data is an invalid QVariant, and for an empty
// combo. That none is what keeps OK disabled through size_allows_launch. The index refers to
// _instance_types as it was loaded, so a change to that list needs a reload of the combo.
std::optional<CloudInstanceTypeDef> K8sLaunchDialog::selected_instance_type() const
{
    bool ok = false;
    const QVariant data = ui->instance_type_combo->currentData();
    const int i = data.toInt(&ok);
    if (!data.isValid() || !ok || i < 0 || i >= _instance_types.size())
        return std::nullopt;
    return _instance_types[i];
}

// An empty editor counts as no script.
std::optional<QString> K8sLaunchDialog::startup_script() const
{
    const QString text = ui->startup_script_edit->value();
    return text.isEmpty() ? std::nullopt : std::optional<QString>(text);
}

// Turns an image reference into the text of its combo entry. "repo/velmora:1.2" becomes "Core
// v1.2". "repo/velmora-foo-bar:1.2" leaves "foo-bar:1.2", and if the name lookup throws for "foo
// bar" the result is "Core + Foo bar v1.2". A reference without "/velmora" is returned unchanged.
QString K8sLaunchDialog::_get_instance_template_user_friendly_text(const QString &reference)
{
    const qsizetype begin_index = reference.lastIndexOf(VELMORA_PATH);
    if (begin_index < 0)
        return reference;
    QString rest = reference.mid(begin_index + VELMORA_PATH.size());
    if (rest.startsWith(QLatin1Char(':')))
        return QStringLiteral("Core ") + rest.replace(QLatin1Char(':'), QLatin1Char('v'));
    if (rest.startsWith(QLatin1Char('-')))
        rest = rest.mid(1);
    const qsizetype colon = rest.indexOf(QLatin1Char(':'));
    const QString extension_tag = colon < 0 ? rest : rest.left(colon);
    QString extension_name = extension_tag;
    extension_name = extension_name.replace(QLatin1Char('-'), QLatin1Char(' ')).trimmed();
    QString friendly;
    // The lookup reports an unknown name by throwing, so the exception is an ordinary case here
    // and not logged.
    try {
        friendly = velmoracore::VMRConnNames::get_name_with_str(extension_name);
    } catch (const std::exception &) {
        friendly = capitalized(extension_name);
    }
    // An empty search text would match at every position and scatter the name through the string.
    if (!extension_tag.isEmpty())
        rest.replace(extension_tag, friendly);
    rest.replace(QLatin1Char(':'), QStringLiteral(" v"));
    return QStringLiteral("Core + ") + rest;
}

// Sorts by falling order; images without an order come after those above -1000000, and equal ones
// keep their given sequence. Orders 1, none and 5 are shown as 5, 1, none.
void K8sLaunchDialog::_load_instance_templates()
{
    ui->instance_template_combobox->clear();
    QList<InstanceTemplate> sorted = _instance_templates;
    // One fractional or non-finite order turns sorting off for the whole list, which is then shown
    // in the given sequence. This also keeps NaN out of the comparison, which would break the
    // ordering that stable_sort requires.
    const bool whole = std::all_of(sorted.begin(), sorted.end(), [](const InstanceTemplate &t) {
        return !t.order || (std::isfinite(*t.order) && *t.order == std::trunc(*t.order));
    });
    if (whole) {
        auto key = [](const InstanceTemplate &t) { return t.order.value_or(-1000000.0); };
        std::stable_sort(sorted.begin(), sorted.end(),
                         [&](const InstanceTemplate &a, const InstanceTemplate &b) { return key(a) > key(b); });
    } else {
        logger().error(QStringLiteral("Could not sort image templates for region: ") + (region ? region->name : QString()));
    }
    // The list is known before the first item is added: adding it runs the template change.
    m_shown_templates = sorted;
    for (int i = 0; i < sorted.size(); ++i)
        ui->instance_template_combobox->addItem(_get_instance_template_user_friendly_text(sorted[i].template_id), i);
}

// If several sizes are marked as default, the last one is selected.
void K8sLaunchDialog::_load_instance_types()
{
    const QSignalBlocker blocker(ui->instance_type_combo);
    ui->instance_type_combo->clear();
    std::optional<QString> default_name;
    for (int i = 0; i < _instance_types.size(); ++i) {
        if (_instance_types[i].default_)
            default_name = _instance_types[i].instance_type;
        ui->instance_type_combo->addItem(_instance_types[i].instance_type, i);
    }
    // The invalid data marks this entry as no real size; _on_instance_type_changed recognises it
    // by its text.
    ui->instance_type_combo->addItem(USE_LARGER_CAPACITY, QVariant());
    if (default_name)
        ui->instance_type_combo->setCurrentText(*default_name);
}

QString K8sLaunchDialog::larger_capacity_url()
{
    // Trailing slashes are removed so that the joined address has exactly one before the page
    // name, however many the setting ends with.
    QString site = velmoracore::core_conf_glbl().general__website_url;
    while (site.endsWith(QLatin1Char('/')))
        site.chop(1);
    return site + QStringLiteral("/larger-capacity");
}

// Picks one of three texts: the capacity of a real size, the link to larger options, or the
// unavailable text when nothing is current. Any new text for this label also belongs in
// _keep_room_of_every_choice.
void K8sLaunchDialog::_on_instance_type_changed()
{
    _hide_instance_type_warning_message();
    QString summary;
    if (const auto type = selected_instance_type()) {
        summary = _get_instance_type_text(*type);
        // May change the image and thereby run _on_instance_template_changed before this method
        // goes on. Going back to a size without GPUs does not bring the earlier image back.
        if (type->gpu_cores > 0)
            _select_gpu_instance_template();
    } else if (ui->instance_type_combo->currentText() == USE_LARGER_CAPACITY) {
        summary = _larger_capacity_text();
    } else {
        summary = NOT_AVAILABLE_TEXT;
    }
    ui->instance_details_label->setText(summary);
    _update_ok_button();
    adjustSize();
}

QString K8sLaunchDialog::_larger_capacity_text()
{
    // The address is escaped because it stands inside a quoted HTML attribute.
    return QStringLiteral("Your current cloud setup does not offer larger capacity.<br/> Please <a href=\"") +
           larger_capacity_url().toHtmlEscaped() +
           QStringLiteral("\">check alternatives</a> for larger options, such as:<br/>4096+ GB memory, 128+ CPUs, "
                          "and parallel GPUs.");
}

// Needs both lists loaded, since the reserved texts are built from _instance_types and
// m_shown_templates.
void K8sLaunchDialog::_keep_room_of_every_choice()
{
    // The capacity is as large as the largest size's from the start, and the extra features keep
    // the room of the largest image's, shown or not, so choosing a size or an image never moves
    // OK under the pointer.
    QStringList capacities{_larger_capacity_text(), NOT_AVAILABLE_TEXT};
    for (const CloudInstanceTypeDef &t : std::as_const(_instance_types))
        capacities << _get_instance_type_text(t);
    PlaceKeeper::keep_room_of_largest(ui->instance_details_label, capacities);
    QStringList features;
    for (const InstanceTemplate &t : std::as_const(m_shown_templates))
        features << _feature_summary(t);
    PlaceKeeper::keep_room_of_largest(ui->feature_summary_label, features);
    PlaceKeeper::keep_room_when_hidden(ui->feature_title_label);
}

// The link in the capacity text is built from the website setting, so a setting with another
// scheme, or none, ends in the log and opens no page.
void K8sLaunchDialog::_on_link_activated(const QString &link)
{
    const QUrl url(link);
    if (url.scheme() == QLatin1String("https"))
        QDesktopServices::openUrl(url);
    else
        logger().warning(QStringLiteral("Not opening a link that is not https: ") + link);
}

// Opens the advanced options even when the image need not change. A GPU image that is already
// selected is kept; otherwise the first one in display order is taken, and if there is none the
// selection stays.
void K8sLaunchDialog::_select_gpu_instance_template()
{
    if (!advanced_options_on())
        _on_advanced_button();
    if (const auto current = selected_instance_template(); current && current->is_gpu)
        return;
    for (int i = 0; i < m_shown_templates.size(); ++i) {
        if (m_shown_templates[i].is_gpu) {
            ui->instance_template_combobox->setCurrentIndex(i);
            return;
        }
    }
}

// The text is HTML. A size with 8 CPUs, 7.5 GB and no GPU core reads "8 CPUs", "7.5GB Memory", "No
// GPUs", one line each.
QString K8sLaunchDialog::_get_instance_type_text(const CloudInstanceTypeDef &t)
{
    const QString gpus = t.gpu_cores > 0 ? QString::number(t.gpu_cores) : QStringLiteral("No");
    return QStringLiteral("&bull; ") + QString::number(t.cpu_count) + QStringLiteral(" CPUs<br/>&bull; ")
        + figure(t.memory_gb) + QStringLiteral("GB Memory<br/>&bull; ") + gpus + QStringLiteral(" GPUs");
}

void K8sLaunchDialog::_hide_instance_type_warning_message() { ui->instance_type_warning_label->setVisible(false); }

// A name unknown to the lookup is shown in capitals without the "connectivity" suffix: "my-tool"
// becomes "MY TOOL". The result is not HTML-escaped; _feature_summary does that.
QString K8sLaunchDialog::_get_extension_friendly_name(const QString &ext)
{
    try {
        return velmoracore::VMRConnNames::get_name_with_str(ext) + QStringLiteral(" connectivity");
    } catch (const std::exception &) {
        QString s = ext;
        return s.replace(QLatin1Char('-'), QLatin1Char(' ')).trimmed().toUpper();
    }
}

// For "repo/velmora-foo-bar:1.2" the rest is "-foo-bar:1.2" and the result "foo-bar", as the cut
// is at the first dash. "repo/velmora:1.2" gives none without a log entry. A dash directly before
// the colon gives a present but empty name, so callers test for both.
std::optional<QString> K8sLaunchDialog::_get_extension_name(const InstanceTemplate &t)
{
    const QString &url = t.template_id;
    const qsizetype at = url.lastIndexOf(VELMORA_PATH);
    const QString rest = at < 0 ? QString() : url.mid(at + VELMORA_PATH.size());
    const qsizetype colon = rest.indexOf(QLatin1Char(':'));
    if (at < 0 || colon < 0) {
        // Kept for the life of the process, so a reference is logged once although the method runs
        // again for the same image on later selections.
        static QSet<QString> logged;
        if (!logged.contains(url)) {
            logged.insert(url);
            logger().warning(QStringLiteral("Image reference without \"/velmora\" and a version: ") + url);
        }
        return std::nullopt;
    }
    const QString name = rest.left(colon);
    const qsizetype dash = name.indexOf(QLatin1Char('-'));
    if (dash < 0)
        return std::nullopt;
    return name.mid(dash + 1);
}

// The name is escaped because it can come straight from the image reference and the result is rich
// text. An empty result makes _update_extensions hide both feature labels.
QString K8sLaunchDialog::_feature_summary(const InstanceTemplate &tmpl)
{
    const std::optional<QString> ext = _get_extension_name(tmpl);
    const bool has_startup_script = !tmpl.startup_script.isEmpty();
    QString summary;
    if (ext && !ext->isEmpty()) {
        summary = _get_extension_friendly_name(*ext).toHtmlEscaped();
        if (has_startup_script)
            summary += QStringLiteral("<br/> with startup script");
    } else if (has_startup_script) {
        summary = QStringLiteral("Has startup script");
    }
    return summary;
}

void K8sLaunchDialog::_update_extensions(const InstanceTemplate &tmpl)
{
    // A script the user typed stays; one the dialog put there follows the template.
    if (ui->startup_script_edit->value() == m_script_put) {
        ui->startup_script_edit->set_value(tmpl.startup_script);
        // Read back from the editor and not taken from the template, so that whatever the editor
        // does to the text is not mistaken for the user's typing. A script the user has cleared
        // differs from this value and therefore stays empty.
        m_script_put = ui->startup_script_edit->value();
    }
    // Must be set before _set_auto_node_name below, which builds the name from it.
    extension = _get_extension_name(tmpl);
    const QString summary = _feature_summary(tmpl);
    ui->feature_summary_label->setText(summary);
    const bool show = !summary.isEmpty();
    ui->feature_title_label->setVisible(show);
    ui->feature_summary_label->setVisible(show);
    _set_auto_node_name();
}

// The version check comes first and resets the previous image's warning; the size is adjusted
// last, when the labels have their final text and visibility.
void K8sLaunchDialog::_on_instance_template_changed()
{
    if (const auto tmpl = selected_instance_template()) {
        _compare_selected_version_with_app_version_and_warn_user();
        _update_extensions(*tmpl);
    }
    adjustSize();
}

// Puts the extension in at the dash: a generated "node-7" with extension "foo" becomes
// "node-foo-7". A generated name without a dash stays as it is.
void K8sLaunchDialog::_set_auto_node_name()
{
    QString name = WorkerNodeNamer::get_auto_node_name();
    if (has_extension())
        name.replace(QLatin1Char('-'), QLatin1Char('-') + *extension + QLatin1Char('-'));
    ui->name_edit->setText(name);
}

} // namespace velmora
