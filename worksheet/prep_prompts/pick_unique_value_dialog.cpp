#include "worksheet/prep_prompts/pick_unique_value_dialog.h"

#include "app/alerts/msg_box.h"
#include "appdefs/app_def.h"
#include "core/base/uncaught.h"
#include "core/data/col_stats.h"
#include "core/data/value_format.h"

#include <QDateTime>
#include <QListWidget>
#include <QPointer>

#include <algorithm>
#include <cmath>
#include <limits>

namespace velmora {

namespace {

enum class Rank { Number, Text, DateTime, Other };

bool is_signed_int(const QVariant &v)
{
    switch (v.typeId()) {
    case QMetaType::Int: case QMetaType::LongLong: case QMetaType::Long: case QMetaType::Short:
    case QMetaType::Char: case QMetaType::SChar:
        return true;
    default:
        return false;
    }
}

bool is_unsigned_int(const QVariant &v)
{
    switch (v.typeId()) {
    case QMetaType::UInt: case QMetaType::ULongLong: case QMetaType::ULong: case QMetaType::UShort:
    case QMetaType::UChar:
        return true;
    default:
        return false;
    }
}

bool is_datetime_ns(const QVariant &v) { return v.metaType() == QMetaType::fromType<velmoracore::DateTimeNs>(); }

Rank rank_of(const QVariant &v)
{
    if (is_signed_int(v) || is_unsigned_int(v) || v.typeId() == QMetaType::Double || v.typeId() == QMetaType::Float ||
        v.typeId() == QMetaType::Bool)
        return Rank::Number;
    if (v.typeId() == QMetaType::QString)
        return Rank::Text;
    if (is_datetime_ns(v) || v.typeId() == QMetaType::QDateTime)
        return Rank::DateTime;
    return Rank::Other;
}

std::int64_t ns_of(const QVariant &v)
{
    if (is_datetime_ns(v))
        return v.value<velmoracore::DateTimeNs>().ns;
    return v.toDateTime().toMSecsSinceEpoch() * 1000000;
}

// Numbers compare exactly where both are whole (64-bit signed or unsigned), else as doubles.
bool number_less(const QVariant &a, const QVariant &b)
{
    const bool ai = is_signed_int(a) || a.typeId() == QMetaType::Bool, bi = is_signed_int(b) || b.typeId() == QMetaType::Bool;
    const bool au = is_unsigned_int(a), bu = is_unsigned_int(b);
    if ((ai || au) && (bi || bu)) {
        if (ai && bi)
            return a.toLongLong() < b.toLongLong();
        if (au && bu)
            return a.toULongLong() < b.toULongLong();
        if (ai) // signed against unsigned
            return a.toLongLong() < 0 || qulonglong(a.toLongLong()) < b.toULongLong();
        return b.toLongLong() >= 0 && a.toULongLong() < qulonglong(b.toLongLong());
    }
    return a.toDouble() < b.toDouble();
}

bool value_less(const QVariant &a, const QVariant &b)
{
    const Rank ra = rank_of(a), rb = rank_of(b);
    if (ra != rb)
        return ra < rb;
    switch (ra) {
    case Rank::Number: return number_less(a, b);
    case Rank::Text: return a.toString() < b.toString(); // UTF-16 order, which is code-point order outside surrogates
    case Rank::DateTime: return ns_of(a) < ns_of(b);
    case Rank::Other: return a.toString() < b.toString();
    }
    return false;
}

QListWidgetItem *checkable_item(const QString &text)
{
    auto *item = new QListWidgetItem;
    item->setText(text);
    item->setCheckState(Qt::Unchecked);
    item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsUserCheckable | Qt::ItemIsEnabled);
    return item;
}

} // namespace

