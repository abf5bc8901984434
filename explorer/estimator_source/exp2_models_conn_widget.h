#pragma once

#include "explorer/source_browsing_core/exp2_conn_nav_base_widget.h"
#include "explorer/source_link_frame/exp2_conn_base_widget.h"
#include "forms/estimator_browsing_form/estimator_browsing_form.h"

namespace velmora {

class Exp2ModelPreviewWidget;
class Exp2ModelsTreeNavWidget;

// The models page's navigation pane: the model location tree, inset 12 at the sides.
class Exp2ModelsConnNavWidget : public Exp2ConnNavBaseWidget {
    Q_OBJECT
public:
    Exp2ModelsConnNavWidget(QWidget *parent, Explore2TaskPtr explore2_task);

    estimator_browsing_form_widget ui;
    Exp2ModelsTreeNavWidget *tree_nav_widget = nullptr;

    void _register_events() {}
};

// The models page: the standard page without the Cloud Worker bar, the model summary pane in
// the data preview's place (the data preview stays hidden between the two in the splitter).
class Exp2ModelsConnWidget : public Exp2ConnBaseWidget {
    Q_OBJECT
public:
    Exp2ModelsConnWidget(QWidget *parent, Explore2TaskPtr explore2_task);

    void create_widgets() override;
    void create_navigation_widgets(QWidget *parent) override;

    Exp2ModelsConnNavWidget *nav_widget() const;
    Exp2ModelPreviewWidget *model_preview_widget() const;
};

} // namespace velmora
