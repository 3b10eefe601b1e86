// The HTTP answers of this folder, open to every reader (they change
// nothing and hold no secret):
//   GET /metrics   Prometheus text format (Metrics.h)
//   GET /healthz   200 "ok: ..." or 503 with the reason, one line of text
//                  (Health.h), for a load balancer, a watchdog or a person
//
// Threading: HTTP workers; see Metrics and Health.
#pragma once

#include "health/Metrics.h"
#include "http/httpserver.h"

class HealthResource : public httpserver::http_resource {
public:
    explicit HealthResource(Metrics::Sources sources) : sources(std::move(sources)) {}

    std::shared_ptr<httpserver::http_response> render_GET(const httpserver::http_request& req) override;

private:
    Metrics::Sources sources;
};
