#pragma once

#include "worksheet/sheet_pane_layout/colab_task.h"
#include "worksheet/sheet_pane_layout/ws_colab_widget.h"

#include "appdefs/number_format_util.h"

#include <QFont>
#include <QList>
#include <QPointer>
#include <QSizePolicy>
#include <QWidget>

#include <functional>

class QAction;
class QFrame;
class QLabel;
class QPushButton;
class QMenu;
class QProgressBar;
class QSplitter;
class QTabWidget;
class QTableView;
class QToolBar;
class QVBoxLayout;
class QWidgetAction;

namespace velmora {

class AppState;
class IconManager;
class MiniHist;
class StatusBarIface;

// The worksheet tab's page: a splitter whose left section holds the grid, the busy label and
// the progress bar, and whose right section holds the activity pane (hidden until asked for),
// plus the worksheet's widgets on the shared main toolbar. The layout is installed on the host
// widget; this object is a child of the host and stands in no layout.
class WSTabUI : public QWidget {
public:
    // Throws InternalError, building nothing, while the main window has not registered its
    // toolbar and tab widget with the application state.
    WSTabUI(QWidget *parent, int tab_id, std::function<void()> on_comment_entry);
    ~WSTabUI() override;

    QToolBar *toolbar() const;
    StatusBarIface *statusbar() const;
    QTabWidget *tab_holder() const;

    void insert_actions();
    void remove_actions();
    void display_mini_hist();
    void hide_mini_hist();
    void _on_mini_hist_vmr_click_handler();
    template <typename... Args>
    void _on_sampling(Args &&...) {}

    // The grid's settings, also used for a grid that replaces it.
    static void set_table_view_settings(QTableView *table_view);

    // The host widget (the worksheet tab's tab_widget).
    QPointer<QWidget> page;
    AppState &runtime_snapshot;
    IconManager &icons;
    const int tab_id;
    std::function<void()> _on_comment_entry;
    QList<QAction *> toolbar_mini_hist_actions;
    QList<QAction *> toolbar_other_actions;

    QVBoxLayout *main_v_layout = nullptr;
    QPointer<QSplitter> splitter;
    QPointer<QWidget> left_section_widget;
    QVBoxLayout *left_section_v_layout = nullptr;
    QVBoxLayout *vbox_layout = nullptr;
    QPointer<QTableView> table_view;
    QFont table_view_font;
    QPointer<QLabel> tab_is_busy_label;
    // Above the grid: what part of its rows a worksheet opened from a file holds.
    QPointer<QLabel> held_part_label;
    QPointer<QProgressBar> progress_bar;
    // Under the grid while a long step run goes on here: what runs, and its Cancel.
    QPointer<QWidget> step_run_bar;
    QPointer<QLabel> step_run_label;
    QPointer<QPushButton> step_run_cancel;
    QPointer<QWidget> right_section_widget;
    QVBoxLayout *right_section_v_layout = nullptr;
    QPointer<WSColabWidget> colab_widget;

    // Toolbar widgets, made once; each is carried by one entry owned by the page.
    QPointer<QWidget> toolbar_spacer;
    QPointer<MiniHist> mini_hist;
    QSizePolicy mini_hist_size_policy;
    NumberFormatUtil vmr_number_format_util;
    QPointer<QWidget> toolbar_spacer_hist_sampling;
    QPointer<QWidget> toolbar_spacer_right_most;

    QString mini_hist_filter_action_low_op = QStringLiteral(">");
    double mini_hist_filter_action_low_val = 0.0;
    QString mini_hist_filter_action_high_op = QStringLiteral("<");
    double mini_hist_filter_action_high_val = 0.0;

    QPointer<QAction> toolbar_spacer_action;
    QPointer<QAction> mini_hist_action;
    QPointer<QAction> action_filter_hist_show_low;
    QPointer<QAction> action_filter_hist_show_high;
    QPointer<QMenu> popup_menu_mini_hist;
    QPointer<QMenu> &mini_hist_popup_menu = popup_menu_mini_hist;
    QPointer<QAction> toolbar_spacer_right_most_action;
    QPointer<QAction> toolbar_spacer_hist_sampling_action;
    QPointer<QAction> pivot_summary_frame_action;

    // The quick pivot summary frame (placed hidden, never shown).
    QPointer<QFrame> pivotSummaryFrame;
    QVBoxLayout *verticalLayout = nullptr;
    QPointer<QLabel> quickPivotHeaderLabel;
    QPointer<QLabel> quickPivotColLabel;
    QPointer<QLabel> quickPivotCellSummaryLabel;

    // Where the popup opened last (global), for checks.
    QPoint last_popup_pos;

private:
    void _create_widgets_core();
    void _create_widgets_additional();
    void _create_quick_pivot_summary_frame();
    QWidgetAction *_entry_for(QWidget *widget);

    QList<QPointer<QWidgetAction>> m_entries;
};

} // namespace velmora
