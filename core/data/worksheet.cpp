/*
 * Gives a new worksheet a fresh identifier and answers questions about its step list. The methods
 * that treat the loading step apart look only at the first step, and both the trust question and
 * the code step names rest on carries_code().
 */
#include "core/data/worksheet.h"

#include <QUuid>

namespace velmoracore {

Worksheet::Worksheet() : ws_uuid(QUuid::createUuid().toString(QUuid::WithoutBraces)) {}

StepList Worksheet::steps_without_load_step() const {
    if (step_list.isEmpty() || !is_load_step(step_list.first().step_type))
        return step_list;
    return step_list.mid(1);
}

ConnConfPtr Worksheet::load_step_conn_conf() const {
    if (step_list.isEmpty() || !is_load_step(step_list.first().step_type))
        return nullptr;
    const QVariant v = step_list.first().step_params.value(StepParam::CONN_CONF);
    if (!v.isValid() || v.isNull())
        return nullptr;
    return ConnConfFactory::create_or_get(v);
}

bool Worksheet::has_untrusted_code() const {
    if (code_trusted)
        return false;
    for (const Step &s : step_list)
        if (s.carries_code())
            return true;
    return false;
}

QStringList Worksheet::code_step_names() const { return code_step_names(step_list); }

QStringList Worksheet::code_step_names(const StepList &steps) {
    QStringList out;
    for (int i = 0; i < steps.size(); ++i) {
        if (!steps[i].carries_code())
            continue;
        // Numbers count from 1 over the whole list, so a code step at index 2 reads "Step 3" even
        // when the steps before it carry no code.
        QString name = QStringLiteral("Step %1: %2").arg(i + 1).arg(steps[i].get_friendly_name());
        // The query itself: what it does is in its text.
        if (const QString query = steps[i].carried_query().trimmed(); !query.isEmpty())
            name += QStringLiteral(", query:\n") + query;
        out << name;
    }
    return out;
}

// Works from df's present columns, so df must already hold its new frame.
void Worksheet::reset_col_view_stat_list() {
    col_view_stat_list = rebuild_col_view_stats(col_view_stat_list, df.columns());
}

void Worksheet::delete_() {
    df = DataFrame();
    original_df.reset();
}

} // namespace velmoracore
