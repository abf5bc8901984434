/*
 * Builds the S3 page's navigation pane, where a loading label and the key tree take turns. The
 * pane starts on the label and moves to the tree once the tree reports that a load has completed.
 * The page class adds just this pane to the layout it inherits.
 */
#include "explorer/bucket_source/exp2_s3_conn_widget.h"

#include "explorer/source_hierarchy_browsing/exp2_tree_nav_widget.h"

#include <QLabel>

namespace velmora {

Exp2S3ConnNavWidget::Exp2S3ConnNavWidget(QWidget *parent, Explore2TaskPtr explore2_task,
                                         velmoracore::WebsClientManagerPtr webs_client_mgr)
    : Exp2ConnNavBaseWidget(parent, std::move(explore2_task), std::move(webs_client_mgr)),
      ui(std::make_unique<bucket_browsing_form_widget>())
{
    ui->setupUi(this);
    tree_nav_widget = new Exp2TreeNavWidget(this);
    ui->bucket_source_nav_vl->addWidget(tree_nav_widget);
    // Comes after setupUi() and the creation of the tree, since it touches both the label and the
    // tree.
    hide();
    _register_events();
}

Exp2S3ConnNavWidget::~Exp2S3ConnNavWidget() = default;

void Exp2S3ConnNavWidget::_register_events()
{
    tree_nav_widget->events->connect_load_completed(this, [this] { _on_load_completed(); });
}

void Exp2S3ConnNavWidget::_on_load_completed()
{
    // A failed listing also ends the load: the empty tree shows, with the reason in the status
    // bar, rather than a label that would say it is still loading.
    display();
}

void Exp2S3ConnNavWidget::hide()
{
    tree_nav_widget->hide();
    ui->loading_label->setVisible(true);
}

void Exp2S3ConnNavWidget::display()
{
    tree_nav_widget->display();
    ui->loading_label->setVisible(false);
}

Exp2S3ConnWidget::Exp2S3ConnWidget(QWidget *parent, Explore2TaskPtr explore2_task,
                                   velmoracore::WebsClientManagerPtr webs_client_mgr,
                                   velmoracore::DefinedConnectionPtr conn)
    : Exp2ConnBaseWidget(parent, std::move(explore2_task), std::move(webs_client_mgr), std::move(conn))
{
}

void Exp2S3ConnWidget::create_navigation_widgets(QWidget *parent)
{
    navigation_widget = new Exp2S3ConnNavWidget(parent, explore2_task, webs_client_mgr);
}

// The unchecked cast holds because create_navigation_widgets() stores exactly this type in
// navigation_widget.
Exp2S3ConnNavWidget *Exp2S3ConnWidget::nav_widget() const { return static_cast<Exp2S3ConnNavWidget *>(navigation_widget); }

} // namespace velmora
