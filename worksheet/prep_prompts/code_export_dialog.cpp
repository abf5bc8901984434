#include "worksheet/prep_prompts/code_export_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QDateTimeEdit>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>

namespace velmora {

using velmoracore::VMREng;

QStringList CodeExportDialog::preset_intervals()
{
    return {QStringLiteral("@once"),   QStringLiteral("@hourly"),  QStringLiteral("@daily"),
            QStringLiteral("@weekly"), QStringLiteral("@monthly"), QStringLiteral("@yearly")};
}

CodeExportDialog::CodeExportDialog(QWidget *parent, const QString &export_name, VMREng default_engine)
    : VMRDialog(parent)
{
    ui.setupUi(this);
    // The header's image in place of the form's placeholder text, which its 50-pixel label clips.
    ui.header_img_label->setPixmap(QPixmap(QStringLiteral(":/rc/img/toolbar/deploy.png"))
                                       .scaled(50, 50, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    ui.export_name_edit->setText(export_name);
    QCheckBox *engine_box = ui.pandasCheckBox;
    switch (default_engine) {
    case VMREng::DASK: engine_box = ui.daskCheckBox; break;
    case VMREng::RAPIDS: engine_box = ui.rapidsCheckBox; break;
    case VMREng::RAPIDS_DASK: engine_box = ui.rapidsDaskCheckBox; break;
    case VMREng::SPARK: engine_box = ui.sparkCheckBox; break;
    case VMREng::AUTO:
    case VMREng::PANDAS: break;
    }
    // The form starts with pandas ticked: the proposed engine alone is.
    for (QCheckBox *box : {ui.pandasCheckBox, ui.daskCheckBox, ui.rapidsCheckBox, ui.rapidsDaskCheckBox, ui.sparkCheckBox})
        box->setChecked(box == engine_box);
    ui.jupyterCheckBox->setChecked(true);
    // The logo buttons tick their boxes.
    const std::pair<QPushButton *, QCheckBox *> logos[] = {
        {ui.pandasPushButton, ui.pandasCheckBox},   {ui.daskPushButton, ui.daskCheckBox},
        {ui.rapidsPushButton, ui.rapidsCheckBox},   {ui.sparkPushButton, ui.sparkCheckBox},
        {ui.jupyterPushButton, ui.jupyterCheckBox}, {ui.pythonLibPushButton, ui.pythonLibCheckBox},
        {ui.airflowPushButton, ui.airflowCheckBox}};
    for (const auto &[button, box] : logos)
        connect(button, &QPushButton::clicked, box, &QCheckBox::toggle);
    ui.schedule_start_date_time_edit->setDateTime(QDateTime::currentDateTime());
    const QString hint = ui.schedule_interval_combo->currentText();
    ui.schedule_interval_combo->addItems(preset_intervals());
    ui.schedule_interval_combo->setCurrentText(QStringLiteral("@daily"));
    ui.schedule_interval_combo->lineEdit()->setPlaceholderText(hint);
}

double CodeExportDialog::get_selected_schedule_start_date_ts() const
{
    return double(ui.schedule_start_date_time_edit->dateTime().toMSecsSinceEpoch()) / 1000.0;
}

QString CodeExportDialog::get_selected_schedule_interval() const
{
    return ui.schedule_interval_combo->currentText();
}

} // namespace velmora
