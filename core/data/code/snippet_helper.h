#pragma once

// Snippets: Python source files whose one public function transforms df. The function's
// docstring declares the snippet:
//
//     def clip_outliers(df, column, lower=0.01, upper=0.99):
//         """Clip outliers by quantile
//
//         Limits a numeric column to the values between two of its quantiles.
//
//         More lines here are the long description.
//
//         :param column: Column | type=FLOAT, column=true | The column to clip
//         :param lower: Lower quantile | type=FLOAT, default=0.01 | Values below it are raised to it
//         """
//
// The first line is the name users see, the next paragraph the short description, the rest
// (before the parameters) the long description. Each ":param" line gives the parameter's
// label, then its settings (type=STR|INT|FLOAT|BOOL|DATE|DATE_TIME, column=true, list=true,
// optional=true, choices=a;b;c, default=value), then its help. Sub-folders are categories.

#include <QList>
#include <QPair>
#include <QString>
#include <QVariant>
#include <QVariantList>

#include <optional>

namespace velmoracore {

enum class SnippetParamTypes { STR, INT, FLOAT, BOOL, DATE, DATE_TIME };

QString snippet_param_type_name(SnippetParamTypes t);
std::optional<SnippetParamTypes> snippet_param_type_from_name(const QString &name);

struct SnippetParam {
    QString name;           // the Python parameter name
    QString name_for_users; // the label
    QString label_text;     // the label as the parameter row shows it
    QString docs;           // help text
    SnippetParamTypes param_type = SnippetParamTypes::STR;
    bool is_column = false;
    bool is_list = false;
    bool optional = false;
    // Choices: one map {"value": v, "label": text} a choice; none when the value is free.
    std::optional<QVariantList> enum_values;
    QVariant default_value; // invalid: none
};

struct SnippetMeta {
    QString name_for_users;
    // A snippet that does not parse has no last_func_name; short_desc and long_desc then say why.
    QString short_desc;
    QString long_desc;
    QList<SnippetParam> params;
    // "~" for the home folder, "/" separators.
    QString snippet_path;
    QString last_func_name;
    QString category;
    bool system_snippet = false;
};

class SnippetHelper {
public:
    // One pair (category, its snippets) per sub-folder of the root, by name; files that do not
    // parse are left out.
    static QList<QPair<QString, QList<SnippetMeta>>> generate_snippets_for_root_dir(const QString &snippet_root_dir,
                                                                                  bool system_snippet);
    // The snippets of the .py files directly in one folder, by file name.
    static QList<SnippetMeta> generate_snippets_for_dir(const QString &snippet_dir_path, bool system_snippet,
                                                        const QString &category = {});
    // Reads code_block (or the file when code_block is empty) without running it.
    static SnippetMeta get_snippet_meta(const QString &py_file, const QString &code_block = {});
    // The path with the home folder written as "~" and "/" separators.
    static QString get_sharing_friendly_path(const QString &path);
};

} // namespace velmoracore
