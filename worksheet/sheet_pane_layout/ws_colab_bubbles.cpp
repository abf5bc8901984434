/*
 * Builds the three kinds of bubble that show an activity entry and picks their colors for light or
 * dark mode. Each constructor sets up its form, stores the entry, applies the colors and only then
 * fills in the text and date, so a bubble without an entry is still styled but keeps the form's
 * own texts. Dates go through one shared format, which is converted from a strftime pattern the
 * first time it is needed.
 */
#include "worksheet/sheet_pane_layout/ws_colab_bubbles.h"

#include "app/bounded_text/text_bounds.h"
#include "app/runtime_snapshot/app_state.h"

#include <QLocale>

namespace velmora {

namespace {

// The strftime pattern as a Qt date format; letters outside the directives are quoted.
QString qt_format_of(const QString &pattern)
{
    // Text outside the directives gathers in literal until a token or the end of the pattern
    // flushes it. The pattern "%d %b %y, %a %H:%M:%S" becomes "dd MMM yy, ddd HH:mm:ss"; its
    // separators hold no letters and stay unquoted.
    QString out, literal;
    auto flush = [&]() {
        if (literal.isEmpty())
            return;
        // Qt would read bare letters as format codes, so a run with a letter or an apostrophe is
        // quoted whole and its apostrophes are doubled: " o'clock" becomes "' o''clock'".
        bool has_letter = false;
        for (QChar c : literal)
            has_letter |= c.isLetter() || c == QLatin1Char('\'');
        out += has_letter ? QLatin1Char('\'') + QString(literal).replace(QLatin1String("'"), QLatin1String("''")) + QLatin1Char('\'')
                          : literal;
        literal.clear();
    };
    for (qsizetype i = 0; i < pattern.size(); ++i) {
        // A "%" at the very end has no directive after it and is kept as plain text, which also
        // keeps the read of the next character in range.
        if (pattern[i] != QLatin1Char('%') || i + 1 == pattern.size()) {
            literal += pattern[i];
            continue;
        }
        const QChar d = pattern[++i];
        QString token;
        switch (d.toLatin1()) {
        case 'd': token = QStringLiteral("dd"); break;
        case 'b': token = QStringLiteral("MMM"); break;
        case 'B': token = QStringLiteral("MMMM"); break;
        case 'm': token = QStringLiteral("MM"); break;
        case 'y': token = QStringLiteral("yy"); break;
        case 'Y': token = QStringLiteral("yyyy"); break;
        case 'a': token = QStringLiteral("ddd"); break;
        case 'A': token = QStringLiteral("dddd"); break;
        case 'H': token = QStringLiteral("HH"); break;
        case 'M': token = QStringLiteral("mm"); break;
        case 'S': token = QStringLiteral("ss"); break;
        // Here continue moves on to the next loop turn and skips the flush, so the character joins
        // the literal text around it.
        case '%': literal += QLatin1Char('%'); continue;
        // An unknown directive stays visible as typed: "%j" ends up as the quoted text '%j'.
        default: literal += QLatin1Char('%') + d; continue;
        }
        // The pending text must go out before the token, or the two would change places.
        flush();
        out += token;
    }
    flush();
    return out;
}

// Style sheets for the content label, one per mode. The error pair differs from the plain activity
// pair only by its text color.
const QString OUT_LIGHT = QStringLiteral("background-color: rgb(217, 253, 211); border-radius: 10px; padding: 5px 5px 5px 5px;");
const QString OUT_DARK = QStringLiteral("background-color: rgb(70, 115, 36); border-radius: 10px; padding: 5px 5px 5px 5px;");
const QString IN_LIGHT = QStringLiteral("background-color: white; border-radius: 10px; padding: 5px 5px 5px 5px;");
const QString IN_DARK = QStringLiteral("background-color: rgb(88, 88, 102); border-radius: 10px; padding: 5px 5px 5px 5px;");
const QString ACT_LIGHT = QStringLiteral("background-color: lightgray; border-radius: 5px; padding: 2px 2px 2px 2px;");
const QString ACT_DARK = QStringLiteral("background-color: rgb(36, 36, 36); border-radius: 5px; padding: 2px 2px 2px 2px;");
const QString ACT_ERR_LIGHT =
    QStringLiteral("background-color: lightgray; color: rgb(255, 72, 59); border-radius: 5px; padding: 2px 2px 2px 2px;");
const QString ACT_ERR_DARK =
    QStringLiteral("background-color: rgb(36, 36, 36); color: rgb(255, 72, 59); border-radius: 5px; padding: 2px 2px 2px 2px;");

// Needs a bubble whose activity_log is set, since it is dereferenced unchecked; the constructors
// return early without one. An invalid time leaves the date label untouched.
template <typename Bubble>
void fill_text_and_date(Bubble &b)
{
    TextBounds::set_wrapped_text(b.ui.content_label, b.activity_log->text);
    if (b.activity_log->time.isValid())
        b.ui.date_time_label->setText(format_bubble_date(b.activity_log->time));
}

} // namespace

QString format_bubble_date(const QDateTime &time)
{
    // Converted once and kept, as the pattern is a compile-time constant.
    static const QString format = qt_format_of(QString::fromLatin1(DATE_STRING_PATTERN));
    return QLocale(QLocale::English, QLocale::UnitedStates).toString(time.toLocalTime(), format);
}

WSColabOutboundMsgWidget::WSColabOutboundMsgWidget(QWidget *parent, std::optional<velmoracore::Activity> activity)
    : QWidget(parent), runtime_snapshot(runtime_snapshot_glbl())
{
    setup_teamwork_outgoing_form(ui, this);
    activity_log = std::move(activity);
    _set_colors_for_mode();
    if (!activity_log)
        return;
    fill_text_and_date(*this);
}

// The mode is read at each call, so a bubble already on screen takes a new mode only when this is
// called again.
void WSColabOutboundMsgWidget::_set_colors_for_mode()
{
    ui.content_label->setStyleSheet(runtime_snapshot.is_dark_mode ? OUT_DARK : OUT_LIGHT);
}

WSColabInboundMsgWidget::WSColabInboundMsgWidget(QWidget *parent, std::optional<velmoracore::Activity> activity)
    : QWidget(parent), runtime_snapshot(runtime_snapshot_glbl())
{
    setup_teamwork_incoming_form(ui, this);
    activity_log = std::move(activity);
    _set_colors_for_mode();
    if (!activity_log)
        return;
    TextBounds::set_wrapped_text(ui.content_label, activity_log->text);
    // Another user's name is outside input: escaped, so it never renders as markup.
    const QString name = activity_log->author.isNull() ? QStringLiteral("unknown user") : activity_log->author.toHtmlEscaped();
    // Only a null author becomes "unknown user"; an empty but non-null name gives an empty
    // heading.
    ui.username_label->setText(QStringLiteral("<html><head/><body><p><span style=\" font-weight:700;\">") + name
                               + QStringLiteral("</span></p></body></html>"));
    if (activity_log->time.isValid())
        ui.date_time_label->setText(format_bubble_date(activity_log->time));
}

void WSColabInboundMsgWidget::_set_colors_for_mode()
{
    ui.content_label->setStyleSheet(runtime_snapshot.is_dark_mode ? IN_DARK : IN_LIGHT);
}

WSColabActivityWidget::WSColabActivityWidget(QWidget *parent, std::optional<velmoracore::Activity> activity)
    : QWidget(parent), runtime_snapshot(runtime_snapshot_glbl())
{
    setup_teamwork_feed_form(ui, this);
    activity_log = std::move(activity);
    // Must follow the assignment of activity_log, because the color choice here depends on the
    // entry's state.
    _set_colors_for_mode();
    if (!activity_log)
        return;
    fill_text_and_date(*this);
}

void WSColabActivityWidget::_set_colors_for_mode()
{
    // A bubble without an entry counts as a success and gets the plain colors.
    const bool success = !activity_log || activity_log->state != velmoracore::Activity::State::ERROR;
    const bool dark = runtime_snapshot.is_dark_mode;
    ui.content_label->setStyleSheet(success ? (dark ? ACT_DARK : ACT_LIGHT) : (dark ? ACT_ERR_DARK : ACT_ERR_LIGHT));
}

} // namespace velmora
