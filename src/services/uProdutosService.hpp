#pragma once
// The product catalogue as the devices see it: sellable groups, active
// products with display texts, and the short product search.
//
// Each operation takes its own store connection, runs one read and answers a
// list text: the JSON array of the rows, or empty text when there are none or
// they do not convert. Store failures, a refused filter and an undecipherable
// name escape to the controller (status 500).

#include <string>
#include <string_view>

namespace dz::services {

class TProdutosService final {
  public:
    TProdutosService() = delete;

    // Groups whose permitirvendapdvqdodav is 'S'.
    static std::string GetGrupos();
    // Active products; pFiltro, when not empty, is a condition of the product
    // filter language (services/produtos_filtro.hpp) joined with "and".
    static std::string GetProdutos(std::string_view pFiltro);
    // At most 10 active products of sellable groups: by the enciphered name
    // fragment when pNomPro is not empty, else by both padded codes, else the first 10.
    static std::string ListarProdutos(std::string_view pNomPro, std::string_view pCodgru,
                                      std::string_view pCodPro);
};

}  // namespace dz::services
