#pragma once

#include <QHash>
#include <QList>
#include <QPlainTextEdit>
#include <QString>

class QMimeData;

namespace velmora {

// A read-only view of a text whose lines may be longer than a text box lays out (a log line or
// a warning naming a long column): such a line shows its start and how much more there is, and
// a copy, a drag or the selection clipboard takes the text behind the selection, the line whole.
class WholeTextView : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit WholeTextView(QWidget *parent = nullptr);

    // more: what follows a shortened line's start, %L1 standing for the characters not shown.
    void set_whole_text(const QString &text, const QString &more = MORE);
    const QString &whole_text() const { return m_text; }

    // The text as shown; cut, when given, gets each shortened line's number and the characters
    // it keeps.
    static QString shown_text(const QString &text, const QString &more = MORE, QHash<int, qsizetype> *cut = nullptr);
    static inline const QString MORE = QStringLiteral("… [%L1 more characters: a copy takes the whole line]");

protected:
    bool event(QEvent *event) override;
    QMimeData *createMimeDataFromSelection() const override;

private:
    QString text_behind(int first_line, int first_pos, int last_line, int last_pos) const;

    QString m_text;
    QHash<int, qsizetype> m_cut;
    mutable QList<qsizetype> m_line_starts; // made at the first copy
};

} // namespace velmora
