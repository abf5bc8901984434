/*
 * Builds and fills an editor tab for writing Python, SQL or a GPT request over the data of a
 * worksheet tab, with a result table above and a console below. The constructor ties the tab to
 * its worksheet through a weak reference and sets the mode flags; building the actions ends by
 * wiring the widgets, and open() then puts in the starting code and a sample of the worksheet. The
 * flags is_python, _is_sql and is_gpt steer the later choices of editor, labels and icons. The
 * worksheet may vanish or be replaced, so it is looked up again when needed.
 */
#include "code/script_pane/code_tab.h"

#include "app/alerts/error_report.h"
#include "app/alerts/msg_box.h"
#include "app/bounded_text/value_edit.h"
#include "app/common_visuals/eliding_header_view.h"
#include "app/common_visuals/vmr_code_text_edit.h"
#include "app/common_visuals/vmr_sql_text_edit.h"
#include "app/glyph_library/icon_manager.h"
#include "app/notifier/notifier.h"
#include "app/preferences_store/app_conf.h"
#include "appdefs/app_def.h"
#include "cloud/fleet_control/cloud_app_manager.h"
#include "code/script_pane/code_tab_util.h"
#include "code/script_pane/test_code_thread.h"
#include "core/base/log_manager.h"
#include "core/base/vmr_error.h"
#include "core/data/code/code_text.h"
#include "core/data/data_prep_c.h"
#include "core/data/sampling_settings.h"
#include "core/data/worksheet_manager.h"
#include "worksheet/grid_feed/vmrtm.h"
#include "worksheet/sheet_pane/ws_tab.h"

#include <QApplication>
#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSpacerItem>
#include <QSplitter>
#include <QTableView>
#include <QTextCursor>
#include <QToolButton>
#include <QVBoxLayout>

