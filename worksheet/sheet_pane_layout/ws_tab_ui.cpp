/*
 * Builds the widgets of one worksheet page and manages the entries that page lends to the main
 * window's shared toolbar. The constructor lays out the grid side and the activity pane in a
 * splitter, then wraps the toolbar widgets in actions that live as long as the page.
 * insert_actions puts those actions on the toolbar hidden, display_mini_hist and hide_mini_hist
 * switch the histogram group, and remove_actions takes everything off again. A click in the mini
 * histogram is turned into two filter conditions, which are stored and offered in a popup menu.
 */
#include "worksheet/sheet_pane_layout/ws_tab_ui.h"

#include "app/common_visuals/elided_label.h"
#include "app/common_visuals/eliding_header_view.h"
#include "app/common_visuals/mini_hist.h"
#include "app/glyph_library/icon_manager.h"
#include "app/runtime_snapshot/app_state.h"
#include "appdefs/app_def.h"
#include "core/base/vmr_error.h"

#include <QAction>
#include <QBarSeries>
#include <QCursor>
#include <QFrame>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QHBoxLayout>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSplitter>
#include <QTabBar>
#include <QTabWidget>
#include <QTableView>
#include <QToolBar>
#include <QVBoxLayout>
#include <QWidgetAction>

namespace velmora {

namespace {

// The worksheet grid. A typed letter does not start the item view's keyboard search: that
// search reads and formats every cell of the current column on the UI thread, seconds on a
// large frame.
class WSGridView : public QTableView {
public:
    using QTableView::QTableView;
    void keyboardSearch(const QString &) override {}
};

// Checked before anything is built: the page places widgets on the main window's parts.
AppState &registered_state()
{
    AppState &state = runtime_snapshot_glbl();
    if (!state.toolbar || !state.tab_holder)
        throw velmoracore::InternalError(
            QStringLiteral("A worksheet page needs the main window's toolbar and tab widget, which are not registered yet"));
    return state;
}

// Starts from the application's default font, so the grid follows that size plus a fixed
// increment.
QFont raised_grid_font()
{
    QFont font;
    font.setPointSize(font.pointSize() + AppDef::TBL_VIEW_FONT_SIZE_INCREMENT);
    return font;
}

} // namespace

void WSTabUI::set_table_view_settings(QTableView *tv)
{
    tv->setContentsMargins(0, 0, 0, 0);
    tv->setSelectionMode(QAbstractItemView::SingleSelection);
    tv->setSelectionBehavior(QAbstractItemView::SelectItems);
    const QFont font = raised_grid_font();
    tv->setFont(font);
    // One fixed row height from the raised font, so millions of rows are never measured.
    tv->verticalHeader()->setDefaultSectionSize(font.pointSize() + AppDef::TBL_VIEW_VERTICAL_HEADER_INCREMENT);
    tv->setVerticalScrollMode(QAbstractItemView::ScrollPerItem);
    tv->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    // Installed ahead of the horizontal header settings below, so that they are applied to the
    // header the view has from then on.
    ElidingHeaderView::install(tv);
    tv->horizontalHeader()->setContextMenuPolicy(Qt::CustomContextMenu);
    tv->horizontalHeader()->setDefaultAlignment(Qt::AlignHCenter | Qt::AlignAbsolute);
    tv->horizontalHeader()->setSectionsMovable(false);
    tv->setContextMenuPolicy(Qt::CustomContextMenu);
}

// The widgets are laid out on page, the parent, and not on this object. The parent must not be
// null, because its window is asked for the screen, and it should have no layout yet, since Qt
// does not replace an existing one.
WSTabUI::WSTabUI(QWidget *parent, int tab_id_, std::function<void()> on_comment_entry)
    : QWidget(parent),
      page(parent),
      runtime_snapshot(registered_state()),
      icons(icons_glbl()),
      tab_id(tab_id_),
      _on_comment_entry(std::move(on_comment_entry))
{
    _create_widgets_core();
    _create_widgets_additional();
}

WSTabUI::~WSTabUI()
{
    // The filter actions belong to the toolbar; the page's own entries go with the page.
    delete action_filter_hist_show_low;
    delete action_filter_hist_show_high;
}

// These read the shared state at each call. The constructor has checked the toolbar and the tab
// widget but not the status bar, so callers of statusbar() must allow for null.
QToolBar *WSTabUI::toolbar() const { return runtime_snapshot.toolbar; }
StatusBarIface *WSTabUI::statusbar() const { return runtime_snapshot.statusbar; }
QTabWidget *WSTabUI::tab_holder() const { return runtime_snapshot.tab_holder; }

// The left column stacks the held-part label, the grid, the busy label, the step bar and the
// progress bar. All five start hidden, as does the right section, so the page looks empty until
// other code shows what applies.
void WSTabUI::_create_widgets_core()
{
    QWidget *host = page;
    main_v_layout = new QVBoxLayout(host);
    main_v_layout->setContentsMargins(0, 0, 0, 0);
    main_v_layout->setObjectName(QStringLiteral("main_v_layout"));

    splitter = new QSplitter(host);
    splitter->setOrientation(Qt::Horizontal);
    splitter->setObjectName(QStringLiteral("splitter"));

    left_section_widget = new QWidget(splitter);
    left_section_widget->setObjectName(QStringLiteral("left_section_widget"));
    QSizePolicy left_policy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    // Stretch 5 here against 1 on the right section decides how the splitter shares out space when
    // the page is resized; the first sizes come from setSizes at the end.
    left_policy.setHorizontalStretch(5);
    left_policy.setVerticalStretch(0);
    left_policy.setHeightForWidth(left_section_widget->sizePolicy().hasHeightForWidth());
    left_section_widget->setSizePolicy(left_policy);
    splitter->addWidget(left_section_widget);

    left_section_v_layout = new QVBoxLayout(left_section_widget);
    left_section_v_layout->setContentsMargins(0, 0, 0, 0);
    left_section_v_layout->setObjectName(QStringLiteral("left_section_v_layout"));

    held_part_label = new QLabel(left_section_widget);
    held_part_label->setObjectName(QStringLiteral("held_part_label") + QString::number(tab_id));
    held_part_label->setWordWrap(true);
    held_part_label->setContentsMargins(6, 4, 6, 4);
    held_part_label->hide();
    left_section_v_layout->addWidget(held_part_label);

    table_view = new WSGridView(left_section_widget);
    table_view->hide();
    // This is the same object as left_section_v_layout, fetched through the widget, so the zero
    // margins and spacing apply to the whole left column.
    vbox_layout = qobject_cast<QVBoxLayout *>(left_section_widget->layout());
    vbox_layout->setContentsMargins(0, 0, 0, 0);
    vbox_layout->setSpacing(0);
    table_view->setObjectName(QStringLiteral("tableView_") + QString::number(tab_id));
    set_table_view_settings(table_view);
    table_view_font = table_view->font();
    left_section_v_layout->addWidget(table_view);

    tab_is_busy_label = new QLabel(left_section_widget);
    tab_is_busy_label->setObjectName(QStringLiteral("tab_busy_label") + QString::number(tab_id));
    tab_is_busy_label->setText(QString());
    tab_is_busy_label->hide();
    tab_is_busy_label->setAlignment(Qt::AlignCenter);
    left_section_v_layout->addWidget(tab_is_busy_label, 0, Qt::AlignHCenter);

    step_run_bar = new QWidget(left_section_widget);
    step_run_bar->setObjectName(QStringLiteral("step_run_bar") + QString::number(tab_id));
    auto *run_row = new QHBoxLayout(step_run_bar);
    run_row->setContentsMargins(6, 4, 6, 4);
    // A step's name can be long: the label shrinks below it, elided, and the button never
    // moves off.
    step_run_label = new ElidedLabel(step_run_bar);
    step_run_label->setObjectName(QStringLiteral("step_run_label"));
    step_run_label->setTextFormat(Qt::PlainText);
    step_run_label->setMinimumWidth(0);
    step_run_label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    step_run_cancel = new QPushButton(QStringLiteral("Cancel"), step_run_bar);
    step_run_cancel->setObjectName(QStringLiteral("step_run_cancel"));
    run_row->addWidget(step_run_label, 1);
    run_row->addWidget(step_run_cancel, 0);
    step_run_bar->hide();
    left_section_v_layout->addWidget(step_run_bar);

    // The page is only the first parent; adding the bar to the left column's layout moves it under
    // left_section_widget.
    progress_bar = new QProgressBar(host);
    QSizePolicy bar_policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    bar_policy.setHorizontalStretch(1);
    bar_policy.setVerticalStretch(0);
    progress_bar->setSizePolicy(bar_policy);
    progress_bar->hide();
    left_section_v_layout->addWidget(progress_bar);

    right_section_widget = new QWidget(splitter);
    right_section_widget->setObjectName(QStringLiteral("right_section_widget"));
    QSizePolicy right_policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    right_policy.setHorizontalStretch(1);
    right_policy.setVerticalStretch(0);
    right_policy.setHeightForWidth(false);
    right_section_widget->setSizePolicy(right_policy);
    splitter->addWidget(right_section_widget);

    right_section_v_layout = new QVBoxLayout(right_section_widget);
    right_section_v_layout->setContentsMargins(0, 0, 0, 0);
    right_section_v_layout->setObjectName(QStringLiteral("right_section_v_layout"));
    // The lambda looks at _on_comment_entry when a comment arrives, not when the pane is built, so
    // an empty callback is simply skipped.
    colab_widget = new WSColabWidget(right_section_widget, [this]() {
        if (_on_comment_entry)
            _on_comment_entry();
    });
    right_section_v_layout->addWidget(colab_widget);

    main_v_layout->addWidget(splitter);

    // The full screen width, not the available one; the two sizes act as a ratio.
    QScreen *screen = host->window()->screen();
    const int width = screen ? screen->geometry().width() : AppDef::MAIN_WIN_DEF_WIDTH;
    // The cast drops the fraction and the right side takes the remainder, so the two sizes add up
    // to the full width.
    const int left = static_cast<int>(width * AppDef::SHEET_PANE_LEFT_SECTION_SCREEN_PERCENT);
    splitter->setSizes({left, width - left});

    right_section_widget->hide();
}

QWidgetAction *WSTabUI::_entry_for(QWidget *widget)
{
    // One entry per widget for the page's life: no widget ever has two owners.
    auto *entry = new QWidgetAction(this);
    // The action takes ownership of the widget, which is why the spacers can be created without a
    // parent. The action itself belongs to this object, so widget and entry go together.
    entry->setDefaultWidget(widget);
    m_entries << entry;
    return entry;
}

void WSTabUI::_create_widgets_additional()
{
    toolbar_spacer = new QWidget();
    // The expanding policy makes this spacer take the toolbar's free room and push the entries
    // after it to the right edge.
    toolbar_spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);

