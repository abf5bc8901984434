#include "worksheet/prep_prompts/join_dialog.h"

#include "app/alerts/msg_box.h"
#include "app/bounded_text/text_bounds.h"
#include "app/common_visuals/place_keeper.h"
#include "app/glyph_library/icon_manager.h"
#include "core/base/log_manager.h"
#include "core/base/text_cut.h"
#include "core/base/uncaught.h"
#include "core/data/worksheet_manager.h"
#include "core/net/vmr_docs_page_url.h"

#include <QDesktopServices>
#include <QPixmap>
#include <QUrl>

namespace velmora {

using velmoracore::run_ui_guarded;

namespace {

const QString PLEASE_SELECT = QStringLiteral("Please Select");
// The longest note's five lines, one of them wrapped.
constexpr int NOTE_LINES = 6;

QPixmap picture(const QString &resource)
{
    return QPixmap(resource).scaled(32, 32, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

} // namespace

JoinDialog::JoinDialog(QWidget *parent, const QString &left_tab_name, const QList<velmoracore::WorksheetManager *> &managers,
                       const std::optional<QString> &selected_col_name)
    : VMRDialog(parent)
{
    ui.setupUi(this);
    setWindowIcon(icons().join_icon());
    wsm_list = managers;
    tab_name = left_tab_name;
    tab_name_to_display = display_name(tab_name);
    setWindowTitle(QStringLiteral("Join ") + tab_name_to_display + QStringLiteral(" with another worksheet"));
    ui.left_ws_img_label->setPixmap(picture(QStringLiteral(":/rc/img/other/table.png")));
    ui.right_ws_img_label->setPixmap(picture(QStringLiteral(":/rc/img/other/table.png")));
    ui.join_technique_img_label->setPixmap(picture(QStringLiteral(":/rc/img/toolbar/join.png")));
    ui.left_ws_label->setText(tab_name_to_display);
    ui.left_col_combo->clear();
    ui.left_col_combo->addItem(PLEASE_SELECT, QVariant());
    ui.right_ws_combo->clear();
    ui.right_ws_combo->addItem(PLEASE_SELECT, QVariant());
    left_wsm_is_on_node = false;
    for (velmoracore::WorksheetManager *wsm : std::as_const(wsm_list)) {
        if (wsm->tab_name() == tab_name) {
            if (wsm->node)
                left_wsm_is_on_node = true;
            for (const QString &col : wsm->ws.df.columns())
                ui.left_col_combo->addItem(col, col);
        } else {
            ui.right_ws_combo->addItem(wsm->tab_name(), wsm->tab_name());
        }
    }
    connect(ui.left_col_combo, &QComboBox::currentTextChanged, this,
            [this] { run_ui_guarded([&] { _on_left_column_changed(); }); });
    connect(ui.right_ws_combo, &QComboBox::currentTextChanged, this,
            [this] { run_ui_guarded([&] { _on_right_worksheet_changed(); }); });
    connect(ui.help_button, &QToolButton::clicked, this, [this] { run_ui_guarded([&] { _on_help_button(); }); });
    if (selected_col_name) {
        for (int i = 1; i < ui.left_col_combo->count(); ++i)
            if (ui.left_col_combo->itemText(i) == *selected_col_name) {
                ui.left_col_combo->setCurrentIndex(i);
                break;
            }
    }
    connect(ui.advanced_button, &QToolButton::clicked, this, [this] { run_ui_guarded([&] { _on_advanced_button(); }); });
    ui.advanced_options_widget->hide();
    // The note keeps the room of its longest form, shown or not, so a worksheet that brings one
    // never pushes OK down under the pointer.
    PlaceKeeper::keep_room_when_hidden(ui.notes_widget);
    PlaceKeeper::keep_lines(ui.notes_label, NOTE_LINES);
    ui.notes_widget->hide();
    ui.notes_label->setText(QString());
    change_font_size(ui.advanced_button, {.increment_size = 1});
    adjustSize();
}

QString JoinDialog::display_name(const QString &name)
{
    // Cut between characters as they are drawn: half an emoji draws as a stray box.
    return name.size() > 19 ? name.left(velmoracore::TextCut::fitting(name, 20, 20)) + QStringLiteral("..") : name;
}

QString JoinDialog::help_page_url()
{
    QUrl url(velmoracore::VMRDocsPageUrl::page(QStringLiteral("join/")));
    url.setScheme(QStringLiteral("https"));
    return url.toString();
}

void JoinDialog::_on_advanced_button()
{
    ui.advanced_button->setArrowType(advanced_options_on() ? Qt::RightArrow : Qt::DownArrow);
    ui.advanced_options_widget->setVisible(advanced_options_on());
    adjustSize();
}

void JoinDialog::_on_help_button()
{
    const QString msg = ui.help_button->toolTip() + QStringLiteral("\n\nWould you like to view the help page to learn more? ");
    const auto answer = alerts->question(msg, {.title = QStringLiteral("Join Help"),
                                               .buttons = alerts->Yes | alerts->No,
                                               .default_button = alerts->Yes});
    if (answer && *answer == alerts->Yes)
        QDesktopServices::openUrl(QUrl(help_page_url()));
}

void JoinDialog::_on_left_column_changed()
{
    const QVariant left = ui.left_col_combo->currentData();
    const int count = ui.right_col_combo->count();
    for (int i = 0; i < count; ++i) {
        const QVariant right = ui.right_col_combo->itemData(i);
        // The placeholders carry no data and pair with each other; names pair when exactly equal.
        if (right.isValid() == left.isValid() && (!left.isValid() || right.toString() == left.toString())) {
            ui.right_col_combo->setCurrentIndex(i);
            return;
        }
    }
}

void JoinDialog::set_note(const QString &text)
{
    TextBounds::set_wrapped_text(ui.notes_label, text);
    ui.notes_widget->setVisible(!text.isEmpty());
}

void JoinDialog::_on_right_worksheet_changed()
{
    ui.right_col_combo->clear();
    ui.right_col_combo->addItem(PLEASE_SELECT, QVariant());
    set_note(QString());
    const QVariant selected = ui.right_ws_combo->currentData();
    if (!selected.isValid()) {
        adjustSize();
        return;
    }
    const QString selected_right_ws = selected.toString();
    const QString help = QStringLiteral("Please click the help button to learn more.");
    for (velmoracore::WorksheetManager *wsm : std::as_const(wsm_list)) {
        if (wsm->tab_name() != selected_right_ws)
            continue;
        const QString right_ws_name = display_name(wsm->tab_name());
        const bool changed = wsm->ws.step_list.size() > 1;
        QString note;
        if (left_wsm_is_on_node) {
            if (wsm->ws.export_data_step)
                note = QStringLiteral("The last data export location of ") + right_ws_name +
                       QStringLiteral(" will be used for the join.\n") + help;
            else if (changed)
                note = QStringLiteral("Please note: \n") + right_ws_name +
                       QStringLiteral(" has changes made but not saved.\nThe original data will be used for the join.\n"
                                      "If you prefer your changes to take effect, please export data for ") +
                       right_ws_name + QStringLiteral(" before you join.\n") + help;
        } else if (changed) {
            note = QStringLiteral("Please note: \n") + right_ws_name +
                   QStringLiteral(" has changes made but not saved.\nThe original data will be used for the join.\n"
                                  "Please use Cloud Worker data locations for more flexible joins.\n") + help;
        }
        set_note(note);
        QStringList right_col_list;
        if (wsm->ws.original_df) {
            right_col_list = wsm->ws.original_df->columns();
        } else {
            logger().warning(QStringLiteral("Joining to a ws in UI and original_df is None?"));
            right_col_list = wsm->ws.df.columns();
        }
        for (const QString &right_col_name : std::as_const(right_col_list)) {
            ui.right_col_combo->addItem(right_col_name, right_col_name);
            if (ui.left_col_combo->currentIndex() > 0 && ui.left_col_combo->currentText() == right_col_name &&
                ui.right_col_combo->currentIndex() == 0)
                ui.right_col_combo->setCurrentIndex(ui.right_col_combo->count() - 1);
        }
    }
    adjustSize();
}

} // namespace velmora