namespace velmora {

using velmoracore::DataFrame;

CodeTab::CodeTab(int tab_id, const QString &tab_name, WSTab *parent, const QString &mode_,
                 const std::optional<QString> &initial_code_block, TabState state, const QString &tool_tip)
    : ScriptPaneBase(tab_id, tab_name, tool_tip, state)
{
    // A null parent is refused before anything is read from it. weak_from_this() gives a usable
    // reference only if the worksheet tab is already owned by a shared pointer; otherwise
    // parent_sheet_pane() would return null from the start.
    if (!parent)
        throw velmoracore::TypeError(QStringLiteral("A code tab is opened over a worksheet tab"));
    parent_sheet_pane_ref = parent->weak_from_this();
    m_parent_tab_id = parent->tab_id;
    fleet_control = &CloudAppManagerFactory::get_singleton();
    _switch_mode(mode_);
    sample_code = initial_code_block;
    if (parent->node_eng_conf)
        node_engine_type = parent->node_eng_conf->eng;
    // The sampling settings may be null, which leaves the engine choice to the user; when they ask
    // for steps on the cloud only, the engine box is later fixed to the worker.
    const auto sampling = parent->sampling_settings();
    cloud_only = sampling && sampling->run_steps_only_on_cloud;
}

CodeTab::~CodeTab()
{
    // A tab released while it still holds its worksheet (closed during a run) lets go of it,
    // and of its task.
    _release_running_task();
    _lock_parent(false);
}

WSTab *CodeTab::parent_sheet_pane() const
{
    // The shared pointer from lock() ends with this call, so the result is a plain pointer that
    // does not keep the worksheet alive: check it for null, use it at once, and ask again rather
    // than store it. Null also comes back if the tab is not a WSTab.
    auto p = parent_sheet_pane_ref.lock();
    return dynamic_cast<WSTab *>(p.get());
}

void CodeTab::follow_parent(WSTab *replacement)
{
    if (!replacement || replacement == parent_sheet_pane())
        return;
    // A hold on the old worksheet moves with the tab.
    const bool held = m_holds_parent;
    // The old worksheet's place is read before the reference moves, because afterwards
    // parent_sheet_pane() gives the replacement. An old worksheet that has vanished counts as not
    // on a worker.
    WSTab *old_parent = parent_sheet_pane();
    const bool was_on_node = old_parent && old_parent->wsm() && old_parent->wsm()->node;
    // The release comes before the reference changes and the new hold after it, so that each is
    // asked while the tab still points at the worksheet it concerns.
    _lock_parent(false);
    parent_sheet_pane_ref = replacement->weak_from_this();
    m_parent_tab_id = replacement->tab_id;
    node_engine_type = replacement->node_eng_conf ? std::optional(replacement->node_eng_conf->eng) : std::nullopt;
    const auto sampling = replacement->sampling_settings();
    cloud_only = sampling && sampling->run_steps_only_on_cloud;
    // The code goes where its worksheet went: to the worker after an upload, back here when
    // the worksheet left the worker; a worksheet that stayed where it was keeps the choice.
    const bool on_node = replacement->wsm() && replacement->wsm()->node;
    // The box does not exist until the widgets are built. For a worksheet uploaded to a worker,
    // was_on_node is false and on_node true, so the box goes to the worker; when both are equal
    // neither branch applies, unless cloud_only forces the worker.
    if (engine_combo) {
        if (cloud_only || (on_node && !was_on_node))
            engine_combo->setCurrentText(RUN_ON_NODE);
        else if (!on_node && was_on_node)
            engine_combo->setCurrentText(RUN_LOCAL);
        engine_combo->setEnabled(!cloud_only);
    }
    sql_table_name = _get_sql_table_name();
    if (held)
        _lock_parent(true);
}

DataFrame CodeTab::_parent_df() const
{
    // Throws instead of returning an empty frame, so a caller cannot mistake a closed worksheet
    // for one without data. The column queries and the default table further down pass through
    // here and can throw too.
    WSTab *p = parent_sheet_pane();
    if (!p || !p->wsm())
        throw velmoracore::MemoryError(
            QStringLiteral("The parent worksheet tab is removed. Please load data into a new worksheet and try again"));
    return p->wsm()->ws.df;
}

void CodeTab::_switch_mode(const QString &mode_, bool gpt_prefer_sql)
{
    // is_gpt never stands alone: it comes with exactly one language flag, so code that only asks
    // _is_sql works for GPT as well. Mode "gpt" with gpt_prefer_sql true sets is_gpt and _is_sql
    // and leaves is_python clear. The preference is ignored in the other modes, and an unknown
    // mode leaves all three flags clear, which _create_actions() rejects.
    mode = mode_;
    is_python = false;
    _is_sql = false;
    is_gpt = false;
    if (mode_ == QLatin1String("python")) {
        is_python = true;
    } else if (mode_ == QLatin1String("sql")) {
        _is_sql = true;
    } else if (mode_ == QLatin1String("gpt")) {
        is_gpt = true;
        _is_sql = gpt_prefer_sql;
        is_python = !gpt_prefer_sql;
    }
}

QString CodeTab::_get_sql_table_name() const
{
    WSTab *p = parent_sheet_pane();
    // After lowercasing, each run of other characters becomes one underscore, and a leading digit
    // gets one in front: "Sales 2024.csv" gives sales_2024_csv and "2024 Sales" gives _2024_sales.
    // A lost worksheet gives an empty name.
    QString name = p ? p->tab_name().toLower() : QString();
    static const QRegularExpression not_name(QStringLiteral("[^0-9a-z]+"));
    name.replace(not_name, QStringLiteral("_"));
    if (!name.isEmpty() && name.at(0).isDigit())
        name.prepend(QLatin1Char('_'));
    return name;
}

// --- the page

void CodeTab::_create_widgets()
{
    QWidget *page = tab_widget;
    page->setContentsMargins(0, 0, 0, 0);
    vertical_layout = new QVBoxLayout(page);
    vertical_layout->setObjectName(QStringLiteral("vertical_layout"));
    splitter = new QSplitter(page);
    splitter->setOrientation(Qt::Vertical);
    splitter->setObjectName(QStringLiteral("splitter"));

    // The splitter reads the vertical stretch from each widget's size policy, so the last argument
    // sets its share of spare height: 2 for the table and the request box, 3 for the editors. The
    // height-for-width flag is copied over because a new policy starts without it.
    auto policy = [](QWidget *w, QSizePolicy::Policy h, QSizePolicy::Policy v, int stretch) {
        QSizePolicy p(h, v);
        p.setHorizontalStretch(0);
        p.setVerticalStretch(stretch);
        p.setHeightForWidth(w->sizePolicy().hasHeightForWidth());
        w->setSizePolicy(p);
    };

    code_result_table_view = new QTableView(splitter);
    code_result_table_view->setObjectName(QStringLiteral("code_result_table_view"));
    ElidingHeaderView::install(code_result_table_view);
    code_result_table_view->setContentsMargins(0, 0, 0, 0);
    policy(code_result_table_view, QSizePolicy::Preferred, QSizePolicy::Preferred, 2);
    code_result_table_view_font = QApplication::font();
    code_result_table_view_font.setPointSize(code_result_table_view_font.pointSize() +
                                             AppDef::TBL_VIEW_FONT_SIZE_INCREMENT);
    code_result_table_view->setFont(code_result_table_view_font);
    code_result_table_view->verticalHeader()->setDefaultSectionSize(code_result_table_view_font.pointSize() +
                                                                    AppDef::TBL_VIEW_VERTICAL_HEADER_INCREMENT);
    splitter->addWidget(code_result_table_view);

    gpt_text_edit = new ValueEdit(splitter);
    gpt_text_edit->setObjectName(QStringLiteral("gpt_text_edit"));
    policy(gpt_text_edit, QSizePolicy::Preferred, QSizePolicy::Preferred, 2);
    change_font_size(gpt_text_edit, {.increment_size = 4});
    splitter->addWidget(gpt_text_edit);
    gpt_text_edit->setVisible(is_gpt);

    advanced_button = new QToolButton(page);
    advanced_button->setStyleSheet(QStringLiteral("border: none;"));
    advanced_button->setText(QStringLiteral("Advanced"));
    advanced_button->setCheckable(true);
    advanced_button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    advanced_button->setArrowType(Qt::RightArrow);
    policy(advanced_button, QSizePolicy::Preferred, QSizePolicy::Fixed, 0);
    advanced_button->setObjectName(QStringLiteral("advanced_button"));
    change_font_size(advanced_button, {.increment_size = 1});
    splitter->addWidget(advanced_button);
    advanced_button->setVisible(is_gpt);

    // Both editors are built whatever the mode, as open() and has_changes() use both; only their
    // visibility follows the language flags.
    code_sql_text_edit = new VMRSQLTextEdit(page);
    code_sql_text_edit->setObjectName(QStringLiteral("code_sql_text_edit"));
    policy(code_sql_text_edit, QSizePolicy::Preferred, QSizePolicy::Preferred, 3);
    splitter->addWidget(code_sql_text_edit);
    code_sql_text_edit->setVisible(_is_sql);

    code_python_text_edit = new VMRCodeTextEdit(page);
    code_python_text_edit->setObjectName(QStringLiteral("code_python_text_edit"));
    policy(code_python_text_edit, QSizePolicy::Preferred, QSizePolicy::Preferred, 3);
    splitter->addWidget(code_python_text_edit);
    code_python_text_edit->setVisible(is_python);

    test_code_group_widget = new QWidget(splitter);
    policy(test_code_group_widget, QSizePolicy::Preferred, QSizePolicy::Fixed, 1);
    test_code_group_h_layout = new QHBoxLayout();
    test_code_group_h_layout->setObjectName(QStringLiteral("test_code_group_h_layout"));
    test_code_group_h_layout->setContentsMargins(0, 5, 0, 5);
    test_code_group_widget->setLayout(test_code_group_h_layout);
    auto bar_item = [&](QWidget *w, const char *name, QSizePolicy::Policy h) {
        QSizePolicy p(h, QSizePolicy::Fixed);
        p.setHeightForWidth(w->sizePolicy().hasHeightForWidth());
        w->setSizePolicy(p);
        w->setObjectName(QString::fromLatin1(name));
        test_code_group_h_layout->addWidget(w);
    };
    gpt_engine_label = new QLabel(test_code_group_widget);
    bar_item(gpt_engine_label, "gpt_engine_label", QSizePolicy::Fixed);
    gpt_engine_label->setText(QStringLiteral("GPT Code:"));
    gpt_engine_combo = new QComboBox(test_code_group_widget);
    bar_item(gpt_engine_combo, "gpt_engine_combo", QSizePolicy::Fixed);
    test_label = new QLabel(test_code_group_widget);
    bar_item(test_label, "test_label", QSizePolicy::Fixed);
    test_label->setText(QStringLiteral("Test using"));
    sampling_combo = new QComboBox(test_code_group_widget);
    bar_item(sampling_combo, "sampling_combo", QSizePolicy::Fixed);
    sample_size_edit = new QLineEdit(test_code_group_widget);
    bar_item(sample_size_edit, "sample_size_edit", QSizePolicy::Fixed);
    sample_size_edit->setMaximumSize(55, 16777215);
    rows_label = new QLabel(test_code_group_widget);
    bar_item(rows_label, "rows_label", QSizePolicy::Fixed);
    engine_combo = new QComboBox(test_code_group_widget);
    bar_item(engine_combo, "engine_combo", QSizePolicy::Fixed);
    test_code_button = new QPushButton(test_code_group_widget);
    bar_item(test_code_button, "test_code_button", QSizePolicy::Preferred);
    test_code_button->setText(_is_sql ? QStringLiteral("Test SQL") : QStringLiteral("Test Code"));
    test_code_button->setIcon(icons().test_icon());
    apply_code_button = new QPushButton(test_code_group_widget);
    bar_item(apply_code_button, "apply_code_button", QSizePolicy::Preferred);
    apply_code_button->setText(_is_sql ? QStringLiteral("Apply SQL") : QStringLiteral("Apply Code"));
    apply_code_button->setIcon(icons().checked_icon());
    cancel_button = new QPushButton(test_code_group_widget);
    bar_item(cancel_button, "cancel_button", QSizePolicy::Preferred);
    cancel_button->setText(QStringLiteral("Cancel"));
    cancel_button->setIcon(icons().cancel_icon());
    test_code_group_h_layout->addItem(new QSpacerItem(1, 1, QSizePolicy::Expanding, QSizePolicy::Fixed));
    splitter->addWidget(test_code_group_widget);

    console_text_edit = new WholeTextView(splitter);
    console_text_edit->setObjectName(QStringLiteral("console_text_edit"));
    console_text_edit->setAutoFillBackground(false);
    console_text_edit->setFrameShape(QFrame::NoFrame);
    console_text_edit->setFrameShadow(QFrame::Plain);
    console_text_edit->setReadOnly(true);
    console_text_edit->setBackgroundVisible(false);
    policy(console_text_edit, QSizePolicy::Preferred, QSizePolicy::Preferred, 1);
    splitter->addWidget(console_text_edit);

    vertical_layout->addWidget(splitter);
}

void CodeTab::_create_actions()
{
    QString menu_text, test_text, apply_text;
    // is_gpt is tested first because a language flag is set along with it; tested later, a GPT tab
    // would get the SQL or Python menu. Three clear flags mean an unknown mode, which ends in the
    // throw below.
    if (is_gpt) {
        menu_text = QStringLiteral("GPT");
        test_text = QStringLiteral("Test GPT");
        apply_text = QStringLiteral("Appy GPT");
    } else if (_is_sql) {
        menu_text = QStringLiteral("SQL");
        test_text = QStringLiteral("Test SQL");
        apply_text = QStringLiteral("Appy SQL");
    } else if (is_python) {
        menu_text = QStringLiteral("Python Code");
        test_text = QStringLiteral("Test Code");
        apply_text = QStringLiteral("Appy Code");
    } else {
        throw velmoracore::NotImplementedError(QStringLiteral("Unknown coding mode ") + mode);
    }
    const QString menu = QStringLiteral("code_menu");
    create_action({.name = menu, .text = menu_text, .icon = icons().code_icon(), .location = QStringLiteral("main_menu")});
    create_action({.name = QStringLiteral("test"),
                   .text = test_text,
                   .icon = icons().test_icon(),
                   .on_action = guarded_slot([this]() { _on_test_toolbar(); }),
                   .tooltip = QStringLiteral("Test (Shift + F10)"),
                   .shortcut = QStringLiteral("Shift+F10"),
                   .menu_parent_name = menu});
    create_action({.name = QStringLiteral("apply"),
                   .text = apply_text,
                   .icon = icons().checked_icon(),
                   .on_action = guarded_slot([this]() { _on_apply_toolbar(); }),
                   .tooltip = QStringLiteral("Clos the tab and apply changes to the worksheet"),
                   .menu_parent_name = menu});
    create_action({.name = ACTION_CANCEL,
                   .text = QStringLiteral("Cancel"),
                   .icon = icons().cancel_icon(),
                   .on_action = guarded_slot([this]() { _on_cancel(); }),
                   .tooltip = QStringLiteral("Cancel and close this tab"),
                   .menu_parent_name = menu});
    if (is_python && !is_gpt && preferences_store.preview__view_preview_features())
        create_action({.name = QStringLiteral("save_as_snippet"),
                       .text = QStringLiteral("Save Snippet"),
                       .icon = icons().snippets_icon(),
                       .on_action = guarded_slot([this]() { _on_save_as_snippet(); }),
                       .tooltip = QStringLiteral("Save current code as a snippet (Ctrl + S)"),
                       .shortcut = QStringLiteral("Ctrl+S"),
                       .menu_parent_name = menu});
    // The widgets and actions exist now: the rest of the construction wires and fills them.
    _after_base_constructed();
}

void CodeTab::_after_base_constructed()
{
    // Each connection takes ctx as its context object, so Qt drops it when that object is
    // destroyed and the handler is not called afterwards.
    QObject *ctx = context();
    QObject::connect(test_code_button, &QPushButton::clicked, ctx, guarded_slot([this]() { _on_test_code(false); }));
    QObject::connect(apply_code_button, &QPushButton::clicked, ctx, guarded_slot([this]() { _on_apply_code(); }));
    QObject::connect(cancel_button, &QPushButton::clicked, ctx, guarded_slot([this]() { _on_cancel(); }));
    QObject::connect(code_result_table_view->horizontalHeader(), &QHeaderView::sectionDoubleClicked, ctx,
                     [this](int section) { _on_table_double_clicked(section); });
    // The box is filled and set before its change signal is connected; the other way round, adding
    // the first item would already run _on_gpt_engine_changed() on a tab that is still being
    // wired.
    gpt_engine_combo->addItem(icons().code_icon(), GPT_PYTHON);
    gpt_engine_combo->addItem(icons().sql_icon(), GPT_SQL);
    gpt_engine_combo->setCurrentText(GPT_PYTHON);
    QObject::connect(gpt_engine_combo, &QComboBox::currentTextChanged, ctx,
                     guarded_slot([this]() { _on_gpt_engine_changed(); }));
    gpt_last_user_query.clear();
    gpt_generated_python_code.clear();
    gpt_generated_sql_code.clear();
    sql_table_name = _get_sql_table_name();
    gpt_err_icon_resource = QStringLiteral(":/rc/img/logos/open_ai_logo.png");
    QObject::connect(advanced_button, &QToolButton::pressed, ctx, guarded_slot([this]() { _on_advanced_button(); }));
    // The arrow starts pointing right, meaning off, so one call turns the options on to match the
    // stored preference; nothing is written back, as the two then agree.
    if (preferences_store.gpt__advanced_on())
        _on_advanced_button();
    engine_combo->addItem(RUN_LOCAL);
    engine_combo->addItem(RUN_ON_NODE);
    // The engine is chosen once: later visibility updates keep the user's choice.
    if (cloud_only) {
        engine_combo->setCurrentText(RUN_ON_NODE);
        engine_combo->setEnabled(false);
    } else {
        engine_combo->setCurrentText(RUN_LOCAL);
    }
    // Needed even though the call above may have done it already: with the stored preference off,
    // nothing else here sets the row label, the comment mark and the error icon.
    _update_widget_visibility();
}

QIcon CodeTab::icon() const
{
    if (is_gpt)
        return icons().open_ai_icon();
    if (_is_sql)
        return icons().sql_icon();
    if (is_python)
        return icons().code_icon();
    return QIcon();
}

QStringList CodeTab::main_frame_actions_to_hide()
{
    return {QStringLiteral("copy"),         QStringLiteral("paste"),      QStringLiteral("save"),
            QStringLiteral("save_as"),      QStringLiteral("save_toolbar"), QStringLiteral("rename"),
            QStringLiteral("export_data"),  QStringLiteral("apply_steps")};
}

bool CodeTab::has_changes()
{
    if (is_gpt) {
        // Each editor against what was last generated into it (its prompt before any answer).
        const QString py = gpt_generated_python_code.isEmpty() ? m_gpt_python_prompt : gpt_generated_python_code;
        const QString sql = gpt_generated_sql_code.isEmpty() ? m_gpt_sql_prompt : gpt_generated_sql_code;
        // Both editors are compared, because the hidden one may hold edits as well. Until
        // something has been generated the comparison is against the prompts that open() put in,
        // so untouched editors report no change.
        return code_python_text_edit->value() != py || code_sql_text_edit->value() != sql;
    }
    // sample_code is both the starting text and the baseline, so replacing it redefines what
    // counts as changed. A missing value counts as empty text.
    return current_code() != sample_code.value_or(QString());
}

QString CodeTab::current_code() const
{
    return _is_sql ? code_sql_text_edit->value() : code_python_text_edit->value();
}

void CodeTab::clear_grid_feed() { update_grid_feed(DataFrame()); }

// --- visibility and column queries

void CodeTab::_update_widget_visibility()
{
    // Outside GPT mode adv is true, so the editor, button row and console show; in GPT mode they
    // fold away together and leave the table and the request box.
    const bool adv = advanced_options_on();
    code_python_text_edit->setVisible(is_python && adv);
    code_sql_text_edit->setVisible(_is_sql && adv);
    test_code_group_widget->setVisible(adv);
    console_text_edit->setVisible(adv);
    gpt_engine_label->setVisible(is_gpt && adv);
    gpt_engine_combo->setVisible(is_gpt && adv);
    rows_label->setText(QStringLiteral("rows.   Data engine:"));
    // The comment mark and the error icon follow the language too, so this has to run after a
    // change of the flags: _on_table_double_clicked() would otherwise add Python comments to SQL
    // code.
    if (_is_sql) {
        code_err_icon_resource = QStringLiteral(":/rc/img/toolbar/sql.png");
        comment_text = QStringLiteral("--");
    } else {
        code_err_icon_resource = QStringLiteral(":/rc/img/toolbar/python.png");
        comment_text = QStringLiteral("#");
    }
}

bool CodeTab::advanced_options_on() const
{
    if (!is_gpt)
        return true;
    // The arrow is the only record of the state: down means open, right means closed. Changing the
    // arrow for looks alone would switch the options.
    return advanced_button->arrowType() == Qt::DownArrow;
}

void CodeTab::_on_advanced_button()
{
    // The state is read before the arrow is turned and again after it: a right arrow reads as off,
    // becomes a down arrow, and now is true. The preference is written only when it differs, which
    // spares the write when the stored value is being applied at the start.
    advanced_button->setArrowType(advanced_options_on() ? Qt::RightArrow : Qt::DownArrow);
    const bool now = advanced_options_on();
    if (preferences_store.gpt__advanced_on() != now)
        preferences_store.gpt__advanced_on(now);
    _update_widget_visibility();
}

QString CodeTab::get_first_numeric_column() const
{
    const DataFrame df = _parent_df();
    const QStringList types = df.dtypes();
    for (int i = 0; i < df.num_cols(); ++i) {
        // Lowercasing lets both int64 and pandas' nullable Int64 match; uint8 starts with neither
        // prefix and is passed over. If nothing matches, a placeholder name keeps the sample code
        // well formed, though no such column need exist.
        const QString t = types.value(i).toLower();
        if (t.startsWith(QLatin1String("int")) || t.startsWith(QLatin1String("float")))
            return df.col_name(i);
    }
    return QStringLiteral("some_column");
}

bool CodeTab::has_col_with_space() const
{
    for (const QString &name : _parent_df().columns())
        if (name.contains(QLatin1Char(' ')))
            return true;
    return false;
}

QString CodeTab::get_first_few_columns_for_sql() const
{
    const QStringList names = _parent_df().columns();
    int limit = int(names.size());
    bool shortened = false;
    if (names.size() > AppDef::SQL_DEFAULT_MAX_COLS_TO_ADD) {
        limit = AppDef::SQL_DEFAULT_MAX_COLS_TO_ADD;
        shortened = true;
    }
    QString result;
    int accepted = 0;
    int on_line = 0;
    bool special = false;
    for (const QString &name : names) {
        // A name is taken if it is not empty, does not start with a digit and holds only letters
        // and digits; the test is Unicode-aware, so accented letters pass, while "unit price" is
        // left out and triggers the closing note.
        bool ok = !name.isEmpty() && !name.at(0).isDigit();
        for (const QChar c : name)
            ok = ok && c.isLetterOrNumber();
        if (!ok) {
            special = true;
            continue;
        }
        ++accepted;
        const QString quoted = QLatin1Char('"') + name + QLatin1Char('"');
        // The loop goes on past the cap instead of stopping, so a special name further along is
        // still noticed.
        if (accepted > limit)
            continue;
        if (result.isEmpty()) {
            result = quoted;
            continue;
        }
        // The first name skips this count, which makes the lines come out even. With 3 columns per
        // line, c1 to c3 share a line; c4 brings on_line to 3, starts a new line and resets the
        // count, and c7 does the same.
        ++on_line;
        QString sep = QStringLiteral(", ");
        if (on_line >= AppDef::SQL_DEFAULT_COLS_PER_LINE) {
            sep += QLatin1Char('\n');
            on_line = 0;
        }
        result += sep + quoted;
    }
    // Each note starts on its own line as an SQL comment; text added after the result needs a line
    // break first, or it becomes part of the comment.
    if (special)
        result += QStringLiteral("\n-- Dataset has column names with special characters (space - > < ! ...) please "
                                 "rename them before querying");
    if (shortened)
        result += QStringLiteral("\n-- Added first ") + QString::number(limit) +
                  QStringLiteral(" columns. You can double-click column names to add more");
    return result;
}

// --- opening

bool CodeTab::open(const std::optional<OpenDict> &)
{
    // The prompts are the baseline of has_changes() in GPT mode, so they are cleared first and set
    // again only together with the editors.
    m_gpt_sql_prompt.clear();
    m_gpt_python_prompt.clear();
    // A block given to the constructor is kept; only a missing one is replaced. GPT mode stores an
    // empty sample, as its editors hold prompts and not code.
    if (!sample_code) {
        if (is_gpt) {
            sample_code = QString();
            m_gpt_sql_prompt = QStringLiteral(
                "-- Type your GPT question and click 'Test GPT' button\n-- You will see the generated SQL code here..");
            m_gpt_python_prompt = QStringLiteral(
                "# Type your GPT question and click Test GPT button\n# You will see the generated Python code here..");
            code_sql_text_edit->set_value(m_gpt_sql_prompt);
            code_python_text_edit->set_value(m_gpt_python_prompt);
        } else if (_is_sql) {
            sample_code = QStringLiteral("SELECT * \nFROM \"") + sql_table_name + QLatin1Char('"');
        } else {
            // The name goes in as a Python string literal: no column name can break the code.
            const QString col = get_first_numeric_column();
            const QString c = velmoracore::python_string_literal(col);
            const QString c2 = velmoracore::python_string_literal(col + QStringLiteral(" x 2"));
            // With a first numeric column price, the code assigns df's price times 2 to a new
            // column named "price x 2". simplified() turns a line break in the name into a space;
            // left in, it would end the Python comment and make the rest of the name count as
            // code.
            sample_code = QStringLiteral("def some_operation(df):\n    print('hello')\n    \n    # Multiply ") +
                          col.simplified() +
                          QStringLiteral(" column by 2 and add as a new column \n    df[") + c2 +
                          QStringLiteral("] = df[") + c + QStringLiteral("] * 2\n\n    return df\n");
        }
    }
    QString console = QStringLiteral(
        "Test results will appear here..\nTips: \n- You can double click on a column to append its name to the text "
        "editor, or select some some text first to replace. \n");
    if (_is_sql) {
        QString current, recommended;
        using velmoracore::VMREng;
        // An unset engine is treated as Pandas. Engines not named here leave current empty, so no
        // conversion tip appears for them.
        if (!node_engine_type || *node_engine_type == VMREng::PANDAS) {
            current = QStringLiteral("Pandas");
            recommended = QStringLiteral("DASK");
        } else if (*node_engine_type == VMREng::AUTO) {
            current = QStringLiteral("Auto (Pandas)");
            recommended = QStringLiteral("DASK");
        } else if (*node_engine_type == VMREng::RAPIDS) {
            current = QStringLiteral("RAPIDS");
            recommended = QStringLiteral("RAPIDS+DASK");
        }
        if (!current.isEmpty())
            console += QStringLiteral("- Since ") + current +
                       QStringLiteral(" cannot run SQL,  your Cloud Worker engine will be converted to ") +
                       recommended +
                       QStringLiteral(".\n   You can load your data with a SQL compatible engine at first place to "
                                      "save on the conversion time.");
        if (has_col_with_space())
            console += QStringLiteral("\n- Worksheet has column(s) with space in it e.g. \"my column\"\n   Some of our "
                                      "SQL engines have problems with this and we are working on it. \n   If you get "
                                      "SQL errors, please consider renaming first e.g. to \"my_column\"");
    }
    if (!is_gpt) {
        code_sql_text_edit->set_value(*sample_code);
        code_python_text_edit->set_value(*sample_code);
    }
    // The cursor at the start: an editor shown with its cursor at the end scrolls to it, so
    // a code longer than the editor opened without its first line.
    code_sql_text_edit->moveCursor(QTextCursor::Start);
    code_python_text_edit->moveCursor(QTextCursor::Start);
    console_text_edit->set_whole_text(console);
    sampling_combo->addItems({QStringLiteral("Top"), QStringLiteral("Bottom"), QStringLiteral("Random"),
                              QStringLiteral("All")});
    sampling_combo->setCurrentIndex(0);
    sample_size_edit->setText(QStringLiteral("10000"));
    refresh_grid_feed();
    gpt_text_edit->setPlaceholderText(QStringList{
        QStringLiteral("Simply type your GPT request here. Some examples are:"),
        QString(),
        QStringLiteral("Average of sales grouped by country"),
        QStringLiteral("Income less than average of Switzerland"),
        QStringLiteral("Users older than John's age"),
        QStringLiteral("..."),
        QString(),
        QStringLiteral("And then click the 'Test GPT' button, or hit Shift + F10 to see the results."),
    }.join(QLatin1Char('\n')));
    return true;
}

// --- console and result table

void CodeTab::add_to_console_text(const QString &message_, bool newest_at_top, bool also_show_in_status_bar,
                                  bool exc_info)
{
    QString message = message_;
    if (exc_info) {
        QString details;
        try {
            details = QStringLiteral("Exception traceback:\n") + velmoracore::Err::get_err_traceback();
        } catch (const std::exception &e) {
            details = QStringLiteral("Could not receive error details. ") + QString::fromUtf8(e.what());
        }
        message += QLatin1Char('\n') + details;
    }
    if (message.isEmpty())
        return;
    // Both branches rebuild the whole text around what was there. With newest_at_top, adding
    // "done" to "start" puts done first, then a blank line, the separator line and start;
    // otherwise start stays first and done follows on the next line.
    const QString current = console_text_edit->whole_text();
    if (newest_at_top)
        console_text_edit->set_whole_text(message + QStringLiteral("\n\n--- Previous message ---\n") + current);
    else
        console_text_edit->set_whole_text(current + QLatin1Char('\n') + message);
    if (also_show_in_status_bar)
        notifier().show_status_bar(message);
}

void CodeTab::update_grid_feed(const DataFrame &new_df, bool python_code_executed)
{
    // The view does not own its model, so the old one is held until setModel() has switched over;
    // destroyed earlier, it would be pulled from under a view still using it.
    std::unique_ptr<VMRTM> old = std::move(grid_feed);
    grid_feed = std::make_unique<CodeResultModel>(nullptr, new_df);
    code_result_table_view->setModel(grid_feed.get());
    old.reset();
    if (auto *sel = code_result_table_view->selectionModel())
        sel->clear();
    refresh_model_view();
    if (python_code_executed) {
        // Selecting the last column makes it current, and clearing the selection afterwards
        // removes the highlight but leaves the current cell. A column that the Python code
        // appended stands there.
        code_result_table_view->selectColumn(grid_feed->columnCount() - 1);
        code_result_table_view->clearSelection();
    }
}

void CodeTab::refresh_model_view()
{
    // A full reset makes the view read counts, headers and cells anew.
    if (grid_feed && code_result_table_view->model() == grid_feed.get())
        static_cast<CodeResultModel *>(grid_feed.get())->reset();
}

void CodeTab::refresh_grid_feed(TestCodeThread *task, bool use_last_test_result)
{
    // Without a task, or without its result frame, the call falls through to the worksheet's data
    // even when the last result was asked for.
    if (use_last_test_result && task && task->test_df) {
        const DataFrame &df = *task->test_df;
        // A frame with no columns leaves the earlier table in place and explains itself in a
        // message, as an empty table would tell the user nothing.
        if (df.num_cols() > 0) {
            update_grid_feed(df, !_is_sql);
        } else {
            alerts->warning(QStringLiteral("Cannot refresh table, dataframe has no columns.\nYou can try "
                                           "print(df.head()) to see what is wrong."),
                            {.custom_pixmap_resource = code_err_icon_resource});
        }
        return;
    }
    update_grid_feed(velmoracore::DataPrepC::sample(_parent_df(), QStringLiteral("TOP"), 10000));
}

void CodeTab::_on_table_double_clicked(int item)
{
    try {
        // The bounds are those of the frame on display, which may be a test result with other
        // columns than the worksheet. The throw lands in this method's own catch, so a bad section
        // is only logged.
        if (!grid_feed || item < 0 || item >= grid_feed->df.num_cols())
            throw velmoracore::IndexError(QStringLiteral("No column ") + QString::number(item));
        const QString name = grid_feed->df.col_name(item);
        const bool sql = _is_sql;
        const QString text = current_code();
        ValueEdit *editor = sql ? static_cast<ValueEdit *>(code_sql_text_edit)
                                : static_cast<ValueEdit *>(code_python_text_edit);
        // Places in the code, whatever blocks its lines are held in.
        const QTextCursor cursor = editor->textCursor();
        const qsizetype start = editor->value_position(cursor.selectionStart());
        const qsizetype end = editor->value_position(cursor.selectionEnd());
        // Python names go in as string literals (an apostrophe cannot break the code); SQL bare.
        if (start == end) {
            // With no selection, the name goes to the end of the code as a comment, so the code
            // itself does not change. After a last line of return df, a click on age adds the line
            // # 'age', and one on city then extends it with , 'city'.
            editor->moveCursor(QTextCursor::End);
            const int last_enter = int(text.lastIndexOf(QLatin1Char('\n')));
            const QString last_line = last_enter >= 0 ? text.mid(last_enter) : text;
            const QString quoted = sql ? name : velmoracore::python_string_literal(name);
            if (last_line.contains(comment_text))
                editor->insert_value_text(QStringLiteral(", ") + quoted);
            else
                editor->insert_value_text(QLatin1Char('\n') + comment_text + QLatin1Char(' ') + quoted);
            return;
        }
        auto is_quote = [](QChar c) { return c == QLatin1Char('"') || c == QLatin1Char('\''); };
        QString col_name;
        if (sql) {
            col_name = name;
        } else {
            // The literal's own quotes go only where the text has none already.
            const QString literal = velmoracore::python_string_literal(name);
            const QString inner = literal.mid(1, literal.size() - 2);
            // Only the characters just outside the selection matter. With old selected in
            // df['old'], both neighbours are quotes and the bare inner text goes in; selected in
            // df[old], neither is, and both quotes are added. At the start or end of the code
            // there is no neighbour, and the bounds tests keep at() in range.
            const bool open_q = !(start > 0 && is_quote(text.at(start - 1)));
            const bool close_q = !(end < text.size() && is_quote(text.at(end)));
            col_name = (open_q ? QStringLiteral("'") : QString()) + inner + (close_q ? QStringLiteral("'") : QString());
        }
        editor->insert_value_text(col_name);
    } catch (...) {
        // This slot is connected without guarded_slot(), unlike the button handlers, so it catches
        // everything itself and lets no exception pass back into Qt's signal delivery.
        logger().warning(QStringLiteral("Could not handle double click on col ") + QString::number(item), true);
    }
}

} // namespace velmora