    mini_hist = new MiniHist(toolbar(), [this]() { _on_mini_hist_vmr_click_handler(); });

    // Starting values only: a valid click in the histogram replaces both operators and both values
    // together.
    mini_hist_filter_action_low_op = QStringLiteral(">");
    mini_hist_filter_action_low_val = 0.0;
    mini_hist_filter_action_high_op = QStringLiteral("<");
    mini_hist_filter_action_high_val = 0.0;

    mini_hist_size_policy = QSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    mini_hist_size_policy.setHorizontalStretch(0);
    mini_hist_size_policy.setVerticalStretch(0);
    mini_hist->setSizePolicy(mini_hist_size_policy);
    mini_hist->setMaximumSize(AppDef::M_HIST_WITH_LABELS_MAX_WIDTH, AppDef::M_HIST_MIN_MAX_HEIGHT);

    vmr_number_format_util = NumberFormatUtil();

    _create_quick_pivot_summary_frame();

    toolbar_spacer_hist_sampling = new QWidget();
    toolbar_spacer_hist_sampling->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    toolbar_spacer_hist_sampling->setFixedSize(6, 1);

    // The property sits on the tab bar shared by all pages, so building any new page sets it back
    // to -1.
    tab_holder()->tabBar()->setProperty("previous_index", -1);

