/*
 * Declares the S3 variant of the connection dialog, with a fixed form in place of generated field
 * rows. There are two separate region choices: get_selected_region() answers with the cloud region
 * the connection belongs to, while _selected_aws_region() concerns the bucket's location and feeds
 * the configuration.
 */
#pragma once

// The dialog that defines a new saved S3 connection or edits one.

#include "explorer/source_link_prompts/exp2_conn_dialog_base.h"
#include "forms/bucket_link_form_base/bucket_link_form_base.h"

#include <memory>

namespace velmora {

class Exp2S3ConnDialog : public Exp2ConnDialogBase {
    Q_OBJECT
public:
    Exp2S3ConnDialog(QWidget *parent, velmoracore::DefinedConnectionPtr conn_to_edit = nullptr,
                     velmoracore::CloudRegionPtr initial_region = nullptr);
    ~Exp2S3ConnDialog() override;

    velmoracore::ConnConfPtr get_conn_conf() override;
    velmoracore::CloudRegionPtr get_selected_region() override;
    QString get_conn_name() override;
    std::optional<QString> get_tree_path() override;

    std::unique_ptr<bucket_link_form_base> ui;

    static inline const QString DEFAULT_CONN_NAME = QStringLiteral("Sample S3 Connection");
    // Text of the first AWS region entry, which carries no region and so counts as no choice.
    static inline const QString AWS_REGION_PLACEHOLDER = QStringLiteral("Select region or type endpoint url");

    void _on_ok();
    void _on_cancel();
    void _set_selected_region(const velmoracore::CloudRegionPtr &region_to_set);
    // Takes the region's short name, as stored in S3ConnConf::aws_region.
    void _set_aws_region(const QString &region_name);
    velmoracore::CloudRegionPtr _selected_aws_region() const;

private:
    void _create_event_handlers();
    void _setup_ui();
    void _setup_initial_buckets();
    void _populate_ui_with_conn_conf_to_edit();
    void _on_endpoint_url_text_changed();
    void _load_aws_regions();
    void _on_region_changed();
};

} // namespace velmora
