/*
 * Collects the choice for a spreadsheet round trip and leaves the answer in fields that the caller
 * reads after exec. The sampling combo and the row-count field depend on each other: the combo's
 * handler derives sampling_technique and locks or unlocks the field. That handler and _on_export
 * also set the combo themselves, which runs the handler again whenever the text really changes.
 * The export and import handlers fill in their results first and call accept last; a refused or
 * cancelled choice returns with the dialog still open.
 */
#include "worksheet/prep_prompts/xl_prep_dialog.h"

#include "app/alerts/msg_box.h"
#include "app/glyph_library/icon_manager.h"
#include "app/runtime_snapshot/app_state.h"
#include "appdefs/app_def.h"
#include "core/base/uncaught.h"
#include "core/base/vmr_error.h"

#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>

namespace velmora {

using velmoracore::CoreDef;
using velmoracore::run_ui_guarded;

XLPrepDialog::XLPrepDialog(QWidget *parent, const QString &name, qint64 rows, bool webs_client)
    : VMRDialog(parent)
{
    ui.setupUi(this);
    setWindowIcon(icons().xl_prep_icon());
    for (QLabel *heading : {ui.label_10, ui.label_5, ui.label_9})
        change_font_size(heading, {.increment_size = 1, .weight = QFont::Medium});
    adjustSize();
    row_count = rows;
    operation.clear();
    tab_name = name;
    file_name.clear();
    // The small-sheet branch below relies on this start value, since it leaves the combo alone.
    sampling_technique = QStringLiteral("ALL");
    has_webs_client = webs_client;
    const QString padding = QStringLiteral("padding-left: 10px; padding-right: 10px; padding-top: 5px; padding-bottom:5px;");
    ui.exportPushButton->setStyleSheet(padding);
    ui.importPushButton->setStyleSheet(padding);
    // Leaves room for the sheet's full count and two more digits: 12345 rows are measured as
    // 1234500.
    ui.numberofRowsLineEdit->setMaximumWidth(
        QFontMetrics(ui.numberofRowsLineEdit->font()).horizontalAdvance(QString::number(row_count) + QStringLiteral("00")));
    connect(ui.exportPushButton, &QPushButton::clicked, this, [this] { run_ui_guarded([&] { _on_export(); }); });
    connect(ui.importPushButton, &QPushButton::clicked, this, [this] { run_ui_guarded([&] { _on_import(); }); });
    // Added before the handler is connected, so filling the combo cannot run it.
    ui.samplingTechniqueComboBox->addItems({QStringLiteral("Top"), QStringLiteral("Random"), QStringLiteral("Bottom")});
    connect(ui.samplingTechniqueComboBox, &QComboBox::currentTextChanged, this,
            [this] { run_ui_guarded([&] { _on_sampling_technique_text_changed(); }); });
    if (row_count <= AppDef::EXCEL_EXPORT_DEFAULT_SAMPLE_COUNT) {
        ui.numberofRowsLineEdit->setText(QString::number(row_count));
        ui.numberofRowsLineEdit->setEnabled(false);
    } else {
        // A change of text here runs the handler, which sets TOP and enables the field; the count
        // is written after that.
        ui.samplingTechniqueComboBox->setCurrentText(QStringLiteral("Top"));
        ui.numberofRowsLineEdit->setText(QString::number(AppDef::EXCEL_EXPORT_DEFAULT_SAMPLE_COUNT));
    }
}

void XLPrepDialog::_on_sampling_technique_text_changed()
{
    const QString text = ui.samplingTechniqueComboBox->currentText().toUpper();
    // Matches part of the upper-case text, so "Save All" becomes ALL through its "AL". TOP, RANDOM
    // and BOTTOM do not hold those letters; a new choice that does would have to be tested before
    // this line.
    if (text.contains(QLatin1String("AL")))
        sampling_technique = QStringLiteral("ALL");
    else if (text.contains(QLatin1String("TOP")))
        sampling_technique = QStringLiteral("TOP");
    else if (text.contains(QLatin1String("RANDOM")))
        sampling_technique = QStringLiteral("RANDOM");
    else if (text.contains(QLatin1String("BOTTOM")))
        sampling_technique = QStringLiteral("BOTTOM");
    else
        throw velmoracore::SystemError(QStringLiteral("Unknown sampling technique ") + text);
    if (sampling_technique != QLatin1String("ALL")) {
        ui.numberofRowsLineEdit->setEnabled(true);
        return;
    }
    // ALL is kept only for a sheet below the limit; the field then shows the full count and is
    // locked.
    if (row_count < CoreDef::MAX_EXCEL_ROWS) {
        ui.numberofRowsLineEdit->setText(QString::number(row_count));
        ui.numberofRowsLineEdit->setEnabled(false);
        return;
    }
    alerts->error(ERR_EXCEL_MAX_ROWS_ERR);
    // Runs this handler again, which enables the field for the sample.
    ui.samplingTechniqueComboBox->setCurrentText(QStringLiteral("Random"));
    ui.numberofRowsLineEdit->setText(QString::number(AppDef::EXCEL_EXPORT_DEFAULT_SAMPLE_COUNT));
}

void XLPrepDialog::_on_export()
{
    static const QRegularExpression whole_number(QStringLiteral("^[+-]?[0-9]+$"));
    const QString rows_text = ui.numberofRowsLineEdit->text().trimmed();
    // Only digits with an optional sign pass: "+50" is 50, while "1,000" and "5.5" are refused.
    // "-3" matches but fails the test for fewer than one row, and a number too large for 64 bits
    // makes toLongLong clear ok.
    bool ok = whole_number.match(rows_text).hasMatch();
    qint64 rows = ok ? rows_text.toLongLong(&ok) : 0;
    // No sample of fewer than one row: the export would write an empty workbook.
    if (!ok || rows < 1) {
        alerts->error(QStringLiteral("Please enter a number for rows."), {.user_error = true});
        return;
    }
    // Asking for more rows than there are means all of them: 900 on a sheet of 500 turns the field
    // into 500, the combo into "Save All" and rows into 500. The field must be corrected too,
    // because the caller reads the count from its text.
    if (rows > row_count) {
        ui.numberofRowsLineEdit->setText(QString::number(row_count));
        ui.samplingTechniqueComboBox->setCurrentText(QStringLiteral("Save All"));
        // The sampling handler refused the whole sheet and said why: one message is enough.
        if (sampling_technique != QLatin1String("ALL"))
            return;
        rows = row_count;
    }
    // Reached by a count that the sheet has but Excel cannot hold. The dialog stays open, set to a
    // Random sample of the default size.
    if (rows > CoreDef::MAX_EXCEL_ROWS) {
        alerts->error(ERR_EXCEL_MAX_ROWS_ERR);
        ui.samplingTechniqueComboBox->setCurrentText(QStringLiteral("Random"));
        ui.numberofRowsLineEdit->setText(QString::number(AppDef::EXCEL_EXPORT_DEFAULT_SAMPLE_COUNT));
        return;
    }
    const QString start =
        QDir::toNativeSeparators(QDir(runtime_snapshot().last_used_folder).filePath(tab_name + QStringLiteral(".xlsx")));
    const QString caption = QStringLiteral("Excel for Data Prep");
    const QString filter = QStringLiteral("Excel (*.xlsx)");
    const QString path = save_file_chooser ? save_file_chooser(this, caption, start, filter)
                                           : QFileDialog::getSaveFileName(this, caption, start, filter);
    if (path.isEmpty())
        return;
    file_name = path;
    operation = QStringLiteral("export");
    accept();
}

void XLPrepDialog::_on_import()
{
    // Import goes on only with a Cloud Worker. Yes accepts the dialog with "move_to_cloud" and no
    // file name; No, or no answer, leaves it open.
    if (!has_webs_client) {
        const auto answer = alerts->question(
            QStringLiteral("This operation requires a Cloud Worker.\n\nWould you like to upload your data to a Cloud "
                           "Worker?"),
            {.title = QStringLiteral("Cloud Worker required"),
             .buttons = alerts->Yes | alerts->No,
             .default_button = alerts->Yes,
             .custom_pixmap_resource = QStringLiteral(":/rc/img/toolbar/cloud.png")});
        if (answer && *answer == alerts->Yes) {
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
    file_name = path;
    // The next import or export chooser starts from this folder.
    runtime_snapshot().last_used_folder = QFileInfo(path).absolutePath();
    operation = QStringLiteral("import");
    accept();
}

} // namespace velmora
