#pragma once
// The answers the admin page's data routes share (host/AdminPage.cpp,
// host/AdminPrinters.cpp): private JSON or text, and a refusal as
// {"erro": text}.

#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "web/http_types.hpp"

namespace dz::host::admin {

// A refusal of the page's data routes: status and a JSON {"erro": text}.
class Refusal : public std::exception {
  public:
    Refusal(int status, std::string text) : status_(status), text_(std::move(text)) {}
    [[nodiscard]] const char* what() const noexcept override { return text_.c_str(); }
    [[nodiscard]] int status() const noexcept { return status_; }

  private:
    int status_;
    std::string text_;
};

// 200 with the body, kept by no cache: the page's data names waiters, devices and printers.
void private_answer(web::Response& response, std::string_view content_type, std::string body);
void refuse(web::Response& response, const Refusal& refusal);

}  // namespace dz::host::admin
