#pragma once

#include "app/common_visuals/vmr_dialog.h"

#include <functional>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace velmora {

// The spreadsheet round trip's choice: export a sample of the rows to a workbook for editing,
// import an edited workbook or a changes file, or (without a Cloud Worker) move the worksheet
// to one first. The widgets are built in code until the dialog's own form lands.
class XLPrepDialog : public VMRDialog {
    Q_OBJECT
public:
    // The file choosers: (parent, caption, start path, filter) -> the path, empty when cancelled.
    // Tests set them; null: QFileDialog's own.
    using FileChooser = std::function<QString(QWidget *, const QString &, const QString &, const QString &)>;
    static inline FileChooser save_file_chooser;
    static inline FileChooser open_file_chooser;

    XLPrepDialog(QWidget *parent, const QString &tab_name, qint64 row_count, bool has_webs_client);

    // The answers: "export", "import" or "move_to_cloud"; the chosen path; "ALL", "TOP",
    // "RANDOM" or "BOTTOM".
    QString operation;
    QString file_name;
    QString sampling_technique = QStringLiteral("ALL");

    struct Ui {
        QLabel *info_label = nullptr;
        QComboBox *samplingComboBox = nullptr;
        QLineEdit *numberofRowsLineEdit = nullptr;
        QPushButton *exportPushButton = nullptr;
        QPushButton *importPushButton = nullptr;
        QPushButton *cancelPushButton = nullptr;
    } ui;

    QString tab_name;
    qint64 row_count = 0;
    bool has_webs_client = false;

    void _on_export();
    void _on_import();

private:
    void _on_sampling_changed();
};

} // namespace velmora
