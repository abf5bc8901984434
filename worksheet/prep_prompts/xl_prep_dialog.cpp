#include "worksheet/prep_prompts/xl_prep_dialog.h"

#include "app/alerts/msg_box.h"
#include "app/glyph_library/icon_manager.h"
#include "app/runtime_snapshot/app_state.h"
#include "core/base/core_def.h"
#include "core/base/uncaught.h"

#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QVBoxLayout>

namespace velmora {

using velmoracore::run_ui_guarded;

XLPrepDialog::XLPrepDialog(QWidget *parent, const QString &name, qint64 rows, bool webs_client)
    : VMRDialog(parent), tab_name(name), row_count(rows), has_webs_client(webs_client)
{
    setWindowTitle(QStringLiteral("Excel Prep"));
    setWindowIcon(icons().xl_prep_icon());
    auto *layout = new QVBoxLayout(this);
    ui.info_label = new QLabel(
        QStringLiteral("Export rows to an Excel workbook, edit them there, then import the workbook: "
                       "your edits come back as steps of the worksheet."),
        this);
    ui.info_label->setWordWrap(true);
    layout->addWidget(ui.info_label);
    auto *rows_line = new QHBoxLayout;
    ui.samplingComboBox = new QComboBox(this);
    ui.samplingComboBox->setObjectName(QStringLiteral("samplingComboBox"));
    ui.samplingComboBox->addItems({QStringLiteral("All rows"), QStringLiteral("Top rows"), QStringLiteral("Random rows"),
                                   QStringLiteral("Bottom rows")});
    ui.numberofRowsLineEdit = new QLineEdit(this);
    ui.numberofRowsLineEdit->setObjectName(QStringLiteral("numberofRowsLineEdit"));
    ui.numberofRowsLineEdit->setText(QString::number(std::min(row_count, velmoracore::CoreDef::MAX_EXCEL_ROWS)));
    ui.numberofRowsLineEdit->setMaximumWidth(100);
    rows_line->addWidget(ui.samplingComboBox);
    rows_line->addWidget(ui.numberofRowsLineEdit);
    rows_line->addWidget(new QLabel(QStringLiteral("rows"), this));
    rows_line->addStretch();
    layout->addLayout(rows_line);
    auto *buttons = new QHBoxLayout;
    ui.exportPushButton = new QPushButton(QStringLiteral("Export to Excel"), this);
    ui.exportPushButton->setObjectName(QStringLiteral("exportPushButton"));
    ui.importPushButton = new QPushButton(QStringLiteral("Import from Excel"), this);
    ui.importPushButton->setObjectName(QStringLiteral("importPushButton"));
    ui.cancelPushButton = new QPushButton(QStringLiteral("Cancel"), this);
    buttons->addWidget(ui.exportPushButton);
    buttons->addWidget(ui.importPushButton);
    buttons->addStretch();
    buttons->addWidget(ui.cancelPushButton);
    layout->addLayout(buttons);
    connect(ui.samplingComboBox, &QComboBox::currentTextChanged, this,
            [this] { run_ui_guarded([&] { _on_sampling_changed(); }); });
    connect(ui.exportPushButton, &QPushButton::clicked, this, [this] { run_ui_guarded([&] { _on_export(); }); });
    connect(ui.importPushButton, &QPushButton::clicked, this, [this] { run_ui_guarded([&] { _on_import(); }); });
    connect(ui.cancelPushButton, &QPushButton::clicked, this, &QDialog::reject);
}

void XLPrepDialog::_on_sampling_changed()
{
    const QString text = ui.samplingComboBox->currentText().toUpper();
    if (text.contains(QLatin1String("AL")))
        sampling_technique = QStringLiteral("ALL");
    else
        for (const char *word : {"TOP", "RANDOM", "BOTTOM"})
            if (text.contains(QLatin1String(word)))
                sampling_technique = QLatin1String(word);
}

void XLPrepDialog::_on_export()
{
    const QString rows_text = ui.numberofRowsLineEdit->text().trimmed();
    static const QRegularExpression digits(QStringLiteral("^[0-9]+$"));
    if (!digits.match(rows_text).hasMatch()) {
        alerts->error(QStringLiteral("Please enter a number for rows."), {.user_error = true});
        return;
    }
    const qint64 most = std::min(row_count, velmoracore::CoreDef::MAX_EXCEL_ROWS);
    if (rows_text.toLongLong() > most)
        ui.numberofRowsLineEdit->setText(QString::number(most));
    const QString start = QDir(runtime_snapshot().last_used_folder).filePath(tab_name + QStringLiteral(".xlsx"));
    const QString caption = QStringLiteral("Excel for Data Prep");
    const QString filter = QStringLiteral("Excel (*.xlsx)");
    const QString path = save_file_chooser ? save_file_chooser(this, caption, start, filter)
                                           : QFileDialog::getSaveFileName(this, caption, start, filter);
    if (path.isEmpty())
        return;
    operation = QStringLiteral("export");
    file_name = path;
    accept();
}

void XLPrepDialog::_on_import()
{
    if (!has_webs_client) {
        const auto answer = alerts->question(
            QStringLiteral("This operation requires a Cloud Worker.\n\nWould you like to upload your data to a Cloud "
                           "Worker?"),
            {.title = QStringLiteral("Cloud Worker required"),
             .buttons = QMessageBox::Yes | QMessageBox::No,
             .default_button = QMessageBox::Yes});
        if (answer == QMessageBox::Yes) {
            operation = QStringLiteral("move_to_cloud");
            accept();
        }
        return;
    }
    const QString caption = QStringLiteral("Open Excel or Velmora AI Data Prep File");
    const QString filter = QStringLiteral("Excel or Velmora AI Data Prep files (*.xlsx *.dp)");
    const QString start = runtime_snapshot().last_used_folder;
    const QString path = open_file_chooser ? open_file_chooser(this, caption, start, filter)
                                           : QFileDialog::getOpenFileName(this, caption, start, filter);
    if (path.isEmpty())
        return;
    runtime_snapshot().last_used_folder = QFileInfo(path).absolutePath();
    operation = QStringLiteral("import");
    file_name = path;
    accept();
}

} // namespace velmora
