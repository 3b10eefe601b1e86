#include "health/HealthResource.h"

#include "health/Health.h"

using httpserver::http_request;
using httpserver::http_response;
using httpserver::string_response;

std::shared_ptr<http_response> HealthResource::render_GET(const http_request& req) {
    std::shared_ptr<http_response> r;
    if (req.get_path() == "/metrics") {
        r = std::make_shared<string_response>(Metrics::Collect(sources), 200,
                                              "text/plain; version=0.0.4; charset=utf-8");
    } else if (req.get_path() == "/healthz") {
        Health::Result h = Health::Now();
        r = std::make_shared<string_response>(h.reason + "\n", h.ok ? 200 : 503, "text/plain; charset=utf-8");
    } else {
        return std::make_shared<string_response>("Not Found", 404);
    }
    r->with_header("Cache-Control", "no-store");
    return r;
}
