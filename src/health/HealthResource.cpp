/*
 * Serves the health HTTP answers. GET dispatches on the path to the Prometheus text from Metrics,
 * the ClockWatch JSON or the healthz line, and POST on the clock path sets the clock by hand.
 * Every answer except a 404 carries Cache-Control no-store, so a cache never serves a stale state.
 */
#include "health/HealthResource.h"

#include "common.h"
#include "health/ClockWatch.h"
#include "health/Health.h"

using httpserver::http_request;
using httpserver::http_response;
using httpserver::string_response;

std::shared_ptr<http_response> HealthResource::render_GET(const http_request& req) {
    std::shared_ptr<http_response> r;
    if (req.get_path() == "/metrics") {
        r = std::make_shared<string_response>(Metrics::Collect(sources), 200,
                                              "text/plain; version=0.0.4; charset=utf-8");
    } else if (req.get_path() == CLOCK_PATH) {
        r = std::make_shared<string_response>(SaveJsonToString(ClockWatch::Daemon().ToJSON(), ""), 200,
                                              "application/json");
    } else if (req.get_path() == "/healthz") {
        Health::Result h = Health::Now();
        // A 503 lets a load balancer or watchdog act on the status code alone; the reason is the
        // body either way.
        r = std::make_shared<string_response>(h.reason + "\n", h.ok ? 200 : 503, "text/plain; charset=utf-8");
    } else {
        return std::make_shared<string_response>("Not Found", 404);
    }
    r->with_header("Cache-Control", "no-store");
    return r;
}

size_t HealthResource::max_body(const http_request& req) const {
    // Only the clock path accepts a body, of at most MAX_CLOCK_BODY bytes; every other path
    // accepts none.
    return req.get_path() == CLOCK_PATH ? MAX_CLOCK_BODY : 0;
}

std::shared_ptr<http_response> HealthResource::render_POST(const http_request& req) {
    if (req.get_path() != CLOCK_PATH) return std::make_shared<string_response>("Not Found", 404);
    auto answer = [](int code, Json::Value v) {
        auto r = std::make_shared<string_response>(SaveJsonToString(v, ""), code, "application/json");
        r->with_header("Cache-Control", "no-store");
        return r;
    };
    Json::Value body, error;
    // The server refuses a longer body unread (max_body); this is the same
    // bound for a caller that routes here without the network.
    if (req.get_content().size() > MAX_CLOCK_BODY || !LoadJsonFromString(req.get_content(), body) ||
        !body.isObject() || !body["epochMS"].isNumeric()) {
        error["Status"] = "ERROR";
        error["Message"] = "expected {\"epochMS\": <milliseconds since 1970>}";
        return answer(400, error);
    }
    // epochMS may arrive as a fractional number; the conversion below drops the fraction.
    double ms = body["epochMS"].asDouble();
    std::string why = "not a time";
    ClockWatch::SetResult r =
        ms > 0 && ms < 1e14 ? ClockWatch::SetByHand(int64_t(ms), why) : ClockWatch::SetResult::BadTime;
    if (r != ClockWatch::SetResult::Set) {
        error["Status"] = "ERROR";
        error["Message"] = "The clock was not set: " + why;
        return answer(r == ClockWatch::SetResult::BadTime ? 400 : 500, error);
    }
    // Checks at once, so the answer and the warnings reflect the hand-set clock without waiting
    // for the next Tick.
    ClockWatch::Daemon().Check();
    return answer(200, ClockWatch::Daemon().ToJSON());
}