PickUniqueValueDialog::PickUniqueValueDialog(QWidget *parent, UniqueValueProvider provider, const QString &column)
    : VMRDialog(parent), unique_value_provider(std::move(provider)), selected_column(column)
{
    ui.setupUi(this);
    ui.listWidget->clear();
    ui.listWidget->addItem(QStringLiteral("Calculating unique values"));
    setWindowTitle(QStringLiteral("Loading unique values for ") + selected_column + QStringLiteral(".."));
    // One more than the most listed, so a column with exactly the maximum is not reported as cut.
    QPointer<PickUniqueValueDialog> self(this);
    unique_value_provider(selected_column, AppDef::MAX_UNIQUE_VALUES_TO_GET + 1, [self](const QVariantList &values) {
        if (self)
            self->_on_unique_value_received(values);
    });
}

bool PickUniqueValueDialog::is_missing(const QVariant &v)
{
    if (!v.isValid() || v.isNull())
        return true;
    if (v.typeId() == QMetaType::Double || v.typeId() == QMetaType::Float)
        return std::isnan(v.toDouble());
    if (is_datetime_ns(v))
        return v.value<velmoracore::DateTimeNs>().ns == std::numeric_limits<std::int64_t>::min();
    if (v.typeId() == QMetaType::QDateTime)
        return !v.toDateTime().isValid();
    return false;
}

QString PickUniqueValueDialog::value_text(const QVariant &v)
{
    if (is_missing(v))
        return QStringLiteral("Blank");
    if (is_signed_int(v))
        return QString::number(v.toLongLong());
    if (is_unsigned_int(v))
        return QString::number(v.toULongLong());
    if (v.typeId() == QMetaType::Bool)
        return v.toBool() ? QStringLiteral("True") : QStringLiteral("False");
    if (v.typeId() == QMetaType::Double || v.typeId() == QMetaType::Float)
        return QString::fromStdString(velmoracore::format_double_py(v.toDouble()));
    if (is_datetime_ns(v) || v.typeId() == QMetaType::QDateTime)
        return QString::fromStdString(velmoracore::format_datetime_ns(ns_of(v)));
    return v.toString();
}

void PickUniqueValueDialog::sort_values(QVariantList &values)
{
    std::stable_sort(values.begin(), values.end(), [](const QVariant &a, const QVariant &b) {
        const bool ma = is_missing(a), mb = is_missing(b);
        if (ma || mb)
            return ma && !mb;
        return value_less(a, b);
    });
}

void PickUniqueValueDialog::_on_unique_value_received(const QVariantList &values)
{
    const int max = AppDef::MAX_UNIQUE_VALUES_TO_GET;
    const bool cut = values.size() > max;
    unique_values = values;
    sort_values(unique_values);
    if (cut)
        unique_values = unique_values.mid(0, max);
    setWindowTitle(selected_column + QStringLiteral(" (") + QString::number(unique_values.size()) +
                   QStringLiteral(" unique values)"));
    ui.listWidget->clear();
    ui.listWidget->addItem(checkable_item(QStringLiteral("Select All")));
    if (!m_click_connected) {
        connect(ui.listWidget, &QListWidget::itemClicked, this,
                [this](QListWidgetItem *item) { velmoracore::run_ui_guarded([&] { _on_list_widget_clicked(item); }); });
        m_click_connected = true;
    }
    int missing_rows = 0;
    for (const QVariant &v : std::as_const(unique_values)) {
        QListWidgetItem *item = checkable_item(value_text(v));
        if (is_missing(v)) {
            item->setData(MISSING_ROLE, true);
            ui.listWidget->insertItem(1 + missing_rows++, item);
        } else {
            ui.listWidget->addItem(item);
        }
    }
    if (cut)
        alerts->error(selected_column + QStringLiteral(" column has many unique values.\nOnly displaying first ") +
                      QString::number(max) + QStringLiteral("."));
}

void PickUniqueValueDialog::_on_list_widget_clicked(QListWidgetItem *item)
{
    if (!item || item->text() != QLatin1String("Select All"))
        return;
    const Qt::CheckState state = item->checkState();
    for (int row = 1; row < ui.listWidget->count(); ++row)
        ui.listWidget->item(row)->setCheckState(state);
}

} // namespace velmora
