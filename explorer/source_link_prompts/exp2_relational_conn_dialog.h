/*
 * Declares a dialog whose fixed part comes from the generated form class and whose field rows are
 * created at run time, one per displayable field of conn_type. The four getters read the widgets
 * directly, so they answer with the current input and need the dialog to be alive. The row index
 * and the list of boxes are filled during construction and then serve loading and collecting
 * alike.
 */
#pragma once

// The dialog that defines or edits a saved database connection. Its rows after the common ones
// are generated from the kind's field table (ConnConfClassFactory).

#include "core/data/conn_conf_class.h"
#include "explorer/source_link_prompts/exp2_conn_dialog_base.h"
#include "forms/sql_link_form_base/sql_link_form_base.h"

#include <QDialogButtonBox>
#include <QLineEdit>

#include <memory>
#include <utility>

namespace velmora {

class Exp2RelationalConnDialog : public Exp2ConnDialogBase {
    Q_OBJECT
public:
    // First grid row for generated fields; rows 0 to 3 are left to the form.
    static constexpr int STARTING_GRID_ROW_INDEX = 4;
    static constexpr int MAX_WIDTH_FOR_LINE_EDITS = 400;

    Exp2RelationalConnDialog(QWidget *parent, velmoracore::VMRConn conn_type,
                             velmoracore::DefinedConnectionPtr conn_to_edit = nullptr,
                             velmoracore::CloudRegionPtr initial_region = nullptr);
    ~Exp2RelationalConnDialog() override;

    velmoracore::ConnConfPtr get_conn_conf() override;
    velmoracore::CloudRegionPtr get_selected_region() override;
    QString get_conn_name() override;
    std::optional<QString> get_tree_path() override;

    velmoracore::ConnConfClassPtr _conn_conf_class() const;
    QString _get_user_friendly_name() const;
    // (configuration, error text): exactly one is set.
    std::pair<std::shared_ptr<velmoracore::RelationalConnConf>, QString> _create_conn_conf();
    bool _validate();
    void _on_ok();
    void _on_cancel();
    void _set_selected_region(const velmoracore::CloudRegionPtr &region_to_set);

    std::unique_ptr<sql_link_form_base> ui;
    const velmoracore::VMRConn conn_type;
    QString conn_user_friendly_name;
    std::shared_ptr<velmoracore::RelationalConnConf> _initial_conn_conf;
    // The generated boxes in field table order. Qt's parent chain owns them; the list just points
    // to them.
    QList<QLineEdit *> dynamic_field_line_edits;
    // After construction this is the row of button_box, one past the last generated field.
    int grid_row_index = STARTING_GRID_ROW_INDEX;
    QDialogButtonBox *button_box = nullptr;

private:
    void _setup_ui();
    void _create_event_handlers();
    void _populate_ui_with_conn_conf_to_edit();
};

} // namespace velmora
