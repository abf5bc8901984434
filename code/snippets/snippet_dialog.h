#pragma once

#include "app/common_visuals/vmr_dialog.h"
#include "core/data/code/snippet_helper.h"
#include "core/data/step.h"

#include <QList>

#include <optional>

class QFormLayout;
class QTreeWidget;
class QWidget;

namespace velmora {

class SheetPaneBase;

// The snippet library in its least form: the snippets under the working folder's "snippets"
// by category, one entry per parameter of the chosen one, and the step that runs it.
class SnippetDialog : public VMRDialog {
    Q_OBJECT
public:
    SnippetDialog(QWidget *parent, SheetPaneBase *parent_sheet_pane);

    // None when no snippet is chosen; otherwise a RUN_SNIPPET step of the chosen snippet.
    std::optional<velmoracore::Step> get_current_snippet_as_step() const;
    // OK: refused (the dialog stays open) while a mandatory parameter has no value.
    void accept() override;

    SheetPaneBase *parent_sheet_pane = nullptr;
    QTreeWidget *snippet_tree = nullptr;
    // The entry widget of each parameter of the chosen snippet, in the snippet's order.
    QList<QWidget *> param_widgets;
    std::optional<velmoracore::SnippetMeta> current_snippet;

    // The snippets' root folder (the working folder's "snippets").
    static QString snippet_root_dir();
    void select_snippet(const velmoracore::SnippetMeta &meta);

private:
    QVariant param_value(int i) const;
    QFormLayout *m_params = nullptr;
    QWidget *m_params_box = nullptr;
    QList<velmoracore::SnippetMeta> m_metas;
};

} // namespace velmora
