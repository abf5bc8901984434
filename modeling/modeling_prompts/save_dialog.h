#pragma once

#include "app/common_visuals/save_mode.h"
#include "app/common_visuals/vmr_dialog.h"
#include "core/base/records_fwd.h"
#include "core/conn/vmr_conn.h"
#include "forms/persist_form/persist_form.h"

#include <QIcon>
#include <QStringList>

#include <functional>
#include <optional>

class QLabel;

namespace velmoracore {
class CloudRegion;
class WorksheetManager;
} // namespace velmoracore

namespace velmora {

class Explore2Result;

// The save dialog: save the worksheet, save it under another name, export its data, or
// apply its steps to another source. It only collects the answers (the operation flags,
// the destination, the source, whether data is included); the worksheet tab acts on them.
class SaveDialog : public VMRDialog {
    Q_OBJECT
public:
    // The local save-file chooser: (parent, caption, start path, filter, initial filter) ->
    // the chosen path, empty when cancelled. Tests set one; null: QFileDialog::getSaveFileName.
    using LocalFileChooser =
        std::function<QString(QWidget *, const QString &, const QString &, const QString &, const QString &)>;
    static inline LocalFileChooser local_file_chooser;

    SaveDialog(QWidget *parent, bool is_local_file, const QString &tab_name, SaveMode::Value save_mode,
               qint64 row_count, velmoracore::WorksheetManager *wsm);

    // --- the answers, read after the dialog was accepted
    // The destination: a local file typed or chosen (with the include-data choice), or the one
    // picked in the explorer while its operation is still the chosen one; none otherwise.
    velmoracore::ConnConfPtr output_conn_conf() const;
    // The source to apply the steps to: only in Apply Steps, none otherwise.
    velmoracore::ConnConfPtr input_conn_conf() const;
    bool advanced_options_on() const;

    // Checks the rows to include before accepting: a user error keeps the dialog open.
    void accept() override;

    static QString _get_save_mode_combo_text(SaveMode::Value save_mode);
    QIcon _get_save_mode_combo_icon(SaveMode::Value save_mode) const;
    // The folder "velmora" in the home folder, made when missing.
    static QString _get_app_path();
    // The tab name as one file-name component, with the worksheet suffix.
    QString _get_default_file_name() const;
    QString _get_include_data_sampling_combo_value() const;

    Ui_PersistForm ui;
    bool is_local_file = true;
    velmoracore::WorksheetManager *wsm = nullptr;
    QString tab_name;
    qint64 row_count = 0;
    velmoracore::ConnConfPtr _input_conn_conf;
    std::shared_ptr<velmoracore::CloudRegion> _input_region;
    velmoracore::CloudNodePtr input_node;
    velmoracore::EngConfPtr input_eng_conf;
    velmoracore::ConnConfPtr _output_conn_conf;
    velmoracore::CloudNodePtr output_node;
    velmoracore::EngConfPtr output_eng_conf;
    bool save_mode = false;
    bool export_data_mode = false;
    bool apply_steps_mode = false;
    bool include_data = true;

    // --- operations the form's widgets drive (public for the tests)
    void _on_advanced_button();
    void _keep_place_across_operations();
    void _handle_widget_visibility();
    void _on_operation_changed();
    void _update_mode(int save_mode);
    void _display_warning(const QString &warning);
    void _hide_warning();
    void _include_data_changed();
    std::optional<QString> _show_local_file_dialog();
    void _handle_local_save();
    // Tells the user and answers true when a local path names a kind only a Cloud Worker writes.
    bool _refuse_local_file_for_worker(const QString &path);
    void _start_explore(bool is_input, const std::optional<QList<std::shared_ptr<velmoracore::CloudRegion>>> &regions = {},
                        const std::optional<QList<velmoracore::VMRConn>> &allowed_conn_types = {},
                        const std::optional<QStringList> &allowed_node_instance_ids = {},
                        const std::optional<QString> &default_file_name = {});
    void _explore2_task_complete(bool is_input, const Explore2Result &explore2_result);
    static void _handle_conn_img_label(const velmoracore::ConnConf *conn_conf, QLabel *img_label);
    void _on_input_conn_browse_button_clicked();
    void _on_output_conn_browse_button_clicked();

private:
    void _set_operation_combo_with_mode(SaveMode::Value save_mode);
    void _set_defaults(SaveMode::Value save_mode);
    void _populate_combos();
    void _populate_operation_combo();
    // The operation flags under which the output was picked in the explorer (a mode change
    // drops the pick from the answer).
    bool _output_picked = false;
};

} // namespace velmora
