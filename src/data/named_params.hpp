#pragma once
// The ":name" to "$n" rewrite of statement texts. A name is a letter or "_"
// followed by letters, digits or "_", compared without regard to letter case;
// "::" casts, quoted text, quoted identifiers, dollar quotes and comments are
// left alone. The same name used twice maps to the same "$n".

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace dz::data::detail {

struct RewrittenSql {
    std::string text;                // the statement with "$1", "$2", ...
    std::vector<std::string> names;  // names[i] (lower case) is bound as $(i+1)
};

RewrittenSql rewrite_named_params(std::string_view sql);

// The same, computed once per statement text and shared (thread-safe).
std::shared_ptr<const RewrittenSql> rewritten(std::string_view sql);

}  // namespace dz::data::detail