    toolbar_spacer_right_most = new QWidget();
    toolbar_spacer_right_most->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    toolbar_spacer_right_most->setFixedSize(3, 1);

    // Entries in toolbar order.
    toolbar_spacer_action = _entry_for(toolbar_spacer);
    mini_hist_action = _entry_for(mini_hist);
    toolbar_spacer_right_most_action = _entry_for(toolbar_spacer_right_most);
    toolbar_spacer_hist_sampling_action = _entry_for(toolbar_spacer_hist_sampling);
    pivot_summary_frame_action = _entry_for(pivotSummaryFrame);
}

void WSTabUI::_create_quick_pivot_summary_frame()
{
    pivotSummaryFrame = new QFrame(this);
    pivotSummaryFrame->setObjectName(QStringLiteral("pivotSummaryFrame"));
    // One policy object serves the frame and its labels. Each setSizePolicy call copies it, so
    // changing the height-for-width flag for a label later does not affect the frame.
    QSizePolicy policy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    policy.setHorizontalStretch(0);
    policy.setVerticalStretch(0);
    policy.setHeightForWidth(pivotSummaryFrame->sizePolicy().hasHeightForWidth());
    pivotSummaryFrame->setSizePolicy(policy);
    pivotSummaryFrame->setFrameShape(QFrame::NoFrame);

    verticalLayout = new QVBoxLayout(pivotSummaryFrame);
    verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
    verticalLayout->setContentsMargins(5, 0, 10, 0);

    QFont font;
    font.setPointSize(font.pointSize() + 2);
    // Labels stack in the order of the calls below, because each call appends to the frame's
    // layout.
    auto make_label = [&](const char *name, const QString &text) {
        auto *label = new QLabel(pivotSummaryFrame);
        label->setObjectName(QString::fromLatin1(name));
        policy.setHeightForWidth(label->sizePolicy().hasHeightForWidth());
        label->setSizePolicy(policy);
        label->setFont(font);
        label->setText(text);
        verticalLayout->addWidget(label);
        return label;
    };
    quickPivotHeaderLabel = make_label("quickPivotHeaderLabel", QStringLiteral("Quick Pivot Summary"));
    quickPivotColLabel = make_label("quickPivotColLabel", QStringLiteral("Column "));
    quickPivotCellSummaryLabel = make_label("quickPivotCellSummaryLabel", QStringLiteral("Avg of "));
}

