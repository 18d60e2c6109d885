#pragma once
// CSV as RFC 4180 writes it, for files people open in spreadsheet apps.

#include <initializer_list>
#include <string>
#include <string_view>

namespace dz::csv {

// The UTF-8 byte order mark, which tells spreadsheet apps the file's encoding.
inline constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// Appends one field: in double quotes (each quote doubled) when it holds a
// comma, a quote, a line end or blanks at either end. A text a spreadsheet
// would run as a formula (starting with = + - @, a tab or a carriage return)
// gets a leading apostrophe, so it shows as the text it is.
void append_field(std::string& out, std::string_view text);

// Appends the fields, separated by commas, and the record's CRLF.
void append_record(std::string& out, std::initializer_list<std::string_view> fields);

}  // namespace dz::csv
