#pragma once

#include <QString>

namespace velmoracore {

// A strict checker of schedule intervals: standard five-field cron expressions and the six
// presets "@once", "@hourly", "@daily", "@weekly", "@monthly" and "@yearly".
//
// Fields are separated by runs of blanks or tabs, with nothing before the first or after the
// last: minute 0-59, hour 0-23, day of month 1-31, month 1-12 or JAN-DEC, day of week 0-7
// (0 and 7 are Sunday) or SUN-SAT; names in any case. A field is a comma list of items, each
// "*", a value or a range "a-b" with a <= b; "*" and ranges may end in "/n" with n >= 1.
// Quartz and other extensions ('?', 'L', 'W', '#', 'H', seconds or year fields, other "@"
// words) are refused.
class CronValidator {
public:
    CronValidator() = delete;

    // True when text is a preset or a cron expression as above. On a refusal, reason (when
    // given) says what is wrong, for the log.
    static bool is_valid(const QString &text, QString *reason = nullptr);
};

} // namespace velmoracore
