#pragma once

#include "explorer/source_browsing_core/exp2_conn_nav_base_widget.h"
#include "explorer/source_link_frame/exp2_conn_base_widget.h"

namespace velmora {

// The models page's navigation pane; M4 puts the model-location tree in it.
class Exp2ModelsConnNavWidget : public Exp2ConnNavBaseWidget {
    Q_OBJECT
public:
    Exp2ModelsConnNavWidget(QWidget *parent, Explore2TaskPtr explore2_task);
};

// The models page: the standard layout without the Cloud Worker bar.
class Exp2ModelsConnWidget : public Exp2ConnBaseWidget {
    Q_OBJECT
public:
    Exp2ModelsConnWidget(QWidget *parent, Explore2TaskPtr explore2_task);

    void create_widgets() override;
    void create_navigation_widgets(QWidget *parent) override;
};

} // namespace velmora
