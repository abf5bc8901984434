#pragma once

#include "core/data/code/snippet_helper.h"
#include "forms/fragment_argument_form/fragment_argument_form.h"

#include <QStringList>
#include <QVariant>

#include <memory>

class QLabel;

namespace velmoracore {
class Logger;
}

namespace velmora {

class MsgBox;

// The input row of one snippet parameter: a label, one input chosen by the parameter's kind
// (a date-time editor, a choice or a line edit), a list with "+" and "-" for list parameters,
// and the help text. Not a widget: its widgets are built by the row form on the parent given.
class SnippetParamContainer {
public:
    static constexpr int PARAM_LABEL_INDENT = 5;
    static velmoracore::Logger &logger();
    // Label widths are measured in this label's font; made on first use.
    static QLabel *static_label();

    SnippetParamContainer(QWidget *parent, const velmoracore::SnippetParam &snippet_param,
                          const QStringList &column_list, int param_label_width);
    ~SnippetParamContainer();
    SnippetParamContainer(const SnippetParamContainer &) = delete;
    SnippetParamContainer &operator=(const SnippetParamContainer &) = delete;

    // The value typed after param_type, or none for none and the empty text; throws
    // ValueError for a text that is not of the type.
    QVariant _convert_type(const QVariant &val) const;
    // The row's value: its input's (typed; a date-time as shown), or for a list parameter the
    // list of its items' typed values (the input's value alone while the list is empty).
    // None when there is no value or it cannot be read (logged). remove_current_value resets
    // the input after a successful read; ignore_list_items reads the input alone.
    QVariant get_current_value(bool remove_current_value = false, bool ignore_list_items = false);

    void _adjust_visible_state();
    void _attach_event_handlers();
    void _fill_widget_values();
    void _handle_help_and_spacer_status();
    void _on_param_add_button_clicked();
    void _on_param_remove_button_clicked();
    // The width the row's label needs for string: its advance plus the indent on both sides.
    static int get_text_width(const QString &string);

    // A value as Python writes it: integers in digits, floats always with a point or an
    // exponent, booleans as True and False; texts unchanged.
    static QString text_form(const QVariant &value);
    // Escapes markup and turns http and https addresses into links; nothing else is linked.
    static QString safe_rich_text(const QString &plain);

    fragment_argument_form_holder ui;
    QStringList column_list;
    std::unique_ptr<MsgBox> alerts;
    velmoracore::SnippetParam snippet_param;
    int param_label_width = 0;
    bool is_date_time = false;
    bool is_combo = false;
    bool is_edit = false;
    // A date-time row has a value once it starts from a default or the user sets it.
    bool datetime_is_set = false;
};

} // namespace velmora