// May be called again for the same page: Qt moves an action that is already on the toolbar to the
// end and does not add it twice. The filter pair and its menu are made anew each time, while the
// widget entries are reused.
void WSTabUI::insert_actions()
{
    QToolBar *bar = toolbar();
    if (!bar)
        return;
    // Cleared before the old filter pair is deleted below, so the lists never hold pointers to
    // deleted actions.
    toolbar_mini_hist_actions.clear();
    toolbar_other_actions.clear();

    // Entries start hidden. display_mini_hist later shows those in the first list only; the
    // entries in toolbar_other_actions have to be shown separately.
    auto place = [&](QAction *entry, QList<QAction *> &list) {
        bar->addAction(entry);
        entry->setVisible(false);
        list << entry;
    };
    place(toolbar_spacer_action, toolbar_mini_hist_actions);
    place(mini_hist_action, toolbar_mini_hist_actions);

    // The previous pair and menu are no longer offered anywhere.
    delete action_filter_hist_show_low;
    delete action_filter_hist_show_high;
    delete popup_menu_mini_hist;
    const QIcon icon = icons.filter_to_show_icon();
    action_filter_hist_show_low = new QAction(bar);
    action_filter_hist_show_low->setIcon(icon);
    action_filter_hist_show_low->setText(QStringLiteral("Filter to show x"));
    // The filter pair joins the list but is never added to the toolbar, so it appears only in the
    // popup menu. Being listed, it still follows the visibility of the histogram group.
    toolbar_mini_hist_actions << action_filter_hist_show_low;
    action_filter_hist_show_high = new QAction(bar);
    action_filter_hist_show_high->setIcon(icon);
    action_filter_hist_show_high->setText(QStringLiteral("Filter to show x"));
    toolbar_mini_hist_actions << action_filter_hist_show_high;
    // With mini_hist as its parent, the menu cannot outlive the histogram it belongs to.
    popup_menu_mini_hist = new QMenu(mini_hist);
    popup_menu_mini_hist->addAction(action_filter_hist_show_low);
    popup_menu_mini_hist->addAction(action_filter_hist_show_high);

    place(toolbar_spacer_right_most_action, toolbar_mini_hist_actions);
    place(toolbar_spacer_hist_sampling_action, toolbar_other_actions);
    place(pivot_summary_frame_action, toolbar_other_actions);
}

// Takes the entries off the toolbar without deleting them, so insert_actions can put them back.
// The lists stay filled, and a second call does no harm because removing an absent action has no
// effect.
void WSTabUI::remove_actions()
{
    QToolBar *bar = toolbar();
    if (!bar)
        return;
    for (QAction *a : std::as_const(toolbar_mini_hist_actions))
        if (a)
            bar->removeAction(a);
    for (QAction *a : std::as_const(toolbar_other_actions))
        if (a)
            bar->removeAction(a);
}

// The filter actions are switched too, as they share this list with the histogram and its spacers.
void WSTabUI::display_mini_hist()
{
    for (QAction *a : std::as_const(toolbar_mini_hist_actions))
        if (a)
            a->setVisible(true);
}

void WSTabUI::hide_mini_hist()
{
    for (QAction *a : std::as_const(toolbar_mini_hist_actions))
        if (a)
            a->setVisible(false);
}

