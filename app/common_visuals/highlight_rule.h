#pragma once

#include <QList>
#include <QMap>
#include <QRegularExpression>
#include <QString>
#include <QSyntaxHighlighter>
#include <QTextCharFormat>

class QTextDocument;

namespace velmora {

// One rule of a rule-driven highlighter: capture nth of each match gets rule_format.
struct HighlightRule {
    QRegularExpression expression;
    int nth = 0;
    QTextCharFormat rule_format;
};

// The rule-driven highlighting that the expression, SQL and Python highlighters share:
// every rule in order over the whole block, so the last rule covering a character decides
// its format. Each subclass builds `rules` once, in its constructor.
class RuleHighlighter : public QSyntaxHighlighter {
    Q_OBJECT
public:
    // A foreground colour by name (SVG keywords, any letter case); "bold" and "italic" in
    // style switch those on.
    static QTextCharFormat format_text(const QString &color, const QString &style = QString());

    QMap<QString, QTextCharFormat> STYLES;
    QList<HighlightRule> rules;

protected:
    explicit RuleHighlighter(QTextDocument *document);

    // An empty block is left as it is; otherwise the rule pass, then block state 0.
    void highlightBlock(const QString &text) override;
    void apply_rules(const QString &text);

    // A line a box holds in several blocks (a ValueEdit's long line): a line comment the rules
    // coloured to a block's end goes on in the next block of the line. The block state that says
    // so, and the role of the comment's style.
    static constexpr int LINE_COMMENT_STATE = 2;
    QString line_comment_role;
    // True when the block goes on a line comment from the block before: then it is coloured as
    // one, and its state set.
    bool continue_line_comment(const QString &text);
    // After the rules: the block's state says whether a line comment goes on past its end.
    void end_line_comment(const QString &text);

    // Fills STYLES from a table of (role, light colour, dark colour, style), in the theme
    // in force now.
    struct StyleRow {
        const char *role;
        const char *light;
        const char *dark;
        const char *style;
    };
    void build_styles(std::initializer_list<StyleRow> table);
    void add_rule(const QString &pattern, const QString &role, int nth = 0);
};

} // namespace velmora
