#include "worksheet/sheet_pane_layout/ws_tab_ui.h"

#include <QAction>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QSplitter>
#include <QTableView>
#include <QToolBar>
#include <QVBoxLayout>

namespace velmora {

void WSTabUI::set_table_view_settings(QTableView *tv)
{
    tv->setSelectionMode(QAbstractItemView::SingleSelection);
    tv->setContextMenuPolicy(Qt::CustomContextMenu);
    tv->horizontalHeader()->setContextMenuPolicy(Qt::CustomContextMenu);
    tv->horizontalHeader()->setSectionsMovable(false);
    tv->setVerticalScrollMode(QAbstractItemView::ScrollPerItem);
    tv->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    tv->setWordWrap(false);
    // Rows keep one height, so millions of rows are never measured one by one.
    tv->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    tv->verticalHeader()->setDefaultSectionSize(tv->fontMetrics().height() + 8);
}

WSTabUI::WSTabUI(QWidget *parent, int tab_id_, std::function<void()> on_comment_entry_)
    : QWidget(parent), tab_id(tab_id_), on_comment_entry(std::move(on_comment_entry_)), page(parent)
{
    setObjectName(QStringLiteral("ws_tab_ui"));
    setVisible(false);

    auto *page_layout = new QHBoxLayout(parent);
    page_layout->setContentsMargins(0, 0, 0, 0);
    splitter = new QSplitter(Qt::Horizontal, parent);
    splitter->setObjectName(QStringLiteral("splitter"));
    page_layout->addWidget(splitter);

    left_section_widget = new QWidget(splitter);
    left_section_widget->setObjectName(QStringLiteral("left_section_widget"));
    auto *left = new QVBoxLayout(left_section_widget);
    left->setContentsMargins(0, 0, 0, 0);
    table_view = new QTableView(left_section_widget);
    table_view->setObjectName(QStringLiteral("table_view"));
    set_table_view_settings(table_view);
    table_view->setVisible(false);
    left->addWidget(table_view, 1);
    tab_is_busy_label = new QLabel(left_section_widget);
    tab_is_busy_label->setObjectName(QStringLiteral("tab_is_busy_label"));
    tab_is_busy_label->setAlignment(Qt::AlignCenter);
    tab_is_busy_label->setVisible(false);
    left->addWidget(tab_is_busy_label, 1);
    progress_bar = new QProgressBar(left_section_widget);
    progress_bar->setObjectName(QStringLiteral("progress_bar"));
    progress_bar->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    progress_bar->setVisible(false);
    left->addWidget(progress_bar);
    splitter->addWidget(left_section_widget);

    right_section_widget = new QWidget(splitter);
    right_section_widget->setObjectName(QStringLiteral("right_section_widget"));
    auto *right = new QVBoxLayout(right_section_widget);
    right->setContentsMargins(0, 0, 0, 0);
    colab_widget = new WSColabWidget(
        [this]() {
            if (on_comment_entry)
                on_comment_entry();
        },
        right_section_widget);
    right->addWidget(colab_widget);
    splitter->addWidget(right_section_widget);
    splitter->setStretchFactor(0, 3);
    splitter->setStretchFactor(1, 1);
    right_section_widget->setVisible(false);
}

void WSTabUI::insert_actions(QToolBar *)
{
    // A new pair each time: an earlier pair is no longer offered by the menu.
    delete mini_hist_popup_menu;
    mini_hist_popup_menu = new QMenu(this);
    mini_hist_popup_menu->setObjectName(QStringLiteral("mini_hist_popup_menu"));
    action_filter_hist_show_low = new QAction(QStringLiteral("Filter to keep lower values"), mini_hist_popup_menu);
    action_filter_hist_show_low->setObjectName(QStringLiteral("action_filter_hist_show_low"));
    action_filter_hist_show_high = new QAction(QStringLiteral("Filter to keep higher values"), mini_hist_popup_menu);
    action_filter_hist_show_high->setObjectName(QStringLiteral("action_filter_hist_show_high"));
    mini_hist_popup_menu->addAction(action_filter_hist_show_low);
    mini_hist_popup_menu->addAction(action_filter_hist_show_high);
}

void WSTabUI::remove_actions(QToolBar *)
{
    // Nothing of the page stands on the main toolbar yet.
}

} // namespace velmora
