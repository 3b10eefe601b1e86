#include "http/ResultDocument.h"

#include "common.h"

void SetOKResult(Json::Value& result, const std::string& message) {
    result["Status"] = "OK";
    result["respCode"] = 200;
    result["Message"] = message;
}

void SetErrorResult(Json::Value& result, int code, const std::string& message) {
    result["Status"] = "ERROR";
    result["respCode"] = code;
    result["Message"] = message;
}

std::shared_ptr<httpserver::http_response> ResultResponse(int code, const std::string& message,
                                                          Json::Value extra) {
    Json::Value r = extra.isObject() ? extra : Json::Value(Json::objectValue);
    if (code == 200)
        SetOKResult(r, message);
    else
        SetErrorResult(r, code, message);
    return std::make_shared<httpserver::string_response>(SaveJsonToString(r, ""), code, "application/json");
}
