// The API contract in docs/openapi.yaml against the route table the server runs:
// every route documented with its method, path template, parameter names and
// action, and nothing documented that is not routed.

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "host/uWebDazavud.hpp"
#include "web/Router.hpp"

namespace dz::api {
namespace {

// A path entry in the document also holds keys that are not methods, such as "parameters". Looking
// up these names one by one passes over them.
constexpr std::string_view kMethods[] = {"get",     "put",  "post",  "delete",
                                         "options", "head", "patch", "trace"};

// "/api/mesa/($pCodMesa)" as OpenAPI writes it: "/api/mesa/{pCodMesa}".
std::string openapi_template(std::string_view pattern) {
    std::string out;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern.substr(i, 2) == "($") {
            // In "/api/mesa/($pCodMesa)" the opening stands at 10 and the closing at 20, so the
            // name is the 20 - 10 - 2 = 8 characters from 12. Setting i to close lets the loop's
            // own step move past the bracket. Each "($" must have its ")".
            const auto close = pattern.find(')', i);
            out += '{';
            out += pattern.substr(i + 2, close - i - 2);
            out += '}';
            i = close;
        } else {
            out += pattern[i];
        }
    }
    return out;
}

std::set<std::string> template_names(std::string_view path) {
    std::set<std::string> names;
    // Collects what stands between each pair of braces, so "/a/{x}/b/{y}" gives x and y. A path
    // without braces gives an empty set.
    for (auto open = path.find('{'); open != std::string_view::npos;
         open = path.find('{', open + 1)) {
        names.emplace(path.substr(open + 1, path.find('}', open) - open - 1));
    }
    return names;
}

std::string upper(std::string_view text) {
    std::string out(text);
    // Changes only ASCII letters and so does not depend on the locale, as toupper would.
    for (char& c : out) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    return out;
}

class OpenApiDocument : public ::testing::Test {
  protected:
    // The document is read once for the suite; the tests only read it.
    static void SetUpTestSuite() {
        document_ = YAML::LoadFile(std::string(DAZAVUD_SOURCE_DIR) + "/docs/openapi.yaml");
    }

    // A parameter, following a "$ref" into components when it is one.
    static YAML::Node resolve(const YAML::Node& node) {
        if (!node["$ref"]) return node;
        const auto ref = node["$ref"].as<std::string>();
        constexpr std::string_view kPrefix = "#/components/parameters/";
        // A reference to any other place gives a null node, which the IsMap check in
        // add_path_names turns into a failure showing the entry.
        if (!ref.starts_with(kPrefix)) return YAML::Node();
        return document_["components"]["parameters"][ref.substr(kPrefix.size())];
    }

    // Adds to a set passed by reference because the fatal assertion inside needs a void function.
    // A missing parameter list adds nothing, and query, header or other parameters are ignored
    // since only path ones appear in a template.
    static void add_path_names(const YAML::Node& parameters, std::set<std::string>& names) {
        if (!parameters) return;
        for (const auto& entry : parameters) {
            const YAML::Node parameter = resolve(entry);
            ASSERT_TRUE(parameter.IsMap()) << YAML::Dump(entry);
            if (parameter["in"].as<std::string>() == "path")
                names.insert(parameter["name"].as<std::string>());
        }
    }

    static inline YAML::Node document_;
};

TEST_F(OpenApiDocument, DocumentsEveryRouteAndNothingElse) {
    // Only the route table is needed, so no server is started.
    host::TWebDazavud web(web::Credentials{"varentis", std::nullopt});
    std::set<std::string> routed;
    for (const web::Route& route : web.pipeline().router().routes()) {
        // Both sets hold text such as "GET /api/mesa/{pCodMesa} Action", so a difference in
        // method, path, parameter name or action makes an entry unequal.
        routed.insert(std::string(web::method_name(route.method)) + " " +
                      openapi_template(route.pattern) + " " + route.action);
    }

    std::set<std::string> documented;
    for (const auto& path : document_["paths"]) {
        const auto text = path.first.as<std::string>();
        for (std::string_view method : kMethods) {
            const YAML::Node operation = path.second[std::string(method)];
            // A key that is absent gives a node that tests false, which means the path does not
            // offer this method.
            if (!operation) continue;
            ASSERT_TRUE(operation["operationId"]) << upper(method) << " " << text;
            documented.insert(upper(method) + " " + text + " " +
                              operation["operationId"].as<std::string>());
        }
    }

    // Two passes instead of one comparison of the sets, so that each missing entry is named
    // together with the side that lacks it.
    for (const auto& route : routed)
        EXPECT_TRUE(documented.contains(route)) << "not documented: " << route;
    for (const auto& operation : documented) {
        EXPECT_TRUE(routed.contains(operation)) << "documented but not routed: " << operation;
    }
    // Two empty sets would pass both loops above, so the size is checked too.
    EXPECT_GT(routed.size(), 30U);  // the table itself was read
}

TEST_F(OpenApiDocument, DeclaresExactlyTheParametersOfEachPathTemplate) {
    for (const auto& path : document_["paths"]) {
        const auto text = path.first.as<std::string>();
        std::set<std::string> shared;
        add_path_names(path.second["parameters"], shared);
        for (std::string_view method : kMethods) {
            const YAML::Node operation = path.second[std::string(method)];
            if (!operation) continue;
            // Parameters declared on the path apply to each of its operations, so every method
            // starts from a copy of them and adds its own.
            std::set<std::string> declared = shared;
            add_path_names(operation["parameters"], declared);
            // Equality works both ways: a placeholder without a declaration fails, and so does a
            // declaration without a placeholder.
            EXPECT_EQ(declared, template_names(text)) << upper(method) << " " << text;
        }
    }
}

}  // namespace
}  // namespace dz::api
