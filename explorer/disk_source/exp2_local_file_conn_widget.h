#pragma once

#include "explorer/source_browsing_core/exp2_conn_nav_base_widget.h"
#include "explorer/source_link_frame/exp2_conn_base_widget.h"

namespace velmora {

// The local files page's navigation pane; X5 puts the file-tree navigator in it.
class Exp2LocalFileConnNavWidget : public Exp2ConnNavBaseWidget {
    Q_OBJECT
public:
    Exp2LocalFileConnNavWidget(QWidget *parent, Explore2TaskPtr explore2_task);
};

// The local files page: the standard layout without the Cloud Worker bar.
class Exp2LocalFileConnWidget : public Exp2ConnBaseWidget {
    Q_OBJECT
public:
    Exp2LocalFileConnWidget(QWidget *parent, Explore2TaskPtr explore2_task);

    void create_widgets() override;
    void create_navigation_widgets(QWidget *parent) override;
};

} // namespace velmora
