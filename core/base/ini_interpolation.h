#pragma once

#include "core/base/ini_document.h"

#include <QString>

namespace velmoracore {

// configparser's basic interpolation over an IniDocument, applied when a value is read:
// "%(name)s" is the expanded value of the key name (lower-cased) of the same section or of
// [DEFAULT], "%%" is one "%". Throws ValueError for any other "%", a name that names no key,
// or references nested deeper than 10; KeyError when the key itself is missing.
QString ini_get_interpolated(const IniDocument &doc, const QString &section, const QString &key);

} // namespace velmoracore
