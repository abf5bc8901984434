#include "worksheet/prep_prompts/formula_dialog.h"

#include "app/alerts/msg_box.h"
#include "appdefs/app_def.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QVBoxLayout>

namespace velmora {

std::function<QString(const QString &)> &FormulaDialog::udf_code_lookup()
{
    static std::function<QString(const QString &)> lookup;
    return lookup;
}

FormulaDialog::FormulaDialog(QWidget *parent, const velmoracore::DataFrame &df_)
    : VMRDialog(parent), df(df_)
{
    setObjectName(QStringLiteral("ExpressionForm"));
    setWindowTitle(QStringLiteral("Formula"));
    auto *layout = new QVBoxLayout(this);
    auto *form = new QFormLayout;
    ui.newColumnNameLineEdit = new QLineEdit(this);
    ui.newColumnNameLineEdit->setObjectName(QStringLiteral("newColumnNameLineEdit"));
    form->addRow(new QLabel(QStringLiteral("New Column Name :"), this), ui.newColumnNameLineEdit);
    layout->addLayout(form);
    ui.finalFormulaTextEdit = new QPlainTextEdit(this);
    ui.finalFormulaTextEdit->setObjectName(QStringLiteral("finalFormulaTextEdit"));
    layout->addWidget(ui.finalFormulaTextEdit);
    ui.buttonBox = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    ui.buttonBox->setObjectName(QStringLiteral("buttonBox"));
    layout->addWidget(ui.buttonBox);
    connect(ui.buttonBox, &QDialogButtonBox::accepted, this, &FormulaDialog::accept);
    connect(ui.buttonBox, &QDialogButtonBox::rejected, this, &FormulaDialog::reject);
}

QString FormulaDialog::get_formula_text() const
{
    QString text = ui.finalFormulaTextEdit->toPlainText().trimmed();
    text.remove(QLatin1Char('\n'));
    text.remove(QLatin1Char('\r'));
    return text;
}

void FormulaDialog::_refill_used_udf(const QString &formula)
{
    arr_used_udf.clear();
    static const QRegularExpression call(QStringLiteral(R"(\b(UDF_\w+)\s*\()"), QRegularExpression::CaseInsensitiveOption);
    for (auto it = call.globalMatch(formula); it.hasNext();) {
        const QString name = it.next().captured(1);
        arr_used_udf << (udf_code_lookup() ? udf_code_lookup()(name) : QString());
    }
}

void FormulaDialog::accept()
{
    const QString formula = get_formula_text();
    if (formula.isEmpty()) {
        alerts->error(QStringLiteral("There is no formula to add.\nPlease add functions to build the formula ortype one "
                                    "inside the final formula text box."),
                     {.user_error = true});
        return;
    }
    const QString name = ui.newColumnNameLineEdit->text();
    if (name.isEmpty()) {
        alerts->error(QStringLiteral("Please enter a new column name for the formula."), {.user_error = true});
        return;
    }
    const auto yes_no = QMessageBox::Yes | QMessageBox::No;
    if (formula.contains(AppDef::FORMULA_MISSING_PARAM_PLACEHOLDER) &&
        alerts->question(QStringLiteral("The formula still has a missing parameter (") +
                            AppDef::FORMULA_MISSING_PARAM_PLACEHOLDER + QStringLiteral(").\n\nAdd it anyway?"),
                        {.title = QStringLiteral("Required parameter is missing"), .buttons = yes_no,
                         .default_button = QMessageBox::Yes}) != QMessageBox::Yes)
        return;
    if (df.has_column(name) &&
        alerts->question(QStringLiteral("%1 column already exists. Overwrite with formula result?").arg(name),
                        {.title = QStringLiteral("Overwrite column"), .buttons = yes_no,
                         .default_button = QMessageBox::Yes}) != QMessageBox::Yes)
        return;
    if (formula.contains(QLatin1String("UDF_")))
        _refill_used_udf(formula);
    QDialog::accept();
}

} // namespace velmora
