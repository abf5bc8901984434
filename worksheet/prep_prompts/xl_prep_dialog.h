#pragma once

#include "app/common_visuals/vmr_dialog.h"
#include "core/base/core_def.h"
#include "forms/spreadsheet_roundtrip_form/spreadsheet_roundtrip_form.h"

#include <functional>

namespace velmora {

// The spreadsheet round trip's choice: export a sample of the rows to a workbook for editing,
// import an edited workbook or a changes file, or (without a Cloud Worker) move the worksheet
// to one first. The worksheet tab reads operation, file_name, sampling_technique and the text
// of ui.numberofRowsLineEdit after exec.
class XLPrepDialog : public VMRDialog {
    Q_OBJECT
public:
    static inline const QString ERR_EXCEL_MAX_ROWS_ERR =
        QStringLiteral("Excel doesn't support more than %1 rows in a single sheet. \n\nPlease select a sampling "
                       "technique and number of rows to export")
            .arg(velmoracore::CoreDef::MAX_EXCEL_ROWS);

    // The file choosers: (parent, caption, start path, filter) -> the path, empty when cancelled.
    // Tests set them; null: QFileDialog's own save and single-file open dialogs.
    using FileChooser = std::function<QString(QWidget *, const QString &, const QString &, const QString &)>;
    static inline FileChooser save_file_chooser;
    static inline FileChooser open_file_chooser;

    XLPrepDialog(QWidget *parent, const QString &tab_name, qint64 row_count, bool has_webs_client);

    Ui_SpreadsheetRoundtripForm ui;
    qint64 row_count = 0;
    // "export", "import" or "move_to_cloud" once accepted; empty otherwise.
    QString operation;
    QString tab_name;
    QString file_name;
    // "ALL", "TOP", "RANDOM" or "BOTTOM", following the sampling choice.
    QString sampling_technique = QStringLiteral("ALL");
    bool has_webs_client = false;

    void _on_export();
    void _on_import();
    // Throws a SystemError "Unknown sampling technique ..." for a choice outside the four.
    void _on_sampling_technique_text_changed();
};

} // namespace velmora
