#pragma once
// Request body to record, for the POST routes.
//
// The Content-Type header (empty when the request has none) is split at ";":
// the first piece starting with "charset" gives the charset, the rest is the
// media type, which must be exactly "application/json" (empty counts as that).
// The body is decoded (UTF-8 and its aliases, ISO-8859-1, windows-1252,
// US-ASCII), parsed, and each field takes the member whose key equals its
// name exactly; unknown keys are ignored, null or a missing member keeps the
// default, and for duplicate keys the last one wins.
//
// Every failure raises dz::MvcError (status 500) with the message the device sees:
//   "Not Implemented"                           media type text/html
//   "Body ContentType \"%s\" not supported"     any other media type
//   "Charset \"%s\" not supported"              a charset we cannot decode
//   "Invalid body"                              an empty body
//   the parser's message                        text that is not JSON
//   "Invalid JSON. Expected Object got %s"      JSON that is not an object
//   "Invalid class typecast for property \"%s\" [Expected: %s, Actual: %s]"
//   "Invalid parameter \"%s\". Hint: DateTime parameters must be formatted in ISO8601 (e.g.
//   2010-10-12T10:12:23)"
//   "'%s' is not a valid date and time"         a 19+ character text that is no ISO 8601 date-time
//   "Invalid character U+0000 in property \"%s\""  a text field holding a NUL (\u0000)

#include <string_view>

#include "model/uPedidosClass.hpp"

namespace dz::model {

// Defined for TMesasItens, TAdicionais and TPreferencias.
template <class T>
[[nodiscard]] T bind_body(std::string_view content_type, std::string_view body);

}  // namespace dz::model
