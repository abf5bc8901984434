#pragma once

#include <xlsxwriter.h>

namespace velmoracore::xlsx {

// libxlsxwriter zips its parts through the system minizip, and QuaZip exports minizip's
// functions under the same names: linked normally, libxlsxwriter's calls land in QuaZip's
// copies and crash. So the library is never linked; it is loaded on first use in a link map
// of its own (dlmopen), with its own minizip, and called through this table.
struct XlsxWriterApi {
    decltype(&::workbook_new) workbook_new;
    decltype(&::workbook_new_opt) workbook_new_opt;
    decltype(&::workbook_add_worksheet) workbook_add_worksheet;
    decltype(&::workbook_add_format) workbook_add_format;
    decltype(&::workbook_close) workbook_close;
    decltype(&::format_set_bold) format_set_bold;
    decltype(&::format_set_num_format) format_set_num_format;
    decltype(&::format_set_num_format_index) format_set_num_format_index;
    decltype(&::worksheet_write_string) worksheet_write_string;
    decltype(&::worksheet_write_number) worksheet_write_number;
    decltype(&::worksheet_write_boolean) worksheet_write_boolean;
    decltype(&::worksheet_write_datetime) worksheet_write_datetime;
    decltype(&::worksheet_write_formula_num) worksheet_write_formula_num;
    decltype(&::worksheet_hide) worksheet_hide;
    decltype(&::lxw_strerror) lxw_strerror;
};

// The loaded library's functions, ready for the calling thread: call it on the thread that uses them.
// Throws IOError when the library cannot be loaded.
const XlsxWriterApi &xlsxwriter();

} // namespace velmoracore::xlsx
