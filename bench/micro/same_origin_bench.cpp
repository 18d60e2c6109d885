// The cross-site check a request to /api pays twice (step 8 and its metrics
// slot): a device's request (no browser header, every field scanned), the web
// app's (same-origin), and a refused page of another site.
#include <benchmark/benchmark.h>

#include <array>
#include <string>
#include <utility>

#include "web/SameOrigin.hpp"

namespace {

using dz::web::Request;

Request device_request() {
    Request request;
    request.method = "GET";
    request.path = "/api/pedido/itensmesa/12";
    for (auto [name, value] : std::array<std::pair<const char*, const char*>, 6>{{
             {"Host", "192.168.0.10:8080"},
             {"Connection", "keep-alive"},
             {"Accept", "application/json"},
             {"Accept-Encoding", "gzip, deflate"},
             {"User-Agent", "okhttp/4.9.0"},
             {"Authorization", "Basic dmFyZW50aXM6dGVzdC1odHRwLXNlY3JldA=="},
         }}) {
        request.headers.add(name, value);
    }
    return request;
}

void check(benchmark::State& state, Request request) {
    const std::array<dz::web::SameOriginPath, 1> paths = {{{"/api", true}}};
    for (auto _ : state) {
        auto refused = dz::web::refused_cross_site(request, paths);
        benchmark::DoNotOptimize(refused);
    }
}

void BM_SameOrigin_Device(benchmark::State& s) { check(s, device_request()); }
void BM_SameOrigin_WebApp(benchmark::State& s) {
    Request request = device_request();
    request.headers.add("Sec-Fetch-Site", "same-origin");
    check(s, std::move(request));
}
void BM_SameOrigin_OtherSite(benchmark::State& s) {
    Request request = device_request();
    request.headers.add("Origin", "http://127.0.0.2:8000");
    check(s, std::move(request));
}
BENCHMARK(BM_SameOrigin_Device);
BENCHMARK(BM_SameOrigin_WebApp);
BENCHMARK(BM_SameOrigin_OtherSite);

}  // namespace
