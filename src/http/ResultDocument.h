// The result document every JSON endpoint of the control API answers with:
// "Status" ("OK" or "ERROR"), "respCode" (the HTTP status intended) and
// "Message", plus the endpoint's data.  It lives with the server layer so
// that every folder serving JSON (the API, the page, backups) can answer in
// it without reaching up to the API's front.
//
// Threading: pure functions over their arguments; any thread.
#pragma once

#include <json/json.h>

#include <memory>
#include <string>

#include "http/httpserver.h"

void SetOKResult(Json::Value& result, const std::string& message);
void SetErrorResult(Json::Value& result, int code, const std::string& message);
// A result document as the whole answer: OK for 200, else ERROR with `code`;
// `extra` (an object) carries the endpoint's data.
std::shared_ptr<httpserver::http_response> ResultResponse(int code, const std::string& message,
                                                          Json::Value extra = Json::Value());
