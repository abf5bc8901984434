#pragma once

#include "explorer/source_browsing_core/exp2_conn_nav_base_widget.h"
#include "explorer/source_link_frame/exp2_conn_base_widget.h"
#include "forms/bucket_browsing_form/bucket_browsing_form.h"

#include <memory>

namespace velmora {

class Exp2TreeNavWidget;

// The S3 page's navigation pane: a "Loading..." label stands in for the key tree until the
// tree has bound a top-level listing. The pane itself stays visible in both states.
class Exp2S3ConnNavWidget : public Exp2ConnNavBaseWidget {
    Q_OBJECT
public:
    Exp2S3ConnNavWidget(QWidget *parent, Explore2TaskPtr explore2_task,
                        velmoracore::WebsClientManagerPtr webs_client_mgr = nullptr);
    ~Exp2S3ConnNavWidget() override;

    std::unique_ptr<bucket_browsing_form_widget> ui;
    Exp2TreeNavWidget *tree_nav_widget = nullptr;

    void _register_events();
    void _on_load_completed();
    // The loading state: the label takes the tree's place.
    void hide() override;
    // The tree state.
    void display() override;
};

// The S3 page: the standard layout with the key tree as its navigation pane.
class Exp2S3ConnWidget : public Exp2ConnBaseWidget {
    Q_OBJECT
public:
    Exp2S3ConnWidget(QWidget *parent, Explore2TaskPtr explore2_task,
                     velmoracore::WebsClientManagerPtr webs_client_mgr = nullptr,
                     velmoracore::DefinedConnectionPtr conn = nullptr);

    void create_navigation_widgets(QWidget *parent) override;
    Exp2S3ConnNavWidget *nav_widget() const;
};

} // namespace velmora