// Works out the two conditions for the clicked position, one for each menu entry. Any early return
// leaves the stored conditions, the menu texts and the last popup position as they were.
void WSTabUI::_on_mini_hist_vmr_click_handler()
{
    // The actions and the menu exist only after insert_actions has run, so a click before that is
    // ignored.
    if (!mini_hist || !action_filter_hist_show_low || !action_filter_hist_show_high || !popup_menu_mini_hist)
        return;
    const MiniHistChartView *view = mini_hist->vmr_stats_chart_view;
    const int p = view->current_series_pos;
    // A negative position means there is nothing to filter on, and a position past the last
    // histogram value is rejected as well.
    if (p < 0 || p + 1 > view->hist_values.size())
        return;
    const QList<double> &E = view->bin_edges;
    const qsizetype n = E.size();
    // A bar series stands for ranges between two neighboring edges; any other series is treated as
    // single values, where low_edge and high_edge are the same number.
    const bool range = qobject_cast<QBarSeries *>(view->series) != nullptr;

    // Edges are read before anything is stored; a short edge list changes nothing.
    double low_edge = 0.0, high_edge = 0.0;
    if (range) {
        if (p + 1 >= n)
            return;
        low_edge = E[p];
        high_edge = E[p + 1];
    } else {
        // Single values skip index 1 of the edge list. With edges 0, 0.5 and 1, position 0 reads 0
        // and position 1 reads index 2, which is 1.
        const qsizetype at = p == 0 ? 0 : p + 1;
        if (at >= n)
            return;
        low_edge = high_edge = E[at];
    }

    QString low_op, high_op;
    double low_val = 0.0, high_val = 0.0;
    // With edges 0, 10, 20, 30 and 40, the first bar offers "< 10" and ">= 10". Its lower edge is
    // left out, so nothing at the bottom is cut off. This case is tested before the last-bar case,
    // so a lone bar is handled here.
    if (p == 0 && range) {
        low_op = QStringLiteral("<"), high_op = QStringLiteral(">="), low_val = high_val = high_edge;
    } else if (p == 0) {
        // The first single value offers itself as "==" and everything else as "!=".
        low_op = QStringLiteral("=="), high_op = QStringLiteral("!="), low_val = high_val = low_edge;
    } else if (p + 2 == n && range) {
        // For the last bar of the same example, position 3, 3 + 2 equals the 5 edges and the split
        // is at 30: "< 30" or ">= 30". The top edge is not used, so a value of exactly 40 stays
        // in.
        low_op = QStringLiteral("<"), high_op = QStringLiteral(">="), low_val = high_val = low_edge;
    } else if (p + 2 == n) {
        // Mirrors the first value: the high entry keeps the value itself with "==", the low entry
        // keeps the rest.
        low_op = QStringLiteral("!="), high_op = QStringLiteral("=="), low_val = high_val = low_edge;
    } else {
        // A bar in the middle gives one bound to each entry: position 1 of the example yields ">=
        // 10" and "< 20". Each entry is a condition of its own, not the two halves of one filter.
        // For a single value both bounds are the same number.
        low_op = QStringLiteral(">="), high_op = QStringLiteral("<"), low_val = low_edge, high_val = high_edge;
    }
    // The formatter shapes the texts only; the stored values stay the exact edges.
    const QString low_text = QStringLiteral("Filter to keep ") + low_op + QLatin1Char(' ') + vmr_number_format_util.format_number(low_val);
    const QString high_text =
        QStringLiteral("Filter to keep ") + high_op + QLatin1Char(' ') + vmr_number_format_util.format_number(high_val);

    // All checks are done by now, so the stored conditions and the menu texts change together and
    // cannot disagree.
    mini_hist_filter_action_low_op = low_op;
    mini_hist_filter_action_low_val = low_val;
    mini_hist_filter_action_high_op = high_op;
    mini_hist_filter_action_high_val = high_val;
    action_filter_hist_show_low->setText(low_text);
    action_filter_hist_show_high->setText(high_text);

    const QPoint cursor = QCursor::pos();
    // Shifted so the menu does not open right under the pointer: a cursor at (100, 200) gives
    // (105, 215).
    last_popup_pos = QPoint(cursor.x() + 5, cursor.y() + 15);
    // popup returns at once without waiting for a choice, so the conditions must already be stored
    // when the menu opens.
    popup_menu_mini_hist->popup(last_popup_pos);
}

} // namespace velmora
