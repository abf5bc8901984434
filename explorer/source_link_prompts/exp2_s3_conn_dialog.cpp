/*
 * Collects the credentials, bucket, prefix and location of an S3 connection and turns them into an
 * S3ConnConf. The location is either an AWS region or an endpoint URL: typing a URL disables the
 * AWS region box, and the URL wins when the configuration is built. Signals are connected before
 * the boxes are filled, so the handlers also run for values set by code. OK tests the raw input
 * and accepts; get_conn_conf() then reads the widgets without testing them again, so it belongs
 * after acceptance.
 */
#include "explorer/source_link_prompts/exp2_s3_conn_dialog.h"

#include "app/alerts/msg_box.h"
#include "app/glyph_library/icon_manager.h"
#include "core/base/core_conf.h"
#include "core/base/core_def.h"
#include "core/base/log_manager.h"
#include "core/base/vmr_error.h"

#include <QPixmap>
#include <QUrl>

namespace velmora {

using velmoracore::CloudRegionPtr;
using velmoracore::S3ConnConf;

// The handlers must be connected before the saved values are filled in: a saved endpoint URL then
// disables the AWS region box through textChanged, with no separate step for it.
Exp2S3ConnDialog::Exp2S3ConnDialog(QWidget *parent, velmoracore::DefinedConnectionPtr conn, CloudRegionPtr initial)
    : Exp2ConnDialogBase(parent, std::move(conn), std::move(initial)), ui(std::make_unique<bucket_link_form_base>()) {
    ui->setupUi(this);
    if (const auto path = velmoracore::VMRConnIcons::get_icon_path(velmoracore::VMRConn::S3))
        ui->conn_img_label->setPixmap(
            QPixmap(*path).scaled(32, 32, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    _create_event_handlers();
    _setup_ui();
    if (edit_mode)
        _populate_ui_with_conn_conf_to_edit();
}

Exp2S3ConnDialog::~Exp2S3ConnDialog() = default;

void Exp2S3ConnDialog::_create_event_handlers() {
    connect(ui->button_box, &QDialogButtonBox::accepted, this, &Exp2S3ConnDialog::_on_ok);
    connect(ui->button_box, &QDialogButtonBox::rejected, this, &Exp2S3ConnDialog::_on_cancel);
    connect(ui->region_combo, &QComboBox::currentIndexChanged, this, &Exp2S3ConnDialog::_on_region_changed);
    connect(ui->endpoint_url_line_edit, &QLineEdit::textChanged, this,
            &Exp2S3ConnDialog::_on_endpoint_url_text_changed);
}

// The region box is loaded before initial_region is selected, since loading empties it. The
// default name set here is overwritten later when a connection is edited.
void Exp2S3ConnDialog::_setup_ui() {
    _load_regions(ui->region_combo);
    if (initial_region)
        _set_selected_region(initial_region);
    _load_aws_regions();
    _setup_initial_buckets();
    ui->conn_name_line_edit->setText(DEFAULT_CONN_NAME);
    ui->conn_name_line_edit->setPlaceholderText(DEFAULT_CONN_NAME);
    adjustSize();
}

void Exp2S3ConnDialog::_set_selected_region(const CloudRegionPtr &region_to_set) {
    _select_region(ui->region_combo, region_to_set);
}

// Looks an AWS region up by its short name, not by the longer text the box displays. An entry
// without a region is passed over, and an unknown name leaves the current entry as it is.
void Exp2S3ConnDialog::_set_aws_region(const QString &region_name) {
    for (int i = 0; i < ui->aws_region_combo->count(); ++i) {
        const CloudRegionPtr r = _region_at(ui->aws_region_combo, i);
        if (r && r->name == region_name) {
            ui->aws_region_combo->setCurrentIndex(i);
            return;
        }
    }
}

// Offers the configured sample bucket in debug mode; otherwise the bucket box keeps what the form
// gave it.
void Exp2S3ConnDialog::_setup_initial_buckets() {
    if (!velmoracore::CoreDef::DEBUG)
        return;
    ui->bucket_combo->clear();
    ui->bucket_combo->addItem(velmoracore::core_conf_glbl().debug__sample_bucket.value());
    ui->bucket_combo->setCurrentIndex(0);
}

void Exp2S3ConnDialog::_populate_ui_with_conn_conf_to_edit() {
    if (!edit_mode)
        return;
    // A configuration of another type ends the edit with an exception before any widget is
    // changed, as there would be nothing valid to show.
    const auto conf = std::dynamic_pointer_cast<S3ConnConf>(conn_to_edit->conn_conf);
    if (!conf)
        throw velmoracore::InternalError(QStringLiteral("The connection to edit has no S3 configuration"));
    _set_selected_region(conn_to_edit->region);
    ui->region_combo->setEnabled(false);
    ui->conn_name_line_edit->setText(conn_to_edit->name);
    if (conn_to_edit->tree_path)
        ui->conn_tree_path_line_edit->setText(*conn_to_edit->tree_path);
    // An edit keeps the access right: a read-only connection stays read-only unless unticked.
    ui->readonly_check->setChecked(!conn_to_edit->can_write);
    ui->aws_access_key_edit->setText(conf->aws_access_key_id);
    ui->aws_secret_key_edit->setText(conf->aws_secret_access_key);
    // Adding the bucket is not enough: in debug mode the sample bucket is already the current
    // entry, so the saved one has to be made current explicitly.
    if (!conf->s3_bucket.isEmpty()) {
        ui->bucket_combo->addItem(conf->s3_bucket);
        ui->bucket_combo->setCurrentText(conf->s3_bucket);
    }
    if (!conf->aws_region.isEmpty())
        _set_aws_region(conf->aws_region);
    if (!conf->endpoint_url.isEmpty())
        ui->endpoint_url_line_edit->setText(conf->endpoint_url);
    if (!conf->default_prefix.isEmpty())
        ui->default_prefix_line_edit->setText(conf->default_prefix);
}

// The box is disabled but its selection is kept, so clearing the URL brings the earlier AWS region
// back into use.
void Exp2S3ConnDialog::_on_endpoint_url_text_changed() {
    ui->aws_region_combo->setEnabled(ui->endpoint_url_line_edit->text().isEmpty());
}

// A failure is logged and shown but not passed on, so the dialog still opens and an endpoint URL
// can be typed instead.
void Exp2S3ConnDialog::_load_aws_regions() {
    try {
        ui->aws_region_combo->clear();
        // Added ahead of the regions and without region data, so that "nothing chosen" can be told
        // from a real choice and remains available if reading the regions fails.
        ui->aws_region_combo->addItem(AWS_REGION_PLACEHOLDER);
        // A region with long name "US East" and name "us-east-1" is displayed as "US East
        // [us-east-1] ", while the region object travels as item data.
        for (const auto &r : velmoracore::CloudRegions::get_aws_regions())
            ui->aws_region_combo->addItem(icons().get_icon_by_region(r.get()),
                                          r->long_name + QStringLiteral("  [") + r->name + QStringLiteral("] "),
                                          QVariant::fromValue(CloudRegionPtr(r)));
        ui->aws_region_combo->setCurrentIndex(0);
        logger().debug(QStringLiteral("Loading aws regions finished"));
    } catch (...) {
        logger().error(QStringLiteral("Could not load aws regions"), true);
        alerts->error(QStringLiteral("Could not load aws regions \n\n"), {.exc_info = true});
    }
}

namespace {
// A given endpoint must be an http or https address with a host.
bool valid_endpoint(const QString &text) {
    const QUrl url(text, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https")) &&
           !url.host().isEmpty();
}
} // namespace

void Exp2S3ConnDialog::_on_ok() {
    if (!get_selected_region()) {
        alerts->error(NO_REGION_TEXT, {.user_error = true});
        return;
    }
    const QString endpoint = ui->endpoint_url_line_edit->text().trimmed();
    // All conditions are evaluated up front, but the loop below reports the first refused one in
    // table order and stops. The order of the rows therefore decides which message the user sees
    // when several inputs are missing.
    const struct {
        bool refused;
        const char *message;
    } checks[] = {
        {ui->conn_name_line_edit->text().trimmed().isEmpty(), "You must enter connection name"},
        {ui->aws_access_key_edit->text().trimmed().isEmpty(), "You must enter Access key ID"},
        {ui->aws_secret_key_edit->text().trimmed().isEmpty(), "You must enter Secret access key"},
        {!_selected_aws_region() && endpoint.isEmpty(), "You must select AWS Region or type Endpoint URL"},
        {!endpoint.isEmpty() && !valid_endpoint(endpoint), "Endpoint Url must start with http:// or https://"},
        {ui->bucket_combo->currentText().trimmed().isEmpty(), "You must enter bucket name"},
    };
    for (const auto &c : checks) {
        if (c.refused) {
            alerts->error(QString::fromUtf8(c.message));
            return;
        }
    }
    accept();
}

void Exp2S3ConnDialog::_on_cancel() { close(); }

CloudRegionPtr Exp2S3ConnDialog::get_selected_region() {
    return _region_at(ui->region_combo, ui->region_combo->currentIndex());
}

// Null while the placeholder is current; _on_ok() then demands an endpoint URL.
CloudRegionPtr Exp2S3ConnDialog::_selected_aws_region() const {
    return _region_at(ui->aws_region_combo, ui->aws_region_combo->currentIndex());
}

QString Exp2S3ConnDialog::get_conn_name() { return ui->conn_name_line_edit->text(); }

std::optional<QString> Exp2S3ConnDialog::get_tree_path() {
    const QString t = ui->conn_tree_path_line_edit->text();
    return t.isEmpty() ? std::nullopt : std::optional<QString>(t);
}

// Builds a fresh configuration at each call, for an edit too. A prefix gets a closing slash if it
// lacks one: "data" becomes "data/", "data/" stays, and an empty prefix stays empty instead of
// turning into "/".
velmoracore::ConnConfPtr Exp2S3ConnDialog::get_conn_conf() {
    QString prefix = ui->default_prefix_line_edit->text();
    if (!prefix.isEmpty() && !prefix.endsWith(QLatin1Char('/')))
        prefix += QLatin1Char('/');
    auto conf = std::make_shared<S3ConnConf>(prefix);
    conf->aws_access_key_id = ui->aws_access_key_edit->text().trimmed();
    conf->aws_secret_access_key = ui->aws_secret_key_edit->text().trimmed();
    conf->s3_bucket = ui->bucket_combo->currentText().trimmed();
    const QString endpoint = ui->endpoint_url_line_edit->text().trimmed();
    // One of the two locations is written, never both. With a URL typed, an AWS region still
    // selected in the disabled box is ignored.
    if (!endpoint.isEmpty())
        conf->endpoint_url = endpoint;
    else if (const CloudRegionPtr r = _selected_aws_region())
        conf->aws_region = r->name;
    return conf;
}

void Exp2S3ConnDialog::_on_region_changed() {
    if (const CloudRegionPtr r = get_selected_region())
        logger().debug(QStringLiteral("region : ") + r->name);
    else
        logger().debug(QStringLiteral("Region not selected"));
}

} // namespace velmora
