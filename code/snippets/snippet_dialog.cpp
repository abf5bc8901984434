#include "code/snippets/snippet_dialog.h"

#include "app/alerts/msg_box.h"
#include "app/tab/sheet_pane_base.h"
#include "core/base/core_def.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace velmora {

using velmoracore::SnippetParamTypes;

QString SnippetDialog::snippet_root_dir()
{
    return QDir(velmoracore::CoreDef::WORKING_DIR()).filePath(QStringLiteral("snippets"));
}

SnippetDialog::SnippetDialog(QWidget *parent, SheetPaneBase *sheet)
    : VMRDialog(parent), parent_sheet_pane(sheet)
{
    setObjectName(QStringLiteral("SnippetDialog"));
    setWindowTitle(QStringLiteral("Snippets"));
    auto *layout = new QVBoxLayout(this);
    snippet_tree = new QTreeWidget(this);
    snippet_tree->setHeaderLabels({QStringLiteral("Snippet"), QStringLiteral("Description")});
    layout->addWidget(snippet_tree);
    m_params_box = new QWidget(this);
    m_params = new QFormLayout(m_params_box);
    layout->addWidget(m_params_box);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, &SnippetDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &SnippetDialog::reject);

    const auto categories = velmoracore::SnippetHelper::generate_snippets_for_root_dir(snippet_root_dir(), false);
    for (const auto &[category, metas] : categories) {
        auto *cat = new QTreeWidgetItem(snippet_tree, {category});
        for (const auto &meta : metas) {
            if (meta.last_func_name.isEmpty())
                continue;
            auto *item = new QTreeWidgetItem(cat, {meta.name_for_users, meta.short_desc});
            item->setData(0, Qt::UserRole, int(m_metas.size()));
            m_metas << meta;
        }
    }
    snippet_tree->expandAll();
    connect(snippet_tree, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem *item) {
        if (!item || !item->data(0, Qt::UserRole).isValid())
            return;
        select_snippet(m_metas.at(item->data(0, Qt::UserRole).toInt()));
    });
}

void SnippetDialog::select_snippet(const velmoracore::SnippetMeta &meta)
{
    current_snippet = meta;
    while (m_params->rowCount() > 0)
        m_params->removeRow(0);
    param_widgets.clear();
    const QStringList columns = parent_sheet_pane ? parent_sheet_pane->column_names() : QStringList();
    for (const auto &p : meta.params) {
        QWidget *w = nullptr;
        const QString def = p.default_value.isValid() && !p.default_value.isNull() ? p.default_value.toString() : QString();
        if (p.is_column && !p.is_list) {
            auto *combo = new QComboBox(m_params_box);
            combo->addItem(QString());
            combo->addItems(columns);
            combo->setCurrentText(def);
            w = combo;
        } else {
            auto *edit = new QLineEdit(def, m_params_box);
            w = edit;
        }
        w->setObjectName(p.name);
        m_params->addRow(new QLabel(p.label_text.isEmpty() ? p.name_for_users : p.label_text, m_params_box), w);
        param_widgets << w;
    }
}

QVariant SnippetDialog::param_value(int i) const
{
    const QWidget *w = param_widgets.at(i);
    const QString text = qobject_cast<const QComboBox *>(w) ? static_cast<const QComboBox *>(w)->currentText()
                                                             : static_cast<const QLineEdit *>(w)->text();
    if (text.isEmpty())
        return QVariant();
    const auto &p = current_snippet->params.at(i);
    if (p.is_list)
        return text.split(QLatin1Char(','), Qt::SkipEmptyParts);
    bool ok = false;
    switch (p.param_type) {
    case SnippetParamTypes::INT: {
        const qlonglong v = text.trimmed().toLongLong(&ok);
        return ok ? QVariant(v) : QVariant(text);
    }
    case SnippetParamTypes::FLOAT: {
        const double v = text.trimmed().toDouble(&ok);
        return ok ? QVariant(v) : QVariant(text);
    }
    case SnippetParamTypes::BOOL:
        return text.trimmed().compare(QLatin1String("true"), Qt::CaseInsensitive) == 0;
    default:
        return text;
    }
}

void SnippetDialog::accept()
{
    if (current_snippet) {
        QStringList missing;
        for (int i = 0; i < param_widgets.size(); ++i)
            if (!current_snippet->params.at(i).optional && param_value(i).isNull())
                missing << current_snippet->params.at(i).name_for_users;
        if (!missing.isEmpty()) {
            alerts->error(QStringLiteral("Please fill in the below mandatory parameters to continue.\n\n") +
                              missing.join(QLatin1Char('\n')),
                          {.title = QStringLiteral("Missing parameter values"), .user_error = true});
            return;
        }
    }
    QDialog::accept();
}

std::optional<velmoracore::Step> SnippetDialog::get_current_snippet_as_step() const
{
    if (!current_snippet)
        return std::nullopt;
    QString path = current_snippet->snippet_path;
    if (path.startsWith(QLatin1Char('~')))
        path = QDir::homePath() + path.mid(1);
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QString code = QString::fromUtf8(f.readAll());
    velmoracore::StepTableEntries params;
    for (int i = 0; i < param_widgets.size(); ++i)
        params.append({current_snippet->params.at(i).name, param_value(i)});
    return velmoracore::Step(velmoracore::StepType::RUN_SNIPPET,
                             {{velmoracore::StepParam::SNIPPET_PATH,
                               velmoracore::SnippetHelper::get_sharing_friendly_path(path)},
                              {velmoracore::StepParam::CODE_BLOCK, velmoracore::encode_code_block(code)},
                              // The engine reads a snippet's code as Base64 only when told so.
                              {velmoracore::StepParam::CODE_BLOCK_IS_ENCODED, true},
                              {velmoracore::StepParam::SNIPPET_PARAMS, velmoracore::make_step_table(params)}});
}

} // namespace velmora
