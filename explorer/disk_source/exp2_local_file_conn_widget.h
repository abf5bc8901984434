#pragma once

#include "explorer/source_browsing_core/exp2_conn_nav_base_widget.h"
#include "explorer/source_link_frame/exp2_conn_base_widget.h"
#include "forms/disk_browsing_form/disk_browsing_form.h"

#include <memory>

namespace velmora {

class Exp2TreeNavWidget;

// The local files page's navigation pane: the file tree and nothing else.
class Exp2LocalFileConnNavWidget : public Exp2ConnNavBaseWidget {
    Q_OBJECT
public:
    Exp2LocalFileConnNavWidget(QWidget *parent, Explore2TaskPtr explore2_task);
    ~Exp2LocalFileConnNavWidget() override;

    std::unique_ptr<disk_browsing_form_widget> ui;
    Exp2TreeNavWidget *tree_nav_widget = nullptr;

    virtual void _register_events() {}
};

// The local files page: the standard layout without the Cloud Worker bar.
class Exp2LocalFileConnWidget : public Exp2ConnBaseWidget {
    Q_OBJECT
public:
    Exp2LocalFileConnWidget(QWidget *parent, Explore2TaskPtr explore2_task);

    void create_widgets() override;
    void create_navigation_widgets(QWidget *parent) override;
    Exp2LocalFileConnNavWidget *nav_widget() const;
};

} // namespace velmora
