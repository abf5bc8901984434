#include "code/snippets/snippet_param_container.h"

#include "app/alerts/msg_box.h"
#include "core/base/log_manager.h"
#include "core/base/vmr_error.h"

#include <QApplication>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QDoubleValidator>
#include <QFontMetrics>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QRegularExpression>
#include <QTimeZone>
#include <QToolButton>

#include <cmath>

namespace velmora {

using velmoracore::SnippetParamTypes;

velmoracore::Logger &SnippetParamContainer::logger()
{
    static velmoracore::Logger &l = velmoracore::log_manager_glbl().get_logger();
    return l;
}

QLabel *SnippetParamContainer::static_label()
{
    static QPointer<QLabel> label;
    if (!label) {
        label = new QLabel();
        // Widgets must go before the application object does.
        qAddPostRoutine([] { delete label.data(); });
    }
    return label;
}

SnippetParamContainer::SnippetParamContainer(QWidget *parent, const velmoracore::SnippetParam &snippet_param_,
                                             const QStringList &column_list_, int param_label_width_)
{
    setup_fragment_argument_form(ui, parent);
    column_list = column_list_;
    alerts = std::make_unique<MsgBox>(parent);
    snippet_param = snippet_param_;
    param_label_width = param_label_width_;
    _adjust_visible_state();
    _attach_event_handlers();
    _fill_widget_values();
    _handle_help_and_spacer_status();
}

SnippetParamContainer::~SnippetParamContainer() = default;

QString SnippetParamContainer::text_form(const QVariant &value)
{
    switch (value.typeId()) {
    case QMetaType::Bool:
        return value.toBool() ? QStringLiteral("True") : QStringLiteral("False");
    case QMetaType::Double:
    case QMetaType::Float: {
        const double d = value.toDouble();
        if (std::isnan(d))
            return QStringLiteral("nan");
        if (std::isinf(d))
            return d > 0 ? QStringLiteral("inf") : QStringLiteral("-inf");
        QString t = QString::number(d, 'g', QLocale::FloatingPointShortest);
        if (!t.contains(QLatin1Char('.')) && !t.contains(QLatin1Char('e')))
            t += QStringLiteral(".0");
        return t;
    }
    default:
        return value.toString();
    }
}

QString SnippetParamContainer::safe_rich_text(const QString &plain)
{
    static const QRegularExpression url(QStringLiteral("https?://[^\\s<>\"']+"), QRegularExpression::CaseInsensitiveOption);
    QString out;
    qsizetype from = 0;
    for (auto it = url.globalMatch(plain); it.hasNext();) {
        const auto m = it.next();
        out += plain.mid(from, m.capturedStart() - from).toHtmlEscaped();
        const QString link = m.captured().toHtmlEscaped();
        out += QStringLiteral("<a href=\"%1\">%1</a>").arg(link);
        from = m.capturedEnd();
    }
    out += plain.mid(from).toHtmlEscaped();
    return out;
}

QVariant SnippetParamContainer::_convert_type(const QVariant &val) const
{
    if (!val.isValid() || val.isNull())
        return {};
    if (val.typeId() == QMetaType::QString && val.toString().isEmpty())
        return {};
    bool ok = false;
    switch (snippet_param.param_type) {
    case SnippetParamTypes::INT: {
        if (val.typeId() == QMetaType::LongLong || val.typeId() == QMetaType::Int)
            return val.toLongLong();
        const qlonglong v = val.toString().trimmed().toLongLong(&ok);
        if (!ok)
            throw velmoracore::ValueError(QStringLiteral("invalid literal for int() with base 10: '%1'").arg(val.toString()));
        return v;
    }
    case SnippetParamTypes::FLOAT: {
        if (val.typeId() == QMetaType::Double || val.typeId() == QMetaType::LongLong || val.typeId() == QMetaType::Int)
            return val.toDouble();
        const double v = QLocale::c().toDouble(val.toString().trimmed(), &ok);
        if (!ok)
            throw velmoracore::ValueError(QStringLiteral("could not convert string to float: '%1'").arg(val.toString()));
        return v;
    }
    case SnippetParamTypes::BOOL:
        return text_form(val).toLower() == QLatin1String("true");
    default:
        return val;
    }
}

QVariant SnippetParamContainer::get_current_value(bool remove_current_value, bool ignore_list_items)
{
    try {
        QVariant value;
        if (is_date_time) {
            if (datetime_is_set)
                value = ui.param_datetime->text();
        } else if (is_combo) {
            const QVariant data = ui.param_combo->currentData(Qt::UserRole);
            // A column parameter's type is that of its column's values: its value is the name.
            value = snippet_param.is_column && !snippet_param.enum_values ? (data.toString().isEmpty() ? QVariant() : data)
                                                                          : _convert_type(data);
            if (remove_current_value)
                ui.param_combo->setCurrentIndex(0);
        } else if (is_edit) {
            value = _convert_type(ui.param_edit->text());
            if (remove_current_value)
                ui.param_edit->clear();
        } else {
            throw velmoracore::ValueError(QStringLiteral("Could not fetch param value"));
        }
        if (ignore_list_items || !snippet_param.is_list)
            return value;
        QVariantList items;
        for (int i = 0; i < ui.param_list_widget->count(); ++i)
            items << ui.param_list_widget->item(i)->data(Qt::UserRole);
        // Zero and false are values; only none and the empty text are not.
        if (items.isEmpty() && value.isValid() && !value.isNull())
            items << value;
        return items;
    } catch (...) {
        logger().error(QStringLiteral("Could not get value for snippet param ") + snippet_param.name,
                       true);
        return {};
    }
}

void SnippetParamContainer::_adjust_visible_state()
{
    ui.param_label->setMinimumSize(param_label_width, 0);
    ui.param_label->setMaximumSize(param_label_width, 100);
    ui.param_label->setIndent(PARAM_LABEL_INDENT);
    const auto t = snippet_param.param_type;
    is_date_time = t == SnippetParamTypes::DATE || t == SnippetParamTypes::DATE_TIME;
    is_combo = !is_date_time && (snippet_param.is_column || t == SnippetParamTypes::BOOL || snippet_param.enum_values);
    is_edit = !is_combo && !is_date_time;
    // A chosen column's name is never cut off.
    ui.param_combo->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    ui.param_datetime->setVisible(is_date_time);
    ui.param_combo->setVisible(is_combo);
    ui.param_edit->setVisible(is_edit);
    ui.param_add_button->setVisible(snippet_param.is_list);
    ui.param_list_widget->hide();
    ui.param_remove_button->hide();
    switch (t) {
    case SnippetParamTypes::INT:
        ui.param_edit->setValidator(new QIntValidator(ui.param_edit));
        break;
    case SnippetParamTypes::FLOAT: {
        auto *v = new QDoubleValidator(ui.param_edit);
        // A point is the decimal separator whatever the user's locale.
        v->setLocale(QLocale::c());
        ui.param_edit->setValidator(v);
        break;
    }
    case SnippetParamTypes::DATE:
        ui.param_datetime->setDisplayFormat(QStringLiteral("yyyy-MM-dd"));
        break;
    case SnippetParamTypes::DATE_TIME:
        ui.param_datetime->setDisplayFormat(QStringLiteral("yyyy-MM-dd hh:mm:ss"));
        break;
    default:
        break;
    }
}

void SnippetParamContainer::_attach_event_handlers()
{
    QObject::connect(ui.param_add_button, &QToolButton::clicked, ui.param_add_button,
                     [this]() { _on_param_add_button_clicked(); });
    QObject::connect(ui.param_remove_button, &QToolButton::clicked, ui.param_remove_button,
                     [this]() { _on_param_remove_button_clicked(); });
    QObject::connect(ui.param_datetime, &QDateTimeEdit::dateTimeChanged, ui.param_datetime,
                     [this]() { datetime_is_set = true; });
}

void SnippetParamContainer::_fill_widget_values()
{
    // Texts from snippet files are shown as text; only web addresses in the help are links.
    ui.param_label->setTextFormat(Qt::PlainText);
    ui.param_label->setText(snippet_param.label_text);
    ui.param_help_label->setText(snippet_param.docs.isEmpty() ? QString() : safe_rich_text(snippet_param.docs));
    const QVariant &def = snippet_param.default_value;
    const bool has_default = def.isValid() && !def.isNull();
    if (is_combo) {
        ui.param_combo->clear();
        ui.param_combo->addItem(QString(), QVariant());
        if (snippet_param.enum_values) {
            for (const QVariant &e : *snippet_param.enum_values) {
                const QVariant v = e.toMap().value(QStringLiteral("value"));
                ui.param_combo->addItem(text_form(v), v);
            }
        } else if (snippet_param.is_column) {
            for (const QString &c : column_list)
                ui.param_combo->addItem(c, c);
        } else if (snippet_param.param_type == SnippetParamTypes::BOOL) {
            ui.param_combo->addItem(QStringLiteral("True"), true);
            ui.param_combo->addItem(QStringLiteral("False"), false);
        }
        if (has_default) {
            for (int i = 0; i < ui.param_combo->count(); ++i) {
                const QVariant d = ui.param_combo->itemData(i, Qt::UserRole);
                if (d.isValid() && d == def) {
                    ui.param_combo->setCurrentIndex(i);
                    break;
                }
            }
        }
    } else if (is_edit) {
        if (has_default)
            ui.param_edit->setText(text_form(def));
    } else if (is_date_time && has_default) {
        QDateTime dt = def.toDateTime();
        if (!dt.isValid()) {
            const QString text = def.toString().trimmed();
            for (const QString &f : {QStringLiteral("yyyy-MM-dd hh:mm:ss"), QStringLiteral("yyyy-MM-ddThh:mm:ss"),
                                     QStringLiteral("yyyy-MM-dd hh:mm"), QStringLiteral("yyyy-MM-dd")}) {
                dt = QDateTime::fromString(text, f);
                if (dt.isValid())
                    break;
            }
        }
        if (dt.isValid()) {
            dt.setTimeSpec(Qt::UTC);
            ui.param_datetime->setDateTime(dt);
            datetime_is_set = true;
        }
    }
}

void SnippetParamContainer::_handle_help_and_spacer_status()
{
    const bool list_widget_has_items = ui.param_list_widget->count() > 0;
    // The snippet file cannot tell an empty help text from none: both are no help.
    const bool has_help = !snippet_param.docs.isEmpty();
    ui.param_help_label->setVisible(!list_widget_has_items && has_help);
    ui.right_spacer_widget->setVisible(list_widget_has_items || !has_help);
}

void SnippetParamContainer::_on_param_add_button_clicked()
{
    const QVariant value = get_current_value(true, true);
    if (!value.isValid() || value.isNull()) {
        alerts->error(QStringLiteral("Please enter value for '") + snippet_param.name_for_users +
                          QStringLiteral("' to add to the list"),
                      {.user_error = true});
        return;
    }
    ui.param_list_widget->show();
    auto *item = new QListWidgetItem(text_form(value));
    item->setData(Qt::UserRole, value);
    ui.param_list_widget->addItem(item);
    ui.param_remove_button->show();
    ui.param_help_label->hide();
    _handle_help_and_spacer_status();
}

void SnippetParamContainer::_on_param_remove_button_clicked()
{
    const QList<QListWidgetItem *> selected_items = ui.param_list_widget->selectedItems();
    if (selected_items.isEmpty()) {
        alerts->error(QStringLiteral("Please select items to remove from the list of '") +
                          snippet_param.name_for_users + QStringLiteral("'"),
                      {.user_error = true});
        return;
    }
    for (QListWidgetItem *item : selected_items)
        delete ui.param_list_widget->takeItem(ui.param_list_widget->row(item));
    if (ui.param_list_widget->count() == 0) {
        ui.param_list_widget->hide();
        ui.param_remove_button->hide();
    }
    _handle_help_and_spacer_status();
}

int SnippetParamContainer::get_text_width(const QString &string)
{
    return QFontMetrics(static_label()->font()).horizontalAdvance(string) + 2 * PARAM_LABEL_INDENT;
}

} // namespace velmora
