#pragma once

#include <QString>
#include <QStringList>

namespace velmoracore {

// A model described by a local ".conf" file, an INI text:
//
//   [model]
//   name = Churn
//   description = Who leaves next month
//   contact = data-team@example.com
//   problem_type = CLASSIFICATION
//   predicted_label_name = churn prediction
//
//   [features]
//   tenure = Months as a customer
//   plan =
//
// Every "[features]" line names one input feature in model order, its value the feature's help
// text (may be empty). Blank lines and lines starting with ';' or '#' are skipped; keys and
// values are trimmed. Parsing never fails: verify_model_conf says what is wrong.
class ModelConfParser {
public:
    ModelConfParser(const QString &path, const QString &text);

    // Empty when the file is usable, else why not (no [model] name, no features, a line that
    // is not "key = value", a feature named twice).
    QString verify_model_conf() const;

    QString path;
    QString name;
    QString desc;
    QString contact;
    QString problem_type;
    QString predicted_label_name;
    QStringList features_list;
    QStringList features_help_list;

private:
    QStringList m_problems;
};

} // namespace velmoracore
