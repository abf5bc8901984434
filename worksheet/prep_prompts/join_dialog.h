#pragma once

#include "app/common_visuals/vmr_dialog.h"
#include "forms/merge_form/merge_form.h"

#include <QList>
#include <QString>

#include <optional>

namespace velmoracore {
class WorksheetManager;
}

namespace velmora {

// Configures one join of the current (left) worksheet with another open worksheet: key
// columns, join style, overlap suffix, summary column, and notes on which data of the right
// worksheet the join uses. The caller reads the form's widgets after OK.
class JoinDialog : public VMRDialog {
    Q_OBJECT
public:
    // wsm_list: every open worksheet, the left one included; the managers outlive the dialog.
    JoinDialog(QWidget *parent, const QString &tab_name, const QList<velmoracore::WorksheetManager *> &wsm_list,
               const std::optional<QString> &selected_col_name = std::nullopt);

    Ui_join_dialog ui;
    QList<velmoracore::WorksheetManager *> wsm_list;
    QString tab_name;
    QString tab_name_to_display;
    bool left_wsm_is_on_node = false;

    bool advanced_options_on() const { return ui.advanced_button->arrowType() == Qt::DownArrow; }

    // A tab name as the dialog shows it: past 19 characters, its first 20 and "..".
    static QString display_name(const QString &tab_name);
    // The join help page: "/join/" under the documentation setting's address, over HTTPS.
    static QString help_page_url();

    void _on_advanced_button();
    void _on_help_button();

private:
    void _on_left_column_changed();
    void _on_right_worksheet_changed();
    void set_note(const QString &text);
};

} // namespace velmora
