// The HTTP answers of this folder, open to every reader (they change
// nothing and hold no secret):
//   GET /metrics   Prometheus text format (Metrics.h)
//   GET /healthz   200 "ok: ..." or 503 with the reason, one line of text
//                  (Health.h), for a load balancer, a watchdog or a person
// and the board's clock (CLOCK_PATH):
//   GET  /lyrd/clock  the clock's state (ClockWatch::ToJSON), open
//   POST /lyrd/clock  {"epochMS": <ms since 1970>}: set the clock from the
//                     page (a person's phone) and trust it until the next
//                     boot; needs the token like every POST.  At most
//                     MAX_CLOCK_BODY bytes, refused unread.  200 with the
//                     new state; 400 {"Status": "ERROR", "Message": why}
//                     when the time is not acceptable, 500 when the system
//                     refuses to set its clock.
//
// Threading: HTTP workers; see Metrics and Health.
#pragma once

#include "health/Metrics.h"
#include "http/httpserver.h"

class HealthResource : public httpserver::http_resource {
public:
    explicit HealthResource(Metrics::Sources sources) : sources(std::move(sources)) {}

    static constexpr const char* CLOCK_PATH = "/lyrd/clock";
    static constexpr size_t MAX_CLOCK_BODY = 256;

    std::shared_ptr<httpserver::http_response> render_GET(const httpserver::http_request& req) override;
    std::shared_ptr<httpserver::http_response> render_POST(const httpserver::http_request& req) override;
    size_t max_body(const httpserver::http_request& req) const override;

private:
    Metrics::Sources sources;
};
