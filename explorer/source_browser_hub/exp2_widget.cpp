/*
 * Lays out the explorer: the connection tree in a pane that can be folded away, and a stack of
 * pages beside it. Pages are built elsewhere and handed in through add_widget, show_widget and
 * remove_widget. The visibility of the tree container is the one record of the pane's state; the
 * button's icon, its tooltip and the next click are all derived from it.
 */
#include "explorer/source_browser_hub/exp2_widget.h"

#include "app/glyph_library/icon_manager.h"
#include "app/runtime_snapshot/app_state.h"
#include "core/base/log_manager.h"
#include "explorer/source_link_outline/exp2_conn_tree_widget.h"

namespace velmora {

Exp2Widget::Exp2Widget(QWidget *parent, Explore2TaskPtr explore2_task_)
    : QWidget(parent), logger(velmoracore::log_manager_glbl().get_logger()), runtime_snapshot(runtime_snapshot_glbl()),
      icons(icons_glbl()), explore2_task(std::move(explore2_task_)), ui(std::make_unique<Ui_SourceBrowserForm>())
{
    ui->setupUi(this);
    _create_widgets();
    // Needs the form and the tree in place, as it sets the pane's first state.
    _prepare_ui();
    _create_event_handlers();
    update_conn_divider_style();
}

Exp2Widget::~Exp2Widget() = default;

void Exp2Widget::_create_widgets()
{
    conn_tree_widget = new Exp2ConnTreeWidget(ui->conn_tree_container);
    ui->conn_tree_container_vl->addWidget(conn_tree_widget);
}

void Exp2Widget::_create_event_handlers()
{
    connect(ui->conn_left_pane_controller_button, &QToolButton::clicked, this,
            [this] { _on_conn_left_pane_controller_button_clicked(); });
}

// Takes no argument but reads the pane's state, so a caller must change the visibility first and
// call this afterwards.
void Exp2Widget::update_conn_divider_style()
{
    // isVisibleTo: the pane counts as shown while the explorer itself is not on screen yet.
    if (ui->conn_tree_container->isVisibleTo(this)) {
        ui->conn_left_pane_controller_button->setToolTip(QStringLiteral("Hide Connections"));
        ui->conn_left_pane_controller_button->setIcon(icons.exp_conn_visible_icon);
    } else {
        ui->conn_left_pane_controller_button->setToolTip(QStringLiteral("Show Connections"));
        ui->conn_left_pane_controller_button->setIcon(icons.exp_conn_invisible_icon);
    }
    if (runtime_snapshot.is_dark_mode)
        ui->main_splitter->setStyleSheet(
            QStringLiteral("QSplitter#main_splitter::handle {background: rgb(40, 40, 40); border: 0px;padding: 0px;}"));
    else
        ui->main_splitter->setStyleSheet(
            QStringLiteral("QSplitter#main_splitter::handle {background: rgb(212, 216, 221); border: 0px;padding: 0px;}"));
}

void Exp2Widget::_on_conn_left_pane_controller_button_clicked()
{
    // Uses the same test as update_conn_divider_style, so a click does what the tooltip says.
    set_conn_tree_visibility(!ui->conn_tree_container->isVisibleTo(this));
}

void Exp2Widget::set_conn_tree_visibility(bool visible)
{
    if (visible) {
        ui->conn_tree_container->setVisible(true);
        // QSplitter treats sizes that do not add up to its width as weights. At a width of about
        // 1100, 200 to 2000 would give the tree about 100, and the minimum width set in
        // _prepare_ui lifts that to 200.
        ui->main_splitter->setSizes({LEFT_PANE_DEFAULT_WIDTH, RIGHT_PANE_DEFAULT_WIDTH});
    } else {
        ui->main_splitter->setSizes({LEFT_PANE_ZERO_WIDTH, RIGHT_PANE_DEFAULT_WIDTH});
        ui->conn_tree_container->setVisible(false);
    }
    update_conn_divider_style();
}

void Exp2Widget::add_widget(QWidget *conn_widget) { ui->conn_container->addWidget(conn_widget); }

void Exp2Widget::show_widget(QWidget *conn_widget)
{
    // A page is built hidden; the stack shows only its current page.
    conn_widget->setVisible(true);
    ui->conn_container->setCurrentWidget(conn_widget);
}

// The stack gives the page up without deleting it; the caller still has to dispose of the widget.
void Exp2Widget::remove_widget(QWidget *conn_widget) { ui->conn_container->removeWidget(conn_widget); }

void Exp2Widget::_prepare_ui()
{
    ui->conn_tree_container->setMinimumSize(LEFT_PANE_MIN_WIDTH, 0);
    set_conn_tree_visibility(explore2_task->initial_connections_visibility());
}

} // namespace velmora
